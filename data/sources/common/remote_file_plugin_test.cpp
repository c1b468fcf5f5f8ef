/*
 * Checks the path rules, listing cache, attachment limit and WebDAV origin rule, together with the
 * XML reader the file sources use. MemoryFiles stands in for a protocol: tests fill its tree and
 * files, call the public methods of the base, and read from listed which directories were really
 * fetched. Time comes from a variable captured by the clock, so cache ages are set and not waited
 * for.
 */
#include "data/sources/common/remote_file_plugin.h"

#include <gtest/gtest.h>

#include <QMap>

#include "data/sources/common/file_source_texts.h"
#include "data/sources/common/file_sources.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using test::pluginError;

// The protocol side of a kind, kept in memory: what the base does with listings is under test.
class MemoryFiles : public RemoteFilePlugin {
 public:
  MemoryFiles(SourceConfig config, Clock clock)
      : RemoteFilePlugin(std::move(config), std::move(clock)) {}
  QMap<QString, QList<RemoteFile>> tree;
  QMap<QString, QByteArray> files;
  // One entry for each list() call; a browse that leaves it unchanged was answered from the cache.
  QStringList listed;

  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest, CallContext) override {
    co_return std::shared_ptr<PlayableStream>();
  }
  QCoro::Task<void> dispose() override { co_return; }

 protected:
  QCoro::Task<QList<RemoteFile>> list(QString path) override {
    listed << path;
    // An unknown directory gives an empty list and no failure, so tests can browse folders they
    // never put in the tree.
    co_return tree.value(path);
  }
  QCoro::Task<QByteArray> read(QString path, qint64 limit) override {
    const QByteArray bytes = files.value(path);
    qsizetype at = 0;
    co_return readCapped(
        [&]() {
          // Pieces of at most 6 bytes make a 10-byte file arrive as 6 + 4, so the limit has to be
          // applied to the running total. Past the end, mid() gives an empty chunk.
          QByteArray chunk = bytes.mid(at, 6);
          at += chunk.size();
          return chunk;
        },
        limit);
  }
};

SourceConfig remoteConfig(const QString& address) {
  SourceConfig config;
  config.id = "dav-1";
  config.kind = SourceKind::webdav;
  config.address = address;
  return config;
}

TEST(RemotePaths, AdmitsOnlyPathsBelowTheRoot) {
  const RemotePaths media(remoteConfig("https://dav.example/media"));
  EXPECT_EQ(media.check(std::nullopt, true), "/media");
  EXPECT_EQ(media.check(QString("/media/a")), "/media/a");
  EXPECT_EQ(media.relative("/media/a/b"), "a/b");
  // Each path breaks a rule: a sibling sharing the prefix, the parent of the root, no leading
  // slash, a backslash, and dot segments, which are refused even where the path would stay inside.
  for (const char* bad : {"/mediax", "/", "media/a", "/media/a\\b", "/media/./a", "/media/a/.."}) {
    const auto error = pluginError([&] { media.check(QString(bad)); });
    EXPECT_EQ(error.message(), fileText(FileText::OutsideRoot)) << bad;
  }
  const RemotePaths whole(remoteConfig("ftp://host"));
  EXPECT_EQ(whole.check(QString("/a/b")), "/a/b");
  EXPECT_EQ(whole.relative("/a/b"), "a/b");
  // The path would resolve to "/b", inside the root "/", yet the dot segment alone gets it
  // refused.
  EXPECT_EQ(pluginError([&] { whole.check(QString("/a/../b")); }).message(),
            fileText(FileText::OutsideRoot));
  auto scoped = remoteConfig("ftp://host");
  scoped.allowedPaths = {"TV/Kids"};
  const RemotePaths kids(scoped);
  // "/TV" is not in the allowed list itself, but as a folder it must stay open, being the way to
  // "TV/Kids".
  EXPECT_EQ(kids.check(QString("/TV"), true), "/TV");
  EXPECT_EQ(pluginError([&] { kids.check(QString("/TV/Adults"), true); }).message(),
            fileText(FileText::OutsideScope));
  EXPECT_EQ(RemotePaths::name("/"), "/");
  EXPECT_EQ(RemotePaths::name("/a/b/"), "b");
}

TEST(RemoteFilePlugin, ListsWithoutDotsOrItselfAndCachesThirtyTwoDirectoriesForAMinute) {
  qint64 now = 0;
  MemoryFiles plugin(remoteConfig("https://dav.example/media"), [&now] { return now; });
  // Six items, of which the folder itself and the two dot entries must vanish. The other three are
  // given out of order, to show that entries are sorted with folders first.
  plugin.tree["/media"] = {{"/media", true, 0},       {"/media/.", true, 0},
                           {"/media/..", true, 0},    {"/media/b.mkv", false, 7},
                           {"/media/Films", true, 0}, {"/media/a.nfo", false, 3}};
  const CallContext ctx = CallContext::forInstance("dav-1");
  auto page = [&](qint64 offset, std::optional<QString> parent = {}) {
    BrowseRequest request;
    if (parent) request.parent = ResourceRef{"dav-1", *parent};
    request.offset = offset;
    request.limit = 2;
    return test::run(plugin.browse(request, ctx));
  };
  BrowseResult first = page(0);
  ASSERT_EQ(first.entries.size(), 2);
  EXPECT_EQ(first.entries[0].name, "Films");
  EXPECT_EQ(first.entries[1].name, "a.nfo");
  EXPECT_EQ(first.entries[1].size, 3);
  // Two of the three visible entries are out, so the next page starts at 2.
  EXPECT_EQ(first.nextOffset, 2);
  now = 59'000;
  // At 59 seconds the listing is still fresh, so the second page comes without another list()
  // call.
  EXPECT_EQ(page(2).entries.first().name, "b.mkv");
  EXPECT_EQ(plugin.listed.size(), 1);
  now = 61'000;
  // At 61 seconds it is too old and is fetched again, although the offset is not 0. The page holds
  // the last entry, so no next offset follows.
  EXPECT_FALSE(page(2).nextOffset.has_value());
  EXPECT_EQ(plugin.listed.size(), 2);

  // 33 directories: the first one listed falls out.
  for (int i = 0; i < 33; ++i) page(0, QString("/media/d%1").arg(i));
  // "/media" was cached as well, so 34 listings went through 32 places: d31 pushed out "/media"
  // and d32 pushed out d0.
  plugin.listed.clear();
  // The offset must be above 0 here, since a first page is listed anew whatever the cache holds.
  page(1, QString("/media/d1"));
  EXPECT_TRUE(plugin.listed.isEmpty());
  page(1, QString("/media/d0"));
  EXPECT_EQ(plugin.listed, QStringList{"/media/d0"});

  // The context belongs to another instance than "dav-1", so the call is refused on ownership.
  EXPECT_EQ(
      pluginError([&] { test::run(plugin.browse({}, CallContext::forInstance("x"))); }).code(),
      "permissionDenied");
}

