/*
 * Checks how an NFO becomes a metadata record, first on bytes in memory and then through real
 * sources. The parse tests call the static parser directly and compare records, or the code and
 * text of the failure. The source tests write a few of the same documents into a local folder and
 * a Samba share and look them up through the source manager, which shows that reading changes
 * neither the record nor the failure. The last test replaces the reader with a counter to show
 * which requests read a file at all. Expected failure texts come from the production text table,
 * so the text language must be the same while they are built and while the parser runs.
 */
#include "capabilities/metadata/nfo_metadata_plugin.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include "capabilities/metadata/nfo_metadata_texts.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/test_support.h"

using namespace cdl;

namespace {

// The XML declaration has to be the very first characters, so the raw string starts without a line
// break. The upper-case TMDB and the bare thumb are there for the tests that expect a lower-cased
// provider and a poster.
const QByteArray kMatrixNfo = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<movie>
  <title>The Matrix</title>
  <year>1999</year>
  <genre>Action</genre>
  <genre>Science Fiction</genre>
  <uniqueid type="TMDB" default="true">603</uniqueid>
  <thumb>poster.jpg</thumb>
</movie>
)";

// Builds a document whose deepest open element lies at level `depth`, counting the root as level
// 1. A depth of 3 gives movie, a, a and then the self-closing tag, so 32 and 33 fall on either
// side of the nesting limit.
QByteArray nfoNested(int depth) {
  QByteArray text = "<movie>";
  for (int i = 1; i < depth; ++i) text += "<a>";
  text += "<deepest/>";  // self-closing: no level of its own
  for (int i = 1; i < depth; ++i) text += "</a>";
  return text + "</movie>";
}

// `<movie>`, `</movie>` and self-closing tags in between: `count` tags in all.
QByteArray nfoWithTags(int count) {
  QByteArray text = "<movie>";
  // Starts at 2 because the opening and closing movie tags already count: 20000 adds 19998
  // self-closing tags.
  for (int i = 2; i < count; ++i) text += "<a/>";
  return text + "</movie>";
}

// The failure of parsing `bytes` as the item "Films/Matrix/movie.nfo", as {code, text}.
std::pair<QString, QString> nfoParseFailure(const QByteArray& bytes) {
  // A parse that succeeds comes back as two empty strings, which the table of refused documents
  // relies on for its accepted rows.
  return test::pluginFailure([&] {
    NfoMetadataPlugin::parse(bytes, {"src", "Films/Matrix/movie.nfo"});
  });
}

// Reads the text in the language current at the time of the call, so a pair built before a
// language switch no longer matches a failure raised after it.
std::pair<QString, QString> nfoFailureOf(ErrorCode code, NfoText text) {
  return {toString(code), nfoText(text)};
}

// Follows one complete film document through every part of the record: reference, fields, external
// ids, artwork and revision.
TEST(NfoMetadataPlugin, MovieGivesFieldsExternalIdAndPosterBesideIt) {
  const ResourceRef nfo{"src", "Films/Matrix/movie.nfo"};
  const MetadataRecord record = NfoMetadataPlugin::parse(kMatrixNfo, nfo);
  // The provider carries the source instance and the id is the NFO's own path, so equal paths on
  // two sources stay two records.
  EXPECT_EQ(record.ref.provider, "nfo:src");
  EXPECT_EQ(record.ref.kind, MediaKind::movie);
  EXPECT_EQ(record.ref.id, "Films/Matrix/movie.nfo");
  EXPECT_FALSE(record.ref.season || record.ref.episode || record.ref.seriesId);
  // The year turns from text into a number, the repeated genre elements gather in one list, and
  // the kind comes from the root element, as no element of the document states it.
  EXPECT_EQ(record.fields, OrderedJson::parse(R"({"title": "The Matrix", "year": 1999,
      "kind": "movie", "genres": ["Action", "Science Fiction"]})"));
  // Stops the test here if the count is wrong, since the next lines index into the list.
  ASSERT_EQ(record.externalIds.size(), 1);
  // The external id takes the record's kind, and its provider is compared in lower case although
  // the document writes TMDB.
  const MetadataRef tmdb603{"tmdb", MediaKind::movie, "603"};
  EXPECT_EQ(record.externalIds[0].key(), tmdb603.key());
  ASSERT_EQ(record.artwork.size(), 1);
  // A thumb without an aspect counts as a poster. Its id joins instance and path with a colon,
  // while the source keeps the two apart for reading the file.
  EXPECT_EQ(record.artwork[0].type, "poster");
  EXPECT_EQ(record.artwork[0].id, "src:Films/Matrix/poster.jpg");
  EXPECT_EQ(record.artwork[0].source->instance, "src");
  EXPECT_EQ(record.artwork[0].source->id, "Films/Matrix/poster.jpg");
  EXPECT_EQ(record.language, "und");
  EXPECT_TRUE(record.warnings.isEmpty());
  EXPECT_TRUE(record.children.isEmpty());
  // The revision is the hash of the raw bytes, so even a change of white space in the NFO gives a
  // new one.
  EXPECT_EQ(record.contentRevision,
            QString::fromLatin1(
                QCryptographicHash::hash(kMatrixNfo, QCryptographicHash::Sha256).toHex()));
}

