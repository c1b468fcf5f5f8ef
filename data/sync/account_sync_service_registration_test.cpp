/*
 * Runs whole sync cycles against a fake platform to check what the deferred uploads send and what
 * they leave in the store. The tests write records straight into the store, call cycle() and then
 * compare the received requests with the remaining records. Several steps need more than one
 * cycle, because a record first waits or fails and goes out later. The platform side uses
 * camelCase names while stored records use snake_case, so one value shows up under two spellings,
 * such as mediaId and media_uid.
 */
#include <gtest/gtest.h>

#include "tests/support/space_engine_fixture.h"

namespace cdl {
namespace {

struct DeferredData : ::testing::Test, test::SpaceEngineFixture {
  // The subtitle rules that reached the platform as configuration edits.
  QList<Json> ruleEdits(const QString& document) {
    return platform().configPatches(space, document);
  }
  // The media id is where the search for a series starts, and the name is what a series
  // registration sends.
  void bindResource(const QString& local, const QString& uid, const QString& media) {
    store().put(space, "resource_binding", local,
                {{"local_id", toStd(local)},
                 {"media_id", toStd(media)},
                 {"resource_uid", toStd(uid)},
                 {"name", "Episode"}});
  }
  // An empty uid leaves resource_uid off the record, which makes the upload look for it through
  // local_id. The mutation id equals the action id, so a received request can be matched to its
  // record.
  void action(const QString& id, const QString& uid, const QString& local, qint64 created) {
    OrderedJson record{{"id", toStd(id)},
                       {"kind", "watched"},
                       {"local_id", toStd(local)},
                       {"created", created},
                       {"current", {{"resource_uid", toStd(uid)}, {"version", 1}}},
                       {"body",
                        {{"mutation_id", toStd(id)},
                         {"session_id", "s-1"},
                         {"base_version", 0},
                         {"completed", true}}}};
    if (!uid.isEmpty()) record["resource_uid"] = toStd(uid);
    store().put(space, "data_operation", id, record);
  }
  QByteArray actionPath(const char* uid) {
    return QByteArray("/v1/data/playback/resources/") + uid + "/watched";
  }
};

TEST_F(DeferredData, AnUnboundActionStaysWhileTheNextResourcesGoes) {
  // The later time puts op-1 behind op-2. It has neither a uid nor a binding for L1, so it is
  // skipped, while op-2 already carries R2 and needs no binding.
  action("op-1", QString(), "L1", 300);
  action("op-2", "R2", "L2", 200);
  // op-1 follows op-2: it is sent on the version op-2 gave.
  OrderedJson follows = record("data_operation", "op-1");
  follows["predecessor"] = "op-2";
  store().put(space, "data_operation", "op-1", follows);
  cycle();
  EXPECT_EQ(engine->syncError(), std::nullopt);
  EXPECT_TRUE(record("data_operation", "op-1").is_object());
  EXPECT_FALSE(record("data_operation", "op-2").is_object());
  const QList<Json> sent = received("POST", actionPath("R2"));
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0]["mutationId"], "op-2");
  EXPECT_EQ(sent[0]["watchGroupId"], "default");
  EXPECT_EQ(sent[0]["writeClock"]["id"], "op-2");
  EXPECT_EQ(sent[0]["writeClock"]["time"], 0);
  // This acknowledgement outlives the clean-up of the first cycle because op-1 still names op-2 as
  // its predecessor.
  EXPECT_EQ(record("data_ack", "op-2")["version"], 1);
  EXPECT_EQ(record("progress_remote", "R2")["version"], 1);