TEST(RemoteFilePlugin, SideFilesAreReadUnderTheLimit) {
  // The empty clock makes the constructor fall back to the steady one.
  MemoryFiles plugin(remoteConfig("sftp://host/"), {});
  plugin.files["/a.nfo"] = "0123456789";
  plugin.files["/b.nfo"] = "01234567890";
  const CallContext ctx = CallContext::forInstance("dav-1");
  EXPECT_EQ(test::run(plugin.readAttachment({"dav-1", "/a.nfo"}, ctx, 10)),
            "0123456789");  // 6 + 4 bytes
  EXPECT_EQ(pluginError([&] {
              test::run(plugin.readAttachment({"dav-1", "/b.nfo"}, ctx, 10));
            }).code(),
            "quotaExceeded");  // 6 + 5 bytes
  // The file does not exist in memory either, and read() would return empty bytes for it; the
  // error shows that the request was refused before reading.
  EXPECT_EQ(pluginError([&] {
              test::run(plugin.readAttachment({"dav-1", "/a.mkv"}, ctx, 10));
            }).code(),
            "invalidInput");
  // The name ends like the accepted side files above, so it is the ".." that gets this one
  // refused.
  EXPECT_EQ(pluginError([&] {
              test::run(plugin.readAttachment({"dav-1", "/x/../a.nfo"}, ctx, 10));
            }).code(),
            "permissionDenied");
}

TEST(WebDavSignIn, AnswersOnlyTheBaseOrigin) {
  const QUrl base("https://dav.example/remote.php/dav");
  // The explicit port 443 equals the default of the base, and the deeper path does not matter.
  auto digest = webDavSignIn(QUrl("https://dav.example:443/remote.php/dav/x"), "Digest", "files",
                             base, "tester");
  ASSERT_TRUE(digest);
  EXPECT_TRUE(digest->digest);
  EXPECT_EQ(digest->origin, QUrl("https://dav.example/"));
  EXPECT_EQ(digest->realm, "files");
  // Basic is answered too, only with digest left false, and an empty realm is accepted.
  EXPECT_FALSE(webDavSignIn(QUrl("https://dav.example/x"), "Basic", "", base, "tester")->digest);
  EXPECT_FALSE(webDavSignIn(QUrl("https://other.example/x"), "Basic", "", base,
                            "tester"));  // redirected elsewhere
  EXPECT_FALSE(webDavSignIn(QUrl("http://dav.example/x"), "Basic", "", base, "tester"));
  EXPECT_FALSE(webDavSignIn(QUrl("https://dav.example:8443/x"), "Basic", "", base, "tester"));
  EXPECT_FALSE(webDavSignIn(QUrl("https://dav.example/x"), "Basic", "", base, ""));
}

TEST(Xml, TextAndElementsByLocalName) {
  const auto doc = parseXml(R"(<?xml version="1.0"?>
    <d:multistatus xmlns:d="DAV:"><d:response><d:href> /a </d:href></d:response>
    <d:response><d:href>/b</d:href><x:href xmlns:x="urn:x">/c</x:href></d:response></d:multistatus>)");
  ASSERT_TRUE(doc);
  // xmlText trims and takes the first match, while xmlElements below leaves the spaces in " /a ".
  EXPECT_EQ(xmlText(*doc, "href"), "/a");
  EXPECT_FALSE(xmlText(*doc, "HREF").has_value());
  QStringList hrefs;
  for (const XmlElement* e : xmlElements(*doc, "href")) hrefs << e->text;
  EXPECT_EQ(hrefs, (QStringList{" /a ", "/b", "/c"}));
  // The second response holds two href elements from different namespaces; both count, as only the
  // local name is compared.
  EXPECT_EQ(xmlElements(*xmlElements(*doc, "response")[1], "href").size(), 2);
  EXPECT_FALSE(parseXml("<a><b></a>"));
  // Entities are not expanded from outside.
  const auto entity =
      parseXml(R"(<!DOCTYPE a [<!ENTITY x SYSTEM "file:///etc/passwd">]><a>&x;</a>)");
  // Both outcomes pass: the parser may reject the document, or accept it without the file's
  // content.
  if (entity) {
    EXPECT_FALSE(xmlText(*entity, "a").value_or("").contains("root:"));
  }
}

}  // namespace
}  // namespace cdl::sources