// An image path is text from the document that ends up as a read on the source, so whatever could
// name a place outside the NFO's folder has to give no reference.
TEST(NfoMetadataPlugin, ImagePathsStayBesideOrBelowTheNfo) {
  const ResourceRef nfo{"src", "Films/Matrix/movie.nfo"};
  // Accepted rows show that the extension is compared without regard to case and that subfolders
  // are allowed. Refused rows cover parent, current and empty segments, absolute and drive paths,
  // backslashes, percent escapes and other extensions. The trailing line break has its own row
  // because a pattern ending in a dollar sign would still match before it.
  const QList<std::pair<QString, std::optional<QString>>> rows = {
      {"poster.jpg", "Films/Matrix/poster.jpg"},
      {"extrafanart/fanart1.JPG", "Films/Matrix/extrafanart/fanart1.JPG"},
      {"a.jpeg", "Films/Matrix/a.jpeg"},
      {"b.PNG", "Films/Matrix/b.PNG"},
      {"c.webp", "Films/Matrix/c.webp"},
      {"../poster.jpg", std::nullopt},
      {"/poster.jpg", std::nullopt},
      {"C:poster.jpg", std::nullopt},
      {"art\\poster.jpg", std::nullopt},
      {"poster.gif", std::nullopt},
      {"poster.jpg.exe", std::nullopt},
      {"a//poster.jpg", std::nullopt},
      {"./poster.jpg", std::nullopt},
      {"a/../../poster.jpg", std::nullopt},
      {"", std::nullopt},
      // URL-like sources decode these into ".." and "/".
      {"%2e%2e/poster.jpg", std::nullopt},
      {"..%2fposter.jpg", std::nullopt},
      {"poster.jpg\n", std::nullopt},
  };
  for (const auto& [path, resolved] : rows) {
    const std::optional<ResourceRef> ref = NfoMetadataPlugin::relativeAttachment(nfo, path);
    // Reduces the reference to its optional path so that one comparison covers both accepted and
    // refused rows.
    EXPECT_EQ(ref ? std::optional<QString>(ref->id) : std::nullopt, resolved) << path.toStdString();
    if (ref) {
      EXPECT_EQ(ref->instance, "src");
    }
  }
  // At the root of a source there is no folder to resolve against.
  EXPECT_FALSE(NfoMetadataPlugin::relativeAttachment({"src", "movie.nfo"}, "poster.jpg"));
  // A path that cannot be resolved costs only the artwork; the parse itself still succeeds.
  EXPECT_TRUE(NfoMetadataPlugin::parse(kMatrixNfo, {"src", "movie.nfo"}).artwork.isEmpty());

  // Five thumbs give three images in document order. The banner aspect and the thumbs inside
  // fanart become backdrops, the spaces around poster.png are trimmed, and the parent path and the
  // drive path are dropped without failing the document.
  const MetadataRecord record = NfoMetadataPlugin::parse(R"(<tvshow>
      <thumb aspect="banner">banner.jpg</thumb><thumb>../up.jpg</thumb><thumb> poster.png </thumb>
      <fanart><thumb>fanart.jpg</thumb><thumb>C:x.jpg</thumb></fanart></tvshow>)",
                                                         {"nas", "/media/Show/tvshow.nfo"});
  // Flattens each image to its type and path so that one comparison checks number, order and
  // content.
  QStringList artwork;
  for (const ArtworkDescriptor& a : record.artwork) artwork << a.type + " " + a.source->id;
  EXPECT_EQ(artwork,
            (QStringList{"backdrop /media/Show/banner.jpg", "poster /media/Show/poster.png",
                         "backdrop /media/Show/fanart.jpg"}));
  EXPECT_EQ(record.ref.kind, MediaKind::series);
}