  // Once its resource is bound the first goes too, and its uid is kept on the record.
  bindResource("L1", "R1", "m1");
  // The failure comes after the body was stored and before the record would be removed, so the
  // next checks see exactly what a retry starts from.
  platform().fault("POST", actionPath("R1"), test::PlatformFault::error(503, "busy"));
  cycle();
  EXPECT_EQ(engine->syncError(), QStringLiteral("busy"));
  const OrderedJson kept = record("data_operation", "op-1");
  EXPECT_EQ(kept["resource_uid"], "R1");
  EXPECT_EQ(kept["conflict"], false);
  EXPECT_TRUE(kept["body"]["write_clock"].is_object());
  cycle();
  EXPECT_FALSE(record("data_operation", "op-1").is_object());
  const QList<Json> tries = received("POST", actionPath("R1"));
  ASSERT_EQ(tries.size(), 2);
  // Clock and mutation id are the same in both tries, since the second is built from the body
  // saved before the first.
  EXPECT_EQ(tries[0]["writeClock"], tries[1]["writeClock"]);
  EXPECT_EQ(tries[0]["mutationId"], tries[1]["mutationId"]);
  // The action was saved with base_version 0; the 1 comes from the acknowledgement of op-2.
  EXPECT_EQ(tries[0]["baseVersion"], 1);
  // Acknowledgements nothing needs any more are dropped.
  EXPECT_FALSE(record("data_ack", "op-2").is_object());
}

TEST_F(DeferredData, AnAnswerOfAnotherGroupLeavesThisGroupsProgress) {
  action("op-1", "R3", "L3", 100);
  // Two local states for one resource, told apart by watch group: this one names no group, the
  // next belongs to "kids".
  store().put(space, "progress_local", "R3", {{"resource_uid", "R3"}, {"version", 4}});
  store().put(space, "progress_local", "R3",
              {{"watch_group_id", "kids"}, {"resource_uid", "R3"}, {"version", 4}});
  platform().fault(
      "POST", actionPath("R3"),
      test::PlatformFault::answer(
          200, {{"current", {{"resourceId", "R3"}, {"watchGroupId", "kids"}, {"version", 7}}}}));
  cycle();
  EXPECT_FALSE(record("data_operation", "op-1").is_object());
  // The answer for "kids" removes the local state of "kids" and leaves this one at version 4.
  EXPECT_EQ(record("progress_local", "R3")["version"], 4);
  EXPECT_FALSE(store().get(space, "progress_local", "R3", QStringLiteral("kids")).has_value());
  EXPECT_EQ(store().get(space, "progress_remote", "R3", QStringLiteral("kids")).value()["version"],
            7);
  // Remote progress is also kept by group, so version 7 must not appear under the group this
  // record is read from.
  EXPECT_FALSE(record("progress_remote", "R3").is_object());
}

