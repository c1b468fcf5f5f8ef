/*
 * Runs local actions against a real engine and store and checks both the records they leave and
 * the views read back from them. Most tests plant bindings, progress or checkpoints directly in
 * the store, call one engine method and inspect the pending actions. One test goes on through a
 * full cycle and looks at the requests the platform received. The fixture's engine, store and
 * library are shared within a test, so the order of calls matters: each action builds on those
 * before it.
 */
#include <gtest/gtest.h>

#include "data/remote_access/api_contract.h"
#include "tests/support/space_engine_fixture.h"

namespace cdl {
namespace {

using test::run;

// A first cycle runs before every test body, so the actions start from an engine that has already
// been through one exchange.
struct LocalActions : ::testing::Test, test::SpaceEngineFixture {
  LocalActions() { cycle(); }
  // Writes the binding record straight into the store under the local id. The media id matters
  // only to the test that follows it to a series.
  void bind(const QString& local, const QString& uid, const QString& media = QStringLiteral("m1")) {
    store().put(
        space, "resource_binding", local,
        {{"local_id", toStd(local)}, {"resource_uid", toStd(uid)}, {"media_id", toStd(media)}});
  }
  // The row is filed under progressOwner, since the engine looks there and not under the bare
  // space id. Its session 's-row' and completed 0 make an overwritten row easy to recognise.
  void progressRow(const QString& local, qint64 position, qint64 duration) {
    library.execute(
        "INSERT INTO account_progress(account_id,resource_id,session,position,duration,"
        "updated_at,completed) VALUES (?,?,'s-row',?,?,1,0)",
        engine->progressOwner(space), local, position, duration);
  }
  // The actions in the order they were made.
  std::vector<OrderedJson> actions() { return engine->orderedData(space); }
  // Works on its own copy, so the original action stays whole for later checks. Used to drop ids
  // that differ on every run before two records are compared.
  static OrderedJson without(OrderedJson value, std::initializer_list<const char*> keys) {
    for (const char* key : keys) value.erase(key);
    return value;
  }
};

TEST_F(LocalActions, AnUnboundResourceMarkedWatchedWritesItsLibraryRow) {
  // The duration of 30000 is known only from this row, so the expected position of 30000 proves
  // that the unbound path read it.
  progressRow("L1", 1000, 30000);
  engine->saveLocalState("L1", "watched");
  const std::vector<OrderedJson> made = actions();
  ASSERT_EQ(made.size(), 1u);
  const OrderedJson& action = made[0];
  EXPECT_EQ(action["kind"], "state");
  EXPECT_TRUE(action["resource_uid"].is_null());
  EXPECT_EQ(action["local_id"], "L1");
  EXPECT_EQ(action["current"]["position_ms"], 30000);
  EXPECT_EQ(action["current"]["completed"], true);
  EXPECT_EQ(action["body"]["state"], "watched");
  EXPECT_EQ(action["body"]["mutation_id"], action["id"]);
  EXPECT_FALSE(action.contains("predecessor"));
  // progress_local is keyed by uid, so an unbound action must leave none behind.
  EXPECT_TRUE(store().all(space, "progress_local").empty());
  sql::Statement row = library.prepare(
      "SELECT position,completed,session FROM account_progress WHERE account_id=? AND "
      "resource_id='L1'");
  row.bindAll(engine->progressOwner(space));
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.int64At(0), 30000);
  EXPECT_EQ(row.int64At(1), 1);
  // The library row must carry the session of the action, replacing 's-row'.
  EXPECT_EQ(row.textAt(2), fromStd(action["current"]["session_id"].get<std::string>()));
}

TEST_F(LocalActions, EachActionFollowsTheNewestActionOrQueuedRequestOfItsResource) {
  bind("L2", "R2");
  engine->saveLocalState("L2", "watched");
  engine->saveLocalState("L2", "unwatched");
  std::vector<OrderedJson> made = actions();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_FALSE(made[0].contains("predecessor"));
  // The second action links to the first because no request is queued for R2 yet.
  EXPECT_EQ(made[1]["predecessor"], made[0]["id"]);
  // The stored local progress follows the latest action, not the first.
  EXPECT_EQ(record("progress_local", "R2")["session_id"], made[1]["current"]["session_id"]);
  // A playback start queued after them goes first.
  (void)engine->beginLocalPlayback("L2", "ls-1");
  const std::vector<SyncOutboxRow> queued = store().pending(space);
  ASSERT_EQ(queued.size(), 1u);
  engine->saveLocalState("L2", "clear");
  made = actions();
  ASSERT_EQ(made.size(), 3u);
  // The playback request is newer than both earlier actions, so its id is chosen over that of the
  // second action.
  EXPECT_EQ(made[2]["predecessor"], toStd(queued[0].id));

  // The cycle sends them in order; the platform takes each as a state of the resource.
  cycle();
  EXPECT_EQ(engine->syncError(), std::nullopt);
  EXPECT_TRUE(actions().empty());
  // Three entries show that each action was sent once, and the first and last states show that
  // their order was kept.
  const QList<Json> sent = received("POST", "/v1/data/playback/resources/R2/state");
  ASSERT_EQ(sent.size(), 3);
  EXPECT_EQ(sent[0]["state"], "watched");
  EXPECT_EQ(sent[2]["state"], "clear");
}

TEST_F(LocalActions, OrdersRiseStrictlyWhenTheClockMovesBack) {
  bind("L2", "R2");
  // An action of another group made by a clock far ahead.
  const qint64 ahead = SyncStore::nowMicros() + 3'600'000'000LL;
  // One hour ahead in microseconds. nextDataOrder looks at all groups, so this record pushes the
  // order of the new actions although it belongs to "kids".
  store().put(space, "data_operation", "future",
              {{"watch_group_id", "kids"}, {"id", "future"}, {"created", ahead}});
  engine->saveLocalState("L2", "watched");
  engine->saveLocalState("L2", "watched");
  const std::vector<OrderedJson> made = actions();
  ASSERT_EQ(made.size(), 3u);
  // made[0] is the planted action. Both new ones lie beyond it, each one higher than the last,
  // although the real clock is an hour behind.
  EXPECT_EQ(made[1]["created"], ahead + 1);
  EXPECT_EQ(made[2]["created"], ahead + 2);
  // That action is of another group: it is no predecessor.
  EXPECT_FALSE(made[1].contains("predecessor"));
}

TEST_F(LocalActions, ClearAndUnwatchedDifferOnlyInTheStateTheySend) {
  bind("L2", "R2");
  bind("L3", "R3");
  engine->saveLocalState("L2", "clear");
  engine->saveLocalState("L3", "unwatched");
  const std::vector<OrderedJson> made = actions();
  ASSERT_EQ(made.size(), 2u);
  // Session and resource differ by nature; position, duration, completion, version and group must
  // be equal for both states.
  EXPECT_EQ(without(made[0]["current"], {"session_id", "resource_uid"}),
            without(made[1]["current"], {"session_id", "resource_uid"}));
  EXPECT_EQ(without(made[0]["body"], {"session_id", "mutation_id", "state"}),
            without(made[1]["body"], {"session_id", "mutation_id", "state"}));
  EXPECT_EQ(made[0]["body"]["state"], "clear");
  EXPECT_EQ(made[1]["body"]["state"], "unwatched");
  EXPECT_THROW(engine->saveLocalState("L2", "seen"), RelayArgumentError);
  try {
    // Called again because EXPECT_THROW discards the exception, and the message has to name the
    // rejected word.
    engine->saveLocalState("L2", "seen");
  } catch (const RelayArgumentError& error) {
    EXPECT_TRUE(QString::fromUtf8(error.what()).contains("seen"));
  }
}

TEST_F(LocalActions, RestoringNeedsACheckpointCachedForTheResourceInThisGroup) {
  bind("L2", "R2");
  // Each of the three ids fails for one reason: wrong group, wrong resource, and not stored at
  // all.
  store().put(space, "checkpoint", "cp-kids",
              {{"resource_uid", "R2"}, {"checkpoint_id", "cp-kids"}, {"watch_group_id", "kids"}});
  store().put(space, "checkpoint", "cp-other",
              {{"resource_uid", "R9"}, {"checkpoint_id", "cp-other"}});
  for (const char* id : {"cp-kids", "cp-other", "cp-missing"}) {
    try {
      engine->restoreLocal("R2", id, 3);
      ADD_FAILURE() << id;
    } catch (const RelayStateError& error) {
      EXPECT_EQ(error.code(), "checkpoint_not_cached") << id;
    }
  }
  // The refused restores must not leave a half-made action behind.
  EXPECT_TRUE(actions().empty());

  store().put(space, "checkpoint", "cp-1",
              {{"resource_uid", "R2"},
               {"checkpoint_id", "cp-1"},
               {"watch_group_id", "default"},
               {"position_ms", 4200},
               {"duration_ms", 9000}});
  engine->restoreLocal("R2", "cp-1", 3);
  const std::vector<OrderedJson> made = actions();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["kind"], "restore");
  EXPECT_EQ(made[0]["body"]["checkpoint_id"], "cp-1");
  // R2 has no stored progress, so its own version would be 0; the 3 can only come from the
  // argument.
  EXPECT_EQ(made[0]["body"]["base_version"], 3);
  // The checkpoint's position is visible at once through the pending action, before any cycle
  // runs.
  EXPECT_EQ(engine->localProgress("R2")["position_ms"], 4200);
}