// Covers values that are malformed, repeated or too long but do not fail the document: they are
// dropped, replaced, cut or reported as warnings.
TEST(NfoMetadataPlugin, RatingsIdsListsAndWarnings) {
  // Wraps a fragment in an episode root and returns the whole record, so callers can look at ids
  // and warnings as well as fields.
  auto fieldsOf = [](const QByteArray& body) {
    return NfoMetadataPlugin::parse("<episodedetails>" + body + "</episodedetails>",
                                    {"src", "Show/S01E01.nfo"});
  };
  // A bare rating has neither a name nor a scale, so it is stored under "nfo" with a maximum of
  // 10.
  EXPECT_EQ(fieldsOf("<rating>7.5</rating>").fields["ratings"],
            OrderedJson::parse(R"({"nfo": {"value": 7.5, "max": 10.0}})"));
  EXPECT_FALSE(fieldsOf("<rating>n/a</rating>").fields.contains("ratings"));
  // Number parsers can accept "nan" as a value, but JSON has no such number, so it must be dropped
  // just like plain text.
  EXPECT_FALSE(fieldsOf("<rating>nan</rating>").fields.contains("ratings"));
  // Of the five named or nameless entries three remain. The second imdb entry replaces 8.7 of 10
  // by 87 of 100, the unreadable tmdb maximum falls back to 10, the value "bad" is dropped, and
  // the nameless 6 goes under "nfo". The bare rating of 1 does not displace that 6.
  EXPECT_EQ(fieldsOf(R"(<ratings><rating name="imdb" max="10"><value> 8.7 </value></rating>
      <rating name="tmdb" max="x"><value>8.1</value></rating><rating><value>bad</value></rating>
      <rating name="imdb" max="100"><value>87</value></rating><rating><value>6</value></rating>
      </ratings><rating>1</rating>)")
                .fields["ratings"],
            OrderedJson::parse(R"({"imdb": {"value": 87.0, "max": 100.0},
                "tmdb": {"value": 8.1, "max": 10.0}, "nfo": {"value": 6.0, "max": 10.0}})"));

  // Four candidates give two ids. The provider "other" and the tmdb value with a space in it are
  // left out, and the plain id element is taken as an IMDb id because no uniqueid supplies one.
  const MetadataRecord imdbFromId = fieldsOf(
      "<season>1</season><episode>x</episode><id>tt0959621</id><uniqueid type=\"tvdb\">349232"
      "</uniqueid><uniqueid type=\"other\">1</uniqueid><uniqueid type=\"tmdb\">a b</uniqueid>");
  ASSERT_EQ(imdbFromId.externalIds.size(), 2);
  // The uniqueid comes first although the id element stands before it in the document.
  EXPECT_EQ(imdbFromId.externalIds[0].provider, "tvdb");
  EXPECT_EQ(imdbFromId.externalIds[0].season, 1);
  // The episode text "x" is no number, so the reference has a season but no episode.
  EXPECT_EQ(imdbFromId.externalIds[0].episode, std::nullopt);
  EXPECT_EQ(imdbFromId.externalIds[1].provider, "imdb");
  EXPECT_EQ(imdbFromId.externalIds[1].id, "tt0959621");
  // The IMDb id names the episode by itself and carries no season, unlike the tvdb reference
  // above.
  EXPECT_EQ(imdbFromId.externalIds[1].season, std::nullopt);
  // An explicit uniqueid wins over the id element, so tt0959621 is not added as a second IMDb id.
  const MetadataRecord imdbUnique =
      fieldsOf("<id>tt0959621</id><uniqueid type=\"IMDB\">tt1</uniqueid>");
  ASSERT_EQ(imdbUnique.externalIds.size(), 1);
  EXPECT_EQ(imdbUnique.externalIds[0].id, "tt1");

  // Well above the 1024 characters kept of an actor's name, so the expected cast shows the cut.
  const QByteArray longName(2000, 'n');
  // Two length rules meet here: a genre of 1025 characters is left out whole, while an actor's
  // name of 2000 is cut to 1024. The genre of 1024 passes because the spaces around it do not
  // count.
  const MetadataRecord lists =
      fieldsOf("<genre>" + QByteArray(1025, 'g') + "</genre><genre> " + QByteArray(1024, 'h') +
               " </genre><actor><name>" + longName +
               "</name></actor><actor><role> Jesse </role>"
               "</actor><tag>a</tag><set>b</set><tag>c</tag><title/>");
  EXPECT_EQ(lists.fields["genres"], OrderedJson::array({std::string(1024, 'h')}));
  // A missing name or role becomes an empty string so that each cast entry has both keys. The role
  // keeps its spaces, unlike the genre.
  EXPECT_EQ(lists.fields["cast"], OrderedJson::parse(R"([{"name": ")" + std::string(1024, 'n') +
                                                     R"(", "role": ""}, {"name": "",
                                                     "role": " Jesse "}])"));
  // An empty title element leaves the field out instead of storing an empty title.
  EXPECT_FALSE(lists.fields.contains("title"));
  // Each unsupported element name is reported once, in order of first appearance, although tag
  // occurs twice.
  EXPECT_EQ(lists.warnings, (QStringList{"unsupported:tag", "unsupported:set"}));
  EXPECT_EQ(lists.fields["kind"], "episode");
}

