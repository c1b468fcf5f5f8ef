/*
 * Checks what encodePageContext keeps, hides and cuts, with inputs sized to land exactly on its
 * limits. Budget cases depend on the encoding order of title, entity and state: the earlier parts
 * use up a budget and the later ones show that it is gone. Changing a limit or that order means
 * working out the numbers here again.
 */
#include "core/assistant/page_context_encoder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/assistant/json_size.h"

namespace cdl::assistant {
namespace {

// Sends the text in as the entity's single value and reads it back, with no title, so the full
// character budget is open to it.
OrderedJson encodedText(const std::string& text) {
  return encodePageContext(QStringLiteral("p"), std::nullopt, {{"v", text}}, {})["entity"]["v"];
}

TEST(PageContextEncoder, EmptyContextHasItsKeysInOrderAndNoTitle) {
  EXPECT_EQ(compactJson(encodePageContext(QStringLiteral("home"), std::nullopt,
                                          OrderedJson::object(), OrderedJson::object())),
            R"({"schemaVersion":1,"pageType":"home","entity":{},"state":{}})");
  // Keys keep their given order, b before a, and a null state comes out as an empty map.
  EXPECT_EQ(compactJson(encodePageContext(QStringLiteral("home"), QStringLiteral("Films"),
                                          {{"b", 1}, {"a", 2}}, nullptr)),
            R"({"schemaVersion":1,"pageType":"home","title":"Films","entity":{"b":1,"a":2},"state":{}})");
}

TEST(PageContextEncoder, HidesEveryAddressAndCutsEveryAbsolutePathToItsName) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Covers schemes in mixed case, several addresses in one text and both kinds of slash. A
  // relative path stays whole, as does a colon without "//" after it.
  const Case cases[] = {
      {"see https://host.example/a?token=1 now", "see [address hidden] now"},
      {"SEE HTTP://HOST.EXAMPLE/A now", "SEE [address hidden] now"},
      {"smb://nas/share and ftp://h/x", "[address hidden] and [address hidden]"},
      {"stream rtsp://cam.local:554/live", "stream [address hidden]"},
      {"sftp://me@h/x nfs://h/e Sftp://h", "[address hidden] [address hidden] [address hidden]"},
      {"C:\\Users\\me\\Films\\Heat.mkv", "Heat.mkv"},
      {"d:/media/Heat.mkv", "Heat.mkv"},
      {"/srv/media/Films/Heat.mkv", "Heat.mkv"},
      {"\\\\nas\\share\\Heat.mkv", "Heat.mkv"},
      {"/srv/media/", ""},
      {"Films/Heat.mkv", "Films/Heat.mkv"},
      {"no address: here", "no address: here"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodedText(c.in), c.out) << c.in;
}

TEST(PageContextEncoder, BudgetsBoundTextsValuesItemsAndDepth) {
  EXPECT_EQ(encodedText(std::string(500, 'x')).get<std::string>(), std::string(200, 'x'));

  // The title spends the text budget first: 20 texts of 200 use 4000 with it.
  OrderedJson texts = OrderedJson::array();
  for (int i = 0; i < 20; ++i) texts.push_back(std::string(200, 't'));
  const OrderedJson spent = encodePageContext(QStringLiteral("p"), QString(200, QLatin1Char('T')),
                                              {{"texts", texts}}, {{"after", "gone"}});
  EXPECT_EQ(spent["title"].get<std::string>().size(), 200u);
  EXPECT_EQ(spent["entity"]["texts"][18].get<std::string>().size(), 200u);
  // The title takes 200 of 4000 characters and the first 19 texts take the other 3800, so the text
  // at index 19 is emptied but keeps its place.
  EXPECT_EQ(spent["entity"]["texts"][19], "");
  // Values are still left, so the key survives; only its text is empty.
  EXPECT_EQ(spent["state"]["after"], "");

  OrderedJson numbers = OrderedJson::array();
  for (int i = 0; i < 30; ++i) numbers.push_back(i);
  const OrderedJson twenty = encodePageContext(QStringLiteral("p"), {}, {{"n", numbers}}, {});
  EXPECT_EQ(twenty["entity"]["n"].size(), 20u);

  // Depth 0 is the entity map itself: depths 1 to 4 below it are kept, 5 is null.
  OrderedJson deep = 1;
  // Wraps from the inside out: five maps around the 1 put it at depth 5.
  for (int i = 0; i < 5; ++i) deep = OrderedJson{{"d", deep}};
  const OrderedJson cut = encodePageContext(QStringLiteral("p"), {}, deep, {});
  EXPECT_EQ(compactJson(cut["entity"]), R"({"d":{"d":{"d":{"d":{"d":null}}}}})");

  // 120 values per call: the entity map and 6 lists of 20 numbers use 127 calls.
  OrderedJson many = OrderedJson::object();
  for (int i = 0; i < 6; ++i) many["l" + std::to_string(i)] = OrderedJson(std::vector<int>(20, i));
  const OrderedJson counted = encodePageContext(QStringLiteral("p"), {}, many, {{"s", 1}});
  // 1 (map) + 5 × 21 = 106; the sixth list takes one and keeps 13 numbers.
  EXPECT_EQ(counted["entity"]["l5"].size(), 13u);
  // The sixth list took the last value, so the state map itself encodes to null and is replaced by
  // an empty map.
  EXPECT_EQ(counted["state"], OrderedJson::object());
}

TEST(PageContextEncoder, RealsThatAreNoNumbersBecomeNullAndIntegersStayIntegers) {
  const OrderedJson out = encodePageContext(
      QStringLiteral("p"), {}, {{"nan", std::nan("")}, {"inf", INFINITY}, {"i", 1}, {"r", 1.0}}, {});
  EXPECT_EQ(compactJson(out["entity"]), R"({"nan":null,"inf":null,"i":1,"r":1.0})");
  // A binary value exists in the library's type but has no JSON form, so it reaches the throwing
  // default branch.
  EXPECT_THROW(encodePageContext(QStringLiteral("p"), {},
                                 {{"b", OrderedJson::binary({1, 2})}}, {}),
               std::invalid_argument);
}

}  // namespace
}  // namespace cdl::assistant