TEST_F(LocalActions, APendingActionWinsOverNewerSyncedProgress) {
  bind("L2", "R2");
  engine->saveLocalState("L2", "watched");
  // Version 99 is far above that of the action, so a choice by version would show position 5 and
  // not completed.
  engine->cacheProgress(space, Json{{"resource_uid", "R2"},
                                    {"version", 99},
                                    {"position_ms", 5},
                                    {"duration_ms", 9000},
                                    {"completed", false}});
  const OrderedJson shown = engine->localProgress("R2");
  EXPECT_EQ(shown["completed"], true);
  EXPECT_EQ(shown["session_id"], actions()[0]["current"]["session_id"]);
  // Without any record the view is the zero default.
  EXPECT_EQ(engine->localProgress("R-none"), OrderedJson({{"resource_uid", "R-none"},
                                                          {"version", 0},
                                                          {"position_ms", 0},
                                                          {"duration_ms", 0},
                                                          {"completed", false}}));
}

TEST_F(LocalActions, AReplacementConfirmedTwiceKeepsItsGeneration) {
  // queueReplacement looks the resource up in the library, so it must exist there first; "L-none"
  // below shows the failure.
  addResource("L5", "a/b.mkv", "Film");
  engine->queueReplacement("L5");
  const OrderedJson first = record("replacement", "replace:L5");
  ASSERT_TRUE(first["generation"].is_string());
  engine->queueReplacement("L5");
  // Comparing the whole record shows that the second call rewrote nothing, the generation
  // included.
  EXPECT_EQ(record("replacement", "replace:L5"), first);
  try {
    engine->queueReplacement("L-none");
    ADD_FAILURE() << "no failure";
  } catch (const RelayStateError& error) {
    EXPECT_EQ(error.code(), "resource_not_found");
  }
}

