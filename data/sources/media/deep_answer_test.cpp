// Media servers whose answers nest without end: the answer fails as malformed and the process
// goes on (a deep value used to crash it when copied or converted).
#include <gtest/gtest.h>

#include "core/util/format_error.h"
#include "data/sources/media/jellyfin_plugin.h"
#include "data/sources/media/plex_plugin.h"
#include "tests/support/fake_media_server.h"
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

}  // namespace
}  // namespace cdl::sources