// Each limit is tested with the last value accepted and the first one refused, and each refusal
// has its own code and text.
TEST(NfoMetadataPlugin, HostileDocumentsAreRefusedBeforeParsing) {
  using enum NfoText;
  // No expected failure means the document must parse. The third row needs a declaration search
  // that ignores case and the blanks after the exclamation mark. The oversized row is all spaces
  // and would not parse either, so its quota error shows that the size is checked first.
  const QList<std::pair<QByteArray, std::optional<std::pair<QString, QString>>>> rows = {
      {"<!doctype movie><movie/>", nfoFailureOf(ErrorCode::invalidMetadata, declarations)},
      {"<!DOCTYPE movie [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><movie>&x;</movie>",
       nfoFailureOf(ErrorCode::invalidMetadata, declarations)},
      {"<movie><!--\n--><!  Entity a 'b'></movie>",
       nfoFailureOf(ErrorCode::invalidMetadata, declarations)},
      // Undeclared entities are never resolved.
      {"<movie><title>&xxe;</title></movie>", nfoFailureOf(ErrorCode::invalidMetadata, unparsable)},
      {nfoNested(32), std::nullopt},
      {nfoNested(33), nfoFailureOf(ErrorCode::quotaExceeded, nestedTooDeeply)},
      {nfoWithTags(20000), std::nullopt},
      {nfoWithTags(20001), nfoFailureOf(ErrorCode::quotaExceeded, tooManyNodes)},
      {"<musicvideo><title>x</title></musicvideo>",
       nfoFailureOf(ErrorCode::invalidMetadata, unsupportedItemType)},
      {QByteArray(NfoMetadataPlugin::kMaxNfoBytes + 1, ' '),
       nfoFailureOf(ErrorCode::quotaExceeded, tooLarge)},
      {"<movie><title>\xff\xfe</title></movie>",
       nfoFailureOf(ErrorCode::invalidMetadata, unparsable)},
      {"<movie><title>open</movie>", nfoFailureOf(ErrorCode::invalidMetadata, unparsable)},
      {"", nfoFailureOf(ErrorCode::invalidMetadata, unparsable)},
      {"<movie><plot>" + QByteArray(32769, 'p') + "</plot></movie>",
       nfoFailureOf(ErrorCode::quotaExceeded, fieldTooLong)},
      {"<movie><plot>" + QByteArray(32768, 'p') + "</plot></movie>", std::nullopt},
  };
  for (const auto& [bytes, failure] : rows) {
    const std::pair<QString, QString> outcome = nfoParseFailure(bytes);
    // An accepted row expects the pair of empty strings. Only the first 80 bytes are printed,
    // because some rows are very large.
    EXPECT_EQ(outcome, failure.value_or(std::pair<QString, QString>{}))
        << bytes.left(80).toStdString();
  }
  // The texts follow the language.
  setTextLanguage(TextLanguage::TraditionalChinese);
  // Compares with a literal, as the helper for expected failures would follow the language switch
  // too.
  EXPECT_EQ(nfoParseFailure(nfoNested(33)).second, "NFO 巢狀過深");
  // The language belongs to the whole process, so leaving it switched would change the texts seen
  // by later tests.
  setTextLanguage(TextLanguage::English);
}

