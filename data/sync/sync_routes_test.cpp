/*
 * Checks how logical sync routes become platform paths. Two tables drive the mapping and the
 * encoding of values taken from data, where a case with a null path stands for a refusal; single
 * checks after the second table cover the empty tail, device routes and non-Latin text. The last
 * test sends a request through the relay fixture to see that the encoded path survives the trip to
 * the platform.
 */
#include "data/sync/sync_routes.h"

#include <gtest/gtest.h>

#include "data/remote_access/api_contract.h"
#include "tests/support/qt_printers.h"
#include "tests/support/relay_fixture.h"

namespace cdl {
namespace {

// Each row goes through the mapping its family names. The playback rows cover a path that gains
// "resources", one that has it already and the bare word, which only gets the data prefix.
TEST(SyncRoutes, LogicalRoutesMapToPlatformPaths) {
  struct RouteCase {
    const char* family;  // "space" or "data"
    const char* route;
    const char* path;  // nullptr: refused with "Unsupported space route"
  };
  const RouteCase cases[] = {
      {"data", "/devices/register", "/v1/spaces/devices/register"},
      {"data", "/devices/D/revoke", "/v1/spaces/devices/D/revoke"},
      {"data", "/devices", "/v1/spaces/devices"},
      {"data", "/watch-groups", "/v1/spaces/watch-groups"},
      {"data", "/playback/R/start", "/v1/data/playback/resources/R/start"},
      {"data", "/playback/resources/R", "/v1/data/playback/resources/R"},
      {"data", "/playback/resources/R/history", "/v1/data/playback/resources/R/history"},
      {"data", "/playback", "/v1/data/playback"},
      {"data", "/clock", "/v1/data/clock"},
      {"data", "/sources/register", "/v1/data/sources/register"},
      {"space", "/me", "/v1/spaces/sessions/current"},
      {"space", "/refresh", "/v1/spaces/sessions/refresh"},
      {"space", "/logout", "/v1/spaces/sessions/logout"},
      {"space", "/pairings/start", "/v1/spaces/devices/pairings/start"},
      {"space", "/pairings/claim", "/v1/spaces/devices/pairings/claim"},
      {"space", "/create", "/v1/spaces/create"},
      {"space", "/recover", "/v1/spaces/recover"},
      {"space", "/recovery/rotate", "/v1/spaces/recovery/rotate"},
      {"space", "/keys/establish", "/v1/spaces/keys/establish"},
      {"space", "/nope", nullptr},
      {"space", "/devices", nullptr},
      {"space", "/me/", nullptr},
  };
  for (const RouteCase& c : cases) {
    const QString route = QString::fromLatin1(c.route);
    const bool space = QLatin1String(c.family) == QLatin1String("space");
    if (!c.path) {
      try {
        SyncRoutes::space(route);
        // Reached only when the route was mapped instead of refused, so the test fails here
        // without an exception.
        ADD_FAILURE() << c.route << " was mapped";
      } catch (const RelayArgumentError& e) {
        // The message is compared too, since the same exception type also reports an invalid
        // segment.
        EXPECT_STREQ(e.what(), "Unsupported space route") << c.route;
      }
      continue;
    }
    EXPECT_EQ(space ? SyncRoutes::space(route) : SyncRoutes::data(route), c.path) << c.route;
  }
}

TEST(SyncRoutes, SegmentsFromDataCannotChangeTheRoute) {
  struct SegmentCase {
    const char* uid;
    const char* path;  // of SyncRoutes::data(SyncRoutes::playback(uid, "start")); nullptr: refused
  };
  // Slashes become %2F while dots stay, so "a/../../devices/x" remains one segment between
  // "resources/" and "/start"; the percent sign in "100%" becomes %25, so it cannot begin an
  // escape.
  const SegmentCase cases[] = {
      {"R1", "/v1/data/playback/resources/R1/start"},
      {"res_a-b.c~d", "/v1/data/playback/resources/res_a-b.c~d/start"},
      {"a/../../devices/x", "/v1/data/playback/resources/a%2F..%2F..%2Fdevices%2Fx/start"},
      {"r?x=1", "/v1/data/playback/resources/r%3Fx%3D1/start"},
      {"r#frag", "/v1/data/playback/resources/r%23frag/start"},
      {"100%", "/v1/data/playback/resources/100%25/start"},
      {"sp ace", "/v1/data/playback/resources/sp%20ace/start"},
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
  };
  for (const SegmentCase& c : cases) {
    const QString uid = QString::fromUtf8(c.uid);
    if (!c.path) {
      // playback() and device() both build on segment(), so each must refuse the same values.
      EXPECT_THROW(SyncRoutes::playback(uid, "start"), RelayArgumentError) << c.uid;
      EXPECT_THROW(SyncRoutes::device(uid, "revoke"), RelayArgumentError) << c.uid;
      continue;
    }
    EXPECT_EQ(SyncRoutes::data(SyncRoutes::playback(uid, "start")), c.path) << c.uid;
  }
  EXPECT_EQ(SyncRoutes::playback("R"), "/playback/R");
  EXPECT_EQ(SyncRoutes::data(SyncRoutes::device("d/1", "revoke")),
            "/v1/spaces/devices/d%2F1/revoke");
  // Two characters of three UTF-8 bytes each give six escapes.
  EXPECT_EQ(SyncRoutes::segment(QString::fromUtf8("電影")), "%E9%9B%BB%E5%BD%B1");
}

// The encoded segment reaches the platform as one segment of the playback route.
TEST(SyncRoutes, AnEncodedSegmentArrivesAsItWasSent) {
  test::RelayFixture fixture;
  QByteArray seen;
  fixture.platform.route(
      "POST", "/v1/data/playback/resources/",
      [&seen](const test::PlatformRequest& request) {
        seen = request.path;
        return test::PlatformAnswer{};
      },
      true);
  auto client = fixture.client();
  const QString path = SyncRoutes::data(SyncRoutes::playback("a/../../devices/x?y#z", "report"));
  test::run(client->request(path, "POST", Json{{"seq", 1}}));
  // The platform must see %2F as sent: neither decoded to a slash nor encoded again to %252F.
  EXPECT_EQ(seen, "/v1/data/playback/resources/a%2F..%2F..%2Fdevices%2Fx%3Fy%23z/report");
}

}  // namespace
}  // namespace cdl
