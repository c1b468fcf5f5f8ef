/*
 * Feeds documents to the parser whole and in pieces and compares the failure it reports, then
 * checks lookups on a small tree. A loop with a time limit does the same with random mixtures of
 * tags, text and broken bytes, where only the depth is compared and the rest must just not crash.
 */
#include "data/sources/common/xml_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace cdl::sources {
namespace {

using Failure = XmlStreamParser::Failure;

// Stops at the first piece that fails. An input that merely ends early fails in finish(), so its
// result is read after that call.
Failure failureOf(const QByteArray& bytes, bool plainOnly, int pieceSize) {
  XmlStreamParser parser({}, plainOnly);
  for (qsizetype at = 0; at < bytes.size(); at += pieceSize)
    if (!parser.addData(bytes.mid(at, pieceSize))) return parser.failure();
  parser.finish();
  return parser.failure();
}

TEST(XmlReader, DepthElementsAndEntitiesAreBoundedWhateverThePieces) {
  const auto nest = [](int levels) {
    return QByteArray("<a>").repeated(levels) + QByteArray("</a>").repeated(levels);
  };
  // 400,000 open tags are tooDeep and not malformed, because the 65th already stops the parser. In
  // the element case the root counts too, so the limit of 100,000 is passed at the 100,000th
  // child.
  const struct {
    QByteArray text;
    bool plainOnly;
    Failure failure;
  } cases[] = {
      {nest(64), false, Failure::none},
      {nest(65), false, Failure::tooDeep},
      {QByteArray("<a>").repeated(400'000), false, Failure::tooDeep},
      {"<r>" + QByteArray("<b/>").repeated(100'001) + "</r>", false, Failure::tooManyElements},
      {"<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>", true, Failure::declaresEntities},
      {"<!DOCTYPE r><r/>", true, Failure::declaresEntities},
      {"<r>A &amp; B</r>", true, Failure::none},
      {"<r><a></r>", false, Failure::malformed},
      {"<r>", false, Failure::malformed},
  };
  for (const auto& c : cases)
    for (const int piece : {1 << 30, 7})
      EXPECT_EQ(failureOf(c.text, c.plainOnly, piece), c.failure)
          << c.text.left(60).constData() << " in pieces of " << piece;

  XmlStreamParser::Failure failure;
  const auto document = parsePlainXml("<r x=\"1\"><p:t xmlns:p=\"u\">A &amp; B</p:t><t/></r>", &failure);
  ASSERT_TRUE(document);
  const XmlElement* r = document->first("r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->attribute("x"), "1");
  // One t has a prefix and the other has none; both match by local name.
  EXPECT_EQ(r->all("t").size(), 2);
  EXPECT_EQ(r->first("t")->allText(), "A & B");
}

// Seeded random documents from XML's own pieces, fed whole and in small pieces: nothing crashes,
// and what is read keeps within the depth.
TEST(XmlReader, RandomDocumentsNeverCrashTheReader) {
  // The fixed seed repeats the same sequence of documents, though a faster machine gets further
  // along it in the three seconds.
  std::mt19937 random(4602);
  const char* pieces[] = {"<a>", "</a>", "<b x='1'>", "</b>", "<c/>", "text", "&amp;", "&e;",
                          "<![CDATA[<a>]]>", "<!--c-->", "<?pi x?>", "<!DOCTYPE a>", "\xff",
                          "<", ">", "\"", " ", "<a><a><a><a><a><a><a><a>", "</a></a></a>"};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    QByteArray text;
    const int length = std::uniform_int_distribution<int>(0, round % 50 == 0 ? 5000 : 100)(random);
    for (int i = 0; i < length; ++i)
      text += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(random)];
    XmlStreamParser parser({}, round % 2 == 0);
    const int piece = std::uniform_int_distribution<int>(1, 64)(random);
    bool going = true;
    for (qsizetype at = 0; going && at < text.size(); at += piece)
      going = parser.addData(text.mid(at, piece));
    const std::unique_ptr<XmlElement> document = going ? parser.finish() : nullptr;
    if (!document) continue;
    int depth = 0;
    // Follows first children only, starting at the document node, so 64 nested elements give a
    // depth of 64.
    for (const XmlElement* e = document.get(); !e->children.empty(); e = e->children.front().get())
      ++depth;
    EXPECT_LE(depth, XmlStreamParser::kMaxDepth + 1) << text.constData();
    // The results are dropped; the calls only have to get through the tree.
    document->innerText();
    document->all("a");
  }
}

}  // namespace
}  // namespace cdl::sources