TEST_F(LocalActions, SubtitleRulesComeFromTheEditThenTheResourceThenTheSeries) {
  bind("L2", "R2", "m2");
  // The path to the series runs from the binding's media id m2 through this record to MU, and so
  // to the document "subtitle:series:MU".
  store().put(space, "series_binding", "m2", {{"media_uid", "MU"}});
  // The resource's document exists but its values are empty, so the lookup must pass over it and
  // reach the series.
  store().put(space, "config", "subtitle:resource:R2",
              {{"id", "subtitle:resource:R2"}, {"version", 1}, {"values", OrderedJson::object()}});
  store().put(space, "config", "subtitle:series:MU",
              {{"id", "subtitle:series:MU"},
               {"version", 2},
               {"values", {{"enabled", true}, {"language", "en"}}}});
  const OrderedJson series = {{"enabled", true}, {"language", "en"}};
  EXPECT_EQ(engine->subtitleRule("L2"), series);
  EXPECT_EQ(engine->localSubtitleRule("L2"), series);
  EXPECT_EQ(engine->subtitleRule("L-unbound"), std::nullopt);

  engine->saveLocalSubtitleRule("L2", {{"enabled", false}}, true);
  const OrderedJson edit = record("subtitle_edit", "L2");
  EXPECT_EQ(edit["only_resource"], true);
  // Saving the edit must also have captured a clock under the edit's own clock id.
  EXPECT_TRUE(record("operation_clock", fromStd(edit["clock_id"].get<std::string>())).is_object());
  EXPECT_EQ(engine->localSubtitleRule("L2"), OrderedJson({{"enabled", false}}));
  // The edit changes only the local view; the synced rule stays that of the series until the edit
  // is sent.
  EXPECT_EQ(engine->subtitleRule("L2"), series);
}

TEST_F(LocalActions, AConfigurationPatchIsStagedAgainstTheLatestProposal) {
  engine->saveConfiguration("media:MU", {{"title", "A"}});
  engine->saveConfiguration("media:MU", {{"title", "A"}});
  // The second patch equals what is already proposed, so it must not add another proposal.
  EXPECT_EQ(engine->configProposals(space, "media:MU").size(), 1u);
  // The staged value is readable straight away, with no cycle in between.
  EXPECT_EQ(engine->config("media:MU")["values"]["title"], "A");
}

}  // namespace
}  // namespace cdl
