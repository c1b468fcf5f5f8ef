/*
 * Runs the account sync engine against a test platform and a local store: loading the space
 * overview, revoking, restoring and moving devices, and reading a resource's history and progress.
 * The base fixture registers this device in a first cycle, and a derived one plants checkpoints on
 * the platform. The tests shape the platform with roles, page sizes, faults and held answers, run
 * one of the engine's coroutines, then compare its result with the stored records and the requests
 * sent. Clearing the log parts the requests of the setup from those a test counts, and a held
 * answer leaves time to change the engine while a request waits.
 */
#include <gtest/gtest.h>

#include "data/remote_access/api_contract.h"
#include "tests/support/space_engine_fixture.h"

namespace cdl {
namespace {

using test::run;

struct SpaceOverview : ::testing::Test, test::SpaceEngineFixture {
  SpaceOverview() {
    // The first cycle registers this device, the space's admin.
    cycle();
    // Read after the cycle, because the id exists only once the device is registered; it is empty
    // if that did not happen.
    self = engine->localDeviceId().value_or(QString());
  }
  QString self;
  // Hands out the platform's own entry by reference, so a test can change what the next devices
  // answer says without the engine knowing yet.
  Json& platformDevice(const QString& id) { return platform().syncBook(space).devices[id]; }
  // The platform's side is written in camelCase; the engine's device records are read back in
  // snake_case, so watchGroupId here is watch_group_id there.
  void addDevice(const QString& id, const char* name, const char* role = "member") {
    platformDevice(id) = {
        {"deviceId", toStd(id)}, {"name", name}, {"role", role}, {"watchGroupId", "default"}};
  }
  QByteArray devicePath(const QString& id, const char* action) {
    return "/v1/spaces/devices/" + id.toUtf8() + "/" + action;
  }
};

TEST_F(SpaceOverview, ConnectorsAndServicesAreListedOnlyForAnAdmin) {
  // Three Connectors at two a page need a second page, so finding c3 below shows that paging was
  // followed.
  platform().setPageSize(2);
  platform().setResources(
      space, "connectors",
      Json::array({{{"connectorId", "c1"}}, {{"connectorId", "c2"}}, {{"connectorId", "c3"}}}));
  platform().setResources(space, "services", Json::array({{{"serviceId", "s1"}}}));
  run(engine->loadSpaceOverview());
  ASSERT_EQ(engine->spaceConnectors().size(), 3u);
  // Items of this list keep the platform's spelling of their keys, unlike the device records with
  // their device_id.
  EXPECT_EQ(engine->spaceConnectors()[2]["connectorId"], "c3");
  ASSERT_EQ(engine->spaceServices().size(), 1u);

  // The platform makes this device a member: the devices step caches that before the lists.
  platformDevice(self)["role"] = "member";
  // Without this the requests of the first load, made as an admin, would count against the zeros
  // below.
  platform().clearLog();
  run(engine->loadSpaceOverview());
  EXPECT_FALSE(engine->spaceAdmin());
  EXPECT_TRUE(engine->spaceConnectors().empty());
  EXPECT_TRUE(engine->spaceServices().empty());
  EXPECT_EQ(platform().count("GET", "/v1/remote-access/account/connectors"), 0);
  EXPECT_EQ(platform().count("GET", "/v1/remote-access/account/services"), 0);
  // The three items of the first load must have been overwritten by an empty list, not merely
  // hidden.
  EXPECT_EQ(record("meta", "connectors"), OrderedJson({{"items", OrderedJson::array()}}));
}

TEST_F(SpaceOverview, ADevicesAnswerMovingThisDeviceResetsTheCursorAndReplaysProgress) {
  // A cursor other than 0 is needed to see the reset.
  store().put(space, "meta", "cursor", {{"value", 7}});
  // Ties the local resource L1 to the shared R1, which is how progress stored for R1 can reach the
  // row of L1.
  store().put(space, "resource_binding", "L1", {{"local_id", "L1"}, {"resource_uid", "R1"}});
  // Progress the group "kids" already has, waiting for this device to join it.
  store().put(space, "progress", "R1",
              {{"watch_group_id", "kids"},
               {"resource_uid", "R1"},
               {"version", 3},
               {"session_id", "s-k"},
               {"position_ms", 1234},
               {"duration_ms", 5000}});
  // Changed on the platform only: the engine learns of the new group from its own entry in the
  // devices answer.
  platform().setDeviceGroup(space, self, "kids");
  run(engine->loadSpaceOverview());
  EXPECT_EQ(engine->watchGroupId(), "kids");
  EXPECT_EQ(record("meta", "cursor")["value"], 0);
  EXPECT_EQ(record("meta", "device")["role"], "admin");
  // Local progress rows are kept per account and watch group, so the position is looked up under
  // the owner for "kids".
  const QString owner = engine->progressOwner(space, QStringLiteral("kids"));
  // The load may return before the replay has written its row, so the position is waited for.
  ASSERT_TRUE(test::waitUntil([&] {
    return library.queryInt(
               "SELECT position FROM account_progress WHERE account_id=? AND "
               "resource_id='L1'",
               owner) == 1234;
  }));
  EXPECT_EQ(engine->devices().size(), 1u);
}

TEST_F(SpaceOverview, AFailingStepLetsTheNextOnesRunAndIsRaisedAfterNotifying) {
  addDevice("dev_other", "Den");
  // Watch groups are loaded before the devices, so a failure here shows whether the later step
  // still runs.
  platform().fault("GET", "/v1/spaces/watch-groups", test::PlatformFault::error(503, "busy"));
  // Listeners hear of the load once its steps are done, before the failure reaches the caller.
  bool notifiedWithDevices = false;
  // Each signal overwrites the flag, so it tells the state at the latest one: two devices are this
  // one and dev_other.
  QObject::connect(engine.get(), &AccountSyncService::changed,
                   [&] { notifiedWithDevices = engine->devices().size() == 2; });
  std::optional<QString> failure;
  bool notifiedFirst = false;
  try {
    run(engine->loadSpaceOverview());
  } catch (const RelayApiException& error) {
    failure = error.code();
    // Copied inside the handler to record what listeners had seen by the time the failure arrived.
    notifiedFirst = notifiedWithDevices;
  }
  EXPECT_EQ(failure, QStringLiteral("busy"));
  EXPECT_TRUE(notifiedFirst);
  EXPECT_EQ(engine->devices().size(), 2u);
  EXPECT_EQ(engine->deviceName("dev_other"), "Den");
}

TEST_F(SpaceOverview, AChangeOfAccountEndsTheLoadAtOnce) {
  // Holding this answer keeps the load inside its second step while the engine is disposed.
  platform().fault("GET", "/v1/spaces/watch-groups",
                   test::PlatformFault::held(test::PlatformFault::Delivery::stallHead));
  platform().clearLog();
  auto loading = engine->loadSpaceOverview();
  // The request must have reached the platform first; otherwise the disposal could come before the
  // step it is meant to interrupt.
  ASSERT_TRUE(
      test::waitUntil([&] { return platform().count("GET", "/v1/spaces/watch-groups") == 1; }));
  engine->dispose();
  platform().releaseHeld();
  try {
    run(std::move(loading));
    ADD_FAILURE() << "no failure";
  } catch (const RelayStateError& error) {
    EXPECT_EQ(error.code(), "account_changed");
  }
  // The devices step comes after the held one, so no request for it shows that the load ended
  // there.
  EXPECT_EQ(platform().count("GET", "/v1/spaces/devices"), 0);
}

TEST_F(SpaceOverview, DeviceNamesFallBackToTheId) {
  addDevice("dev_named", "Den");
  addDevice("dev_blank", "");
  // Erasing the key covers a missing name as opposed to an empty one. dev_unknown, in no listing
  // at all, covers the last fallback.
  platformDevice("dev_blank").erase("name");
  run(engine->loadSpaceOverview());
  EXPECT_EQ(engine->deviceName("dev_named"), "Den");
  EXPECT_EQ(engine->deviceName("dev_blank"), "dev_blank");
  EXPECT_EQ(engine->deviceName("dev_unknown"), "dev_unknown");
}

TEST_F(SpaceOverview, RevokingMarksTheEntryAndThisDevicesRevocationStopsItsSync) {
  addDevice("dev_other", "Den");
  run(engine->loadSpaceOverview());
  run(engine->revokeDevice("dev_other"));
  EXPECT_EQ(engine->lastFailure(), std::nullopt);
  // The flag must be true for dev_other and for nobody else; an entry without the flag counts as
  // not revoked.
  for (const OrderedJson& device : engine->devices())
    EXPECT_EQ(device.value("revoked", false), device["device_id"] == "dev_other") << device.dump();
  EXPECT_EQ(platformDevice("dev_other")["revoked"], true);

  run(engine->revokeDevice(self));
  // Holds before the next cycle has run, so the failure comes from the revoke itself.
  EXPECT_EQ(engine->lastFailure(), QStringLiteral("sync_device_revoked"));
  for (const OrderedJson& device : engine->devices()) EXPECT_EQ(device["revoked"], true);
  // The platform refuses the revoked device from now on, so its cycles end that way.
  cycle();
  EXPECT_EQ(engine->syncError(), QStringLiteral("sync_device_revoked"));

  // Restoring it registers it again and its next cycle is clean.
  run(engine->reactivateDevice());
  EXPECT_FALSE(platformDevice(self).contains("revoked"));
  cycle();
  EXPECT_EQ(engine->syncError(), std::nullopt);
}

TEST_F(SpaceOverview, ARevokeRetriedAfterANetworkFailureSendsTheSameMutationId) {
  addDevice("dev_other", "Den");
  const QByteArray path = devicePath("dev_other", "revoke");
  // The first attempt reaches the platform but loses its connection, leaving the engine unsure
  // whether it took effect.
  platform().fault("POST", path, test::PlatformFault::held(test::PlatformFault::Delivery::drop));
  EXPECT_ANY_THROW(run(engine->revokeDevice("dev_other")));
  run(engine->revokeDevice("dev_other"));
  const QList<Json> sent = received("POST", path);
  ASSERT_EQ(sent.size(), 2);
  EXPECT_EQ(sent[0]["mutationId"], sent[1]["mutationId"]);
  // Once an attempt succeeds, the stored operation is gone, so a later revoke would not reuse its
  // id.
  EXPECT_FALSE(record("operation", "revoke:dev_other").is_object());
  // A refusal for good forgets the mutation: the next attempt is a new one.
  platform().fault("POST", path, test::PlatformFault::error(404, "device_not_found"));
  EXPECT_THROW(run(engine->revokeDevice("dev_other")), RelayApiException);
  EXPECT_FALSE(record("operation", "revoke:dev_other").is_object());
}

TEST_F(SpaceOverview, ReactivatingWithoutARegistrationFailsBeforeAnyRequest) {
  // Without the device record the engine has no local id, though an account is still there.
  store().remove(space, "meta", "device");
  platform().clearLog();
  try {
    run(engine->reactivateDevice());
    ADD_FAILURE() << "no failure";
  } catch (const RelayStateError& error) {
    EXPECT_EQ(error.code(), "sync_device_required");
  }
  // An empty log shows that the check comes before the network, not that the platform refused.
  EXPECT_TRUE(platform().log().isEmpty());
}

TEST_F(SpaceOverview, MovingADeviceToANewGroupCreatesItFirst) {
  addDevice("dev_other", "Den");
  run(engine->setDeviceWatchGroup("dev_other", "kids", QStringLiteral("Kids")));
  // Only the creation is counted here; the move goes to the device's own path.
  const QList<Json> created = received("POST", "/v1/spaces/watch-groups");
  ASSERT_EQ(created.size(), 1);
  EXPECT_EQ(created[0]["watchGroupId"], "kids");
  EXPECT_EQ(created[0]["name"], "Kids");
  EXPECT_EQ(platformDevice("dev_other")["watchGroupId"], "kids");
  // Another device: this one stays in its group, the overview shows the move.
  EXPECT_EQ(engine->watchGroupId(), "default");
  bool listed = false;
  for (const OrderedJson& group : engine->watchGroups())
    listed = listed || (group["watch_group_id"] == "kids" && group["name"] == "Kids");
  EXPECT_TRUE(listed);
  for (const OrderedJson& device : engine->devices()) {
    if (device["device_id"] == "dev_other") {
      EXPECT_EQ(device["watch_group_id"], "kids");
    }
  }

  // This device into an existing group: its record follows at once.
  store().put(space, "meta", "cursor", {{"value", 4}});
  run(engine->setDeviceWatchGroup(self, "kids"));
  // Still the one creation from above: a move without a name does not create a group.
  EXPECT_EQ(received("POST", "/v1/spaces/watch-groups").size(), 1);
  EXPECT_EQ(engine->watchGroupId(), "kids");
  EXPECT_EQ(record("meta", "cursor")["value"], 0);
}

struct WatchHistory : SpaceOverview {
  // The position is derived from seq, so a point with seq 3 is at 3000 ms. Without an epoch the
  // field is left out of the answer altogether.
  void point(const char* id, std::optional<int> epoch, int seq, const char* group = "default") {
    Json wire = {{"checkpointId", id},  {"seq", seq},         {"positionMs", seq * 1000},
                 {"durationMs", 60000}, {"completed", false}, {"watchGroupId", group}};
    if (epoch) wire["playbackEpoch"] = *epoch;
    platform().addHistoryPoint(space, "R1", wire);
  }
  static QStringList ids(const std::vector<OrderedJson>& points) {
    QStringList out;
    for (const OrderedJson& p : points) out << fromStd(p["checkpoint_id"].get<std::string>());
    return out;
  }
  QByteArray historyPath() const { return "/v1/data/playback/resources/R1/history"; }
};

TEST_F(WatchHistory, PagesAreReadInOneOrderThatTheCacheKeeps) {
  // Planted out of order on purpose. As epoch and seq they are e (2, 0), c (1, 3), a (1, 1), d (0,
  // 2) and b (none, 9): b comes last in spite of the highest seq.
  point("a", 1, 1);
  point("b", std::nullopt, 9);
  point("c", 1, 3);
  point("d", 0, 2);
  point("e", 2, 0);
  platform().setHistoryPageSize(2);
  const std::vector<OrderedJson> points = run(engine->history("R1"));
  // Epoch descending, a point without epoch after every epoch of 0 or more, then seq.
  const QStringList expected = {"e", "c", "a", "d", "b"};
  EXPECT_EQ(ids(points), expected);
  // Five points at two a page take three requests.
  EXPECT_EQ(platform().count("GET", historyPath()), 3);
  // The cursor is "h 4&p" before encoding; sent raw, its ampersand would start another parameter.
  const QList<test::PlatformRequest>& log = platform().log();
  EXPECT_TRUE(log.last().target.endsWith("?limit=100&cursor=h%204%26p"))
      << log.last().target.toStdString();
  const OrderedJson cached = record("checkpoint", "c");
  EXPECT_EQ(cached["resource_uid"], "R1");
  EXPECT_EQ(cached["position_ms"], 3000);
  // The cached view gives the same order, so the page does not reorder between its loads.
  EXPECT_EQ(ids(engine->localHistory("R1")), expected);
}

TEST_F(WatchHistory, TheCachedViewShowsOnlyThisGroupsPointsOfTheResource) {
  point("a", 1, 1);
  // With epoch 5 this point would come first if the view did not filter by group. It is cached all
  // the same, so the filter is the view's.
  point("k", 5, 1, "kids");
  run(engine->history("R1"));
  store().put(space, "checkpoint", "other", {{"resource_uid", "R2"}, {"checkpoint_id", "other"}});
  EXPECT_EQ(ids(engine->localHistory("R1")), QStringList{"a"});
}

TEST_F(WatchHistory, PagingStopsAtARepeatedCursorOrAfterAHundredPages) {
  const Json page = {{"items", Json::array({{{"checkpointId", "p"}, {"seq", 1}}})},
                     {"nextCursor", "again"}};
  test::PlatformFault repeat = test::PlatformFault::answer(200, page);
  // More answers are ready than the two expected, so the stop is the engine's doing.
  repeat.times = 5;
  platform().fault("GET", historyPath(), repeat);
  // The first page records the cursor "again" and the second brings it back, which ends the
  // reading after two requests with the same point twice.
  EXPECT_EQ(run(engine->history("R1")).size(), 2u);
  EXPECT_EQ(platform().count("GET", historyPath()), 2);

  // A platform whose every page has a new cursor.
  int served = 0;
  platform().route(
      "GET", "/v1/data/playback/resources/R2/history", [&served](const test::PlatformRequest&) {
        ++served;
        test::PlatformAnswer answer;
        // Cursors run n1, n2 and on without repeating, so only the page limit can end this.
        answer.body = {{"items", Json::array()}, {"nextCursor", "n" + std::to_string(served)}};
        return answer;
      });
  EXPECT_TRUE(run(engine->history("R2")).empty());
  EXPECT_EQ(served, 100);
}

TEST_F(WatchHistory, AGroupChangeWhileReadingCachesNothing) {
  point("a", 1, 1);
  platform().fault("GET", historyPath(),
                   test::PlatformFault::held(test::PlatformFault::Delivery::stallHead));
  auto reading = engine->history("R1");
  ASSERT_TRUE(test::waitUntil([&] { return platform().count("GET", historyPath()) == 1; }));
  Json moved = Json::parse(record("meta", "device").dump());
  moved["watch_group_id"] = "kids";
  // Moves this device to another group while the history answer is still held.
  engine->cacheDevice(space, moved);
  platform().releaseHeld();
  try {
    run(std::move(reading));
    ADD_FAILURE() << "no failure";
  } catch (const RelayStateError& error) {
    EXPECT_EQ(error.code(), "watch_group_changed");
  }
  // The point was in the held answer, so its absence shows that the failure came before the cache
  // was written.
  EXPECT_FALSE(record("checkpoint", "a").is_object());
}

TEST_F(SpaceOverview, CurrentProgressIsCachedAsTheSyncedProgress) {
  // A version set on the platform alone, so finding 4 in the store shows that the answer was
  // cached.
  platform().setPlaybackVersion(space, "R1", 4);
  const Json answer = run(engine->currentProgress("R1"));
  EXPECT_EQ(answer["version"], 4);
  EXPECT_EQ(record("progress", "R1")["version"], 4);
}

}  // namespace
}  // namespace cdl
