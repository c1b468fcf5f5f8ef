// Media servers whose answers nest without end or run to many megabytes: a deep answer fails as
// malformed and the process goes on (a deep value used to crash it when copied or converted); a
// large page costs about its own size.
#include <gtest/gtest.h>

#include "core/util/format_error.h"
#include "data/sources/media/jellyfin_plugin.h"
#include "data/sources/media/plex_plugin.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/hostile_script.h"
#include "tests/support/media_source_fixtures.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

QByteArray deep(int levels) { return QByteArray(levels, '[') + QByteArray(levels, ']'); }

TEST(DeepMediaServerAnswers, AnItemNestingAMillionArraysFailsAsMalformed) {
  struct Case {
    SourceKind kind;
    QByteArray path;
    QByteArray answer;
    std::optional<QString> parent;
  };
  const Case cases[] = {
      {SourceKind::jellyfin, "/Users/u7/Items",
       R"({"Items": [{"Id": "m1", "Name": "Heat", "Type": "Movie", "Overview": )" +
           deep(1'000'000) + "}]}",
       QString("lib1")},
      {SourceKind::plex, "/library/sections",
       R"({"MediaContainer": {"Directory": [{"key": "1", "title": )" + deep(1'000'000) + "}]}}",
       std::nullopt},
  };
  for (const Case& c : cases) {
    test::FakeMediaServer server;
    server.json("GET", c.path, c.answer);
    const auto config = test::mediaSourceConfig(c.kind, server.url("/"));
    auto http = std::make_shared<SourceHttp>(config, "tok");
    std::shared_ptr<SourceCapability> plugin;
    if (c.kind == SourceKind::plex) plugin = std::make_shared<PlexPlugin>(config, http);
    else plugin = std::make_shared<JellyfinPlugin>(config, http);
    QString failure;
    BrowseRequest request;
    if (c.parent) request.parent = ResourceRef{"srv", *c.parent};
    request.limit = 50;
    try {
      test::run(plugin->browse(request, CallContext::forInstance("srv")));
    } catch (const FormatError& e) {
      failure = e.message();
    }
    EXPECT_TRUE(failure.startsWith("The media server's answer is not valid JSON")) << failure.toStdString();
  }
}

// A page of about 60 MB (under the 64 MiB cap) from a server process of its own: the peak
// resident size of this process grows by a small multiple of the answer at most.
void expectPageCostsAboutItsSize(SourceKind kind, const QString& server, const QString& parent) {
  constexpr qint64 kAnswerBytes = 60LL << 20;
  test::HostileScript script("hostile_server", {server, QString::number(kAnswerBytes >> 20)});
  ASSERT_NE(script.port(), 0) << script.errors().toStdString();
  auto config =
      test::mediaSourceConfig(kind, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(script.port())));
  // The answer's size is the point, not its speed: a loaded machine may write it slowly.
  config.requestTimeoutSeconds = 300;
  auto http = std::make_shared<SourceHttp>(config, "tok");
  std::shared_ptr<SourceCapability> plugin;
  if (kind == SourceKind::plex) plugin = std::make_shared<PlexPlugin>(config, http);
  else plugin = std::make_shared<JellyfinPlugin>(config, http);
  BrowseRequest request;
  request.parent = ResourceRef{"srv", parent};
  request.limit = 100;
  const qint64 before = test::peakResidentBytes();
  const BrowseResult page = test::run(plugin->browse(request, CallContext::forInstance("srv")));
  const qint64 grown = test::peakResidentBytes() - before;
  ::testing::Test::RecordProperty("peakResidentGrowthBytes", std::to_string(grown));
  ASSERT_EQ(page.entries.size(), 100);
  EXPECT_EQ(page.entries[99].name, "Film 99");
  ASSERT_TRUE(page.entries[99].media.has_value());
  EXPECT_EQ(page.entries[99].media->year, 1999);
  EXPECT_EQ(page.nextOffset, 100);
  if (test::sanitizedBuild()) return;
  EXPECT_LT(grown, 4 * kAnswerBytes) << "grew by " << (grown >> 20) << " MiB";
}

TEST(LargeMediaServerAnswers, AJellyfinPageOfSixtyMegabytesCostsAboutItsSize) {
  expectPageCostsAboutItsSize(SourceKind::jellyfin, "big-jellyfin", "lib1");
}

TEST(LargeMediaServerAnswers, APlexPageOfSixtyMegabytesCostsAboutItsSize) {
  expectPageCostsAboutItsSize(SourceKind::plex, "big-plex", "/library/sections/1/all");
}

}  // namespace
}  // namespace cdl::sources