// Shares one set of files and expectations between the source kinds, so a local folder and a share
// must give the same records and failures.
class NfoOnSourcesTest : public test::SourceManagerTest {
 protected:
  // The case files of the table, written below `root`.
  static void writeNfoCases(const QString& root) {
    // Takes one document for each kind of outcome; the exact limits are already covered by the
    // parse table.
    const QList<std::pair<QString, QByteArray>> files = {
        {"Films/Matrix/movie.nfo", kMatrixNfo},
        {"Films/Doctype/movie.nfo", "<!doctype movie><movie/>"},
        {"Films/Deep32/movie.nfo", nfoNested(32)},
        {"Films/Deep33/movie.nfo", nfoNested(33)},
        {"Films/Tags/movie.nfo", nfoWithTags(20001)},
        {"Films/Music/movie.nfo", "<musicvideo/>"},
    };
    for (const auto& [path, bytes] : files) {
      // Opening a file does not create its folders, so they are made first. A failed assertion
      // leaves this helper only, not the test that called it.
      ASSERT_TRUE(QDir().mkpath(QFileInfo(root + "/" + path).path()));
      // The file object ends with each round, which flushes and closes it before anything is
      // looked up.
      QFile file(root + "/" + path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(bytes);
    }
  }

  // Looks every case up through the manager; `prefix` is the item id of the share's root.
  static void expectNfoCases(SourceManager& manager, const QString& instance,
                             const QString& prefix) {
    // The plugin lives only inside this helper, so it is gone before the callers dispose the
    // manager it reads through.
    const std::shared_ptr<NfoMetadataPlugin> plugin = NfoMetadataPlugin::forSourceManager(&manager);
    // Runs the coroutine to its end, so a failure is thrown here and the failure helper can catch
    // it.
    auto lookup = [&](const QString& path) {
      MetadataRequest request(MetadataAction::details, MediaKind::movie,
                              {.attachment = ResourceRef{instance, prefix + path}});
      return test::run(plugin->lookup(request, CallContext::forInstance("nfo")));
    };
    const MetadataResult matrix = lookup("Films/Matrix/movie.nfo");
    ASSERT_EQ(matrix.children.size(), 1);
    const MetadataRecord& record = matrix.children[0];
    EXPECT_EQ(record.ref.provider, "nfo:" + instance);
    ASSERT_EQ(record.externalIds.size(), 1);
    EXPECT_EQ(record.externalIds[0].provider, "tmdb");
    EXPECT_EQ(record.externalIds[0].id, "603");
    ASSERT_EQ(record.artwork.size(), 1);
    // The image keeps the full item id including the root prefix, which is what the source needs
    // to open it.
    EXPECT_EQ(record.artwork[0].source->id, prefix + "Films/Matrix/poster.jpg");
    // The deepest nesting allowed also passes when the bytes come from a source.
    EXPECT_EQ(lookup("Films/Deep32/movie.nfo").children.size(), 1);
    using enum NfoText;
    // The same pairs as in the parse table: lookup must not wrap or translate what the parser
    // throws.
    const QList<std::pair<QString, std::pair<QString, QString>>> failing = {
        {"Films/Doctype/movie.nfo", nfoFailureOf(ErrorCode::invalidMetadata, declarations)},
        {"Films/Deep33/movie.nfo", nfoFailureOf(ErrorCode::quotaExceeded, nestedTooDeeply)},
        {"Films/Tags/movie.nfo", nfoFailureOf(ErrorCode::quotaExceeded, tooManyNodes)},
        {"Films/Music/movie.nfo", nfoFailureOf(ErrorCode::invalidMetadata, unsupportedItemType)},
    };
    for (const auto& [path, failure] : failing)
      EXPECT_EQ(test::pluginFailure([&] { lookup(path); }), failure) << path.toStdString();
    // The source's own errors pass unchanged.
    EXPECT_EQ(test::pluginFailure([&] { lookup("Films/Missing/movie.nfo"); }).first, "notFound");
  }
};

// Item ids of a local folder are absolute paths, so the prefix is the folder itself.
TEST_F(NfoOnSourcesTest, ReadsThroughALocalFolder) {
  writeNfoCases(folder());
  auto m = manager(false);
  test::run(m->save(local("films"), {}));
  expectNfoCases(*m, "films", folder() + "/");
  // Comes last because the lookups above still read through the manager.
  test::run(m->dispose());
}

TEST_F(NfoOnSourcesTest, ReadsThroughARealSambaShare) {
  QString whyNot;
  test::SambaServer* server = test::sharedSambaServer(&whyNot);
  // Without a server the test is skipped with the reason, and this must happen before the pointer
  // is used.
  if (!server) GTEST_SKIP() << whyNot.toStdString();
  // Writes straight into the folder the server exports, so only the reads go through SMB.
  writeNfoCases(server->sharePath());
  auto m = manager(false);
  SourceConfig smb = test::loopbackSambaConfig();
  test::run(m->save(smb, test::SambaServer::kPassword));
  // Item ids on the share start with the share's name. Instance and prefix have to agree with the
  // configuration saved above.
  expectNfoCases(*m, "nas", "/media/");
  test::run(m->dispose());
}

// The counter is passed as a parameter, which the coroutine frame keeps; captures of a lambda
// coroutine would live in the lambda object instead. The pointed-to counter must outlive the task.
QCoro::Task<QByteArray> nfoCountedRead(int* reads, qint64 maxBytes) {
  ++*reads;
  // The size limit has to reach the reader. Written as a number, it also shows a changed constant.
  EXPECT_EQ(maxBytes, 1048576);
  co_return kMatrixNfo;
}

// Tells apart what is refused before reading from what is read once.
TEST(NfoMetadataPlugin, AnswersOnlyDetailsOfAnAttachment) {
  int reads = 0;
  // The reader keeps a reference to the counter, which is declared first and so outlives the
  // plugin.
  NfoMetadataPlugin plugin(
      [&reads](ResourceRef, qint64 maxBytes) { return nfoCountedRead(&reads, maxBytes); });
  EXPECT_EQ(plugin.actions(), (std::set<MetadataAction>{MetadataAction::details}));
  const std::pair<QString, QString> refused =
      nfoFailureOf(ErrorCode::invalidInput, NfoText::needsAttachment);
  EXPECT_EQ(test::pluginFailure([&] {
              test::run(plugin.lookup(
                  MetadataRequest(MetadataAction::search, MediaKind::movie, {.query = "Matrix"}),
                  CallContext::forInstance("nfo")));
            }),
            refused);
  // The right action is not enough: a reference to another provider's record names no file to
  // read.
  EXPECT_EQ(test::pluginFailure([&] {
              test::run(plugin.lookup(
                  MetadataRequest(MetadataAction::details, MediaKind::movie,
                                  {.ref = MetadataRef{"tmdb", MediaKind::movie, "603"}}),
                  CallContext::forInstance("nfo")));
            }),
            refused);
  // Both refusals happen before the reader is called.
  EXPECT_EQ(reads, 0);
  const MetadataResult result =
      test::run(plugin.lookup(MetadataRequest(MetadataAction::details, MediaKind::series,
                                              {.attachment = ResourceRef{"src", "A/movie.nfo"}}),
                              CallContext::forInstance("nfo")));
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(result.children.size(), 1);
  // The request asks for a series but the root element says movie, and the document decides.
  EXPECT_EQ(result.children[0].ref.kind, MediaKind::movie);
}

}  // namespace