TEST_F(DeferredData, SubtitleRulesGoToTheSeriesOrTheResource) {
  // An episode of a registered series.
  library.execute("INSERT INTO media(id,title) VALUES ('show','Show'),('ep','Episode')");
  // The episode itself gets no association, so the series id has to be found one step up, on its
  // parent.
  library.execute("INSERT INTO metadata_relations(parent_id,child_id) VALUES ('show','ep')");
  setAssociation("show", tmdb("series", 1399));
  bindResource("L1", "R1", "ep");
  store().put(space, "subtitle_edit", "L1",
              {{"local_id", "L1"},
               {"rule", {{"offset", 1}}},
               {"only_resource", false},
               {"local_time", 5},
               {"clock_id", "c-1"}});
  // The user edits the rule again while the series is being registered.
  platform().route("POST", "/v1/data/media/register", [this](const test::PlatformRequest& r) {
    // Written under the same id while ensureSeries waits for its answer, so the record read
    // afterwards differs from the listed one and must be neither staged nor removed.
    store().put(space, "subtitle_edit", "L1",
                {{"local_id", "L1"},
                 {"rule", {{"offset", 2}}},
                 {"only_resource", false},
                 {"local_time", 6},
                 {"clock_id", "c-2"}});
    test::PlatformAnswer answer;
    answer.body = {{"mediaId", "SER"}, {"metadataKey", r.body["metadataKey"]}};
    return answer;
  });
  cycle();
  EXPECT_TRUE(ruleEdits("subtitle:series:SER").isEmpty());
  EXPECT_EQ(record("subtitle_edit", "L1")["clock_id"], "c-2");
  // The registration is kept although the rule was held back, which is why the second cycle does
  // not register again.
  EXPECT_EQ(record("series_binding", "ep")["media_uid"], "SER");
  const QList<Json> registered = received("POST", "/v1/data/media/register");
  ASSERT_EQ(registered.size(), 1);
  EXPECT_EQ(registered[0]["metadataKey"], "tmdb:series:1399");
  // The name comes from the resource binding, not from the title of the parent media.
  EXPECT_EQ(registered[0]["name"], "Episode");

  cycle();
  const QList<Json> edits = ruleEdits("subtitle:series:SER");
  ASSERT_EQ(edits.size(), 1);
  EXPECT_EQ(edits[0]["patch"], Json({{"offset", 2}}));
  EXPECT_EQ(edits[0]["writeClock"]["id"], "c-2");
  EXPECT_FALSE(record("subtitle_edit", "L1").is_object());
  // Registered once.
  EXPECT_EQ(received("POST", "/v1/data/media/register").size(), 1);

  // The series is bound by now, so this shows that only_resource wins over an existing series
  // document.
  store().put(space, "subtitle_edit", "L1",
              {{"local_id", "L1"},
               {"rule", {{"offset", 3}}},
               {"only_resource", true},
               {"local_time", 7},
               {"clock_id", "c-3"}});
  cycle();
  ASSERT_EQ(ruleEdits("subtitle:resource:R1").size(), 1);
  EXPECT_EQ(ruleEdits("subtitle:resource:R1")[0]["patch"], Json({{"offset", 3}}));
}

TEST_F(DeferredData, AReplacementReRegistersItsResource) {
  bindSource(QStringLiteral("Movies"));
  addResource("L1", "Movies/a.mkv", "a.mkv", tmdb("movie", 9));
  // The key has to be "replace:" plus the local id, because the upload rebuilds it in that form to
  // remove the record.
  store().put(space, "replacement", "replace:L1", {{"local_id", "L1"}, {"generation", "g-2"}});
  // Waits while the row is missing from the library.
  store().put(space, "replacement", "replace:L9", {{"local_id", "L9"}, {"generation", "g-9"}});
  // Stands for a binding made before: no locator version yet.
  store().put(space, "resource_binding", "L1",
              {{"local_id", "L1"},
               {"media_id", "m-L1"},
               {"resource_uid", "R-old"},
               {"metadata_key", "tmdb:movie:9"}});
  cycle();
  EXPECT_EQ(engine->syncError(), std::nullopt);
  const QList<Json> sent = received("POST", "/v1/data/resources/register");
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0]["sourceId"], "S1");
  // The item is sent relative to the bound source: "Movies/a.mkv" under "Movies" becomes "a.mkv".
  EXPECT_EQ(sent[0]["itemId"], "a.mkv");
  EXPECT_EQ(sent[0]["generation"], "g-2");
  EXPECT_EQ(sent[0]["confirmedReplacement"], true);
  // The stored binding has no locator_version, so the base falls back to 1.
  EXPECT_EQ(sent[0]["baseLocatorVersion"], 1);
  EXPECT_EQ(sent[0]["metadataKey"], "tmdb:movie:9");
  EXPECT_FALSE(record("replacement", "replace:L1").is_object());
  EXPECT_TRUE(record("replacement", "replace:L9").is_object());
  const OrderedJson binding = record("resource_binding", "L1");
  // The upload does not write the generation into the binding itself; it gets there as a field of
  // the platform's answer.
  EXPECT_EQ(binding["generation"], "g-2");
  EXPECT_EQ(binding["local_id"], "L1");
  // The uid in the new binding must lead to a saved resource record, as the two are written
  // together.
  EXPECT_TRUE(record("resource", fromStd(binding["resource_uid"])).is_object());
}

}  // namespace
}  // namespace cdl
