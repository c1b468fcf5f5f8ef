/*
 * Checks how the sync engine stages, projects, uploads and caches configuration documents, and
 * what scan rules and media overrides it derives from them. The fixture joins the engine to a fake
 * platform: local results are read through the engine and its store, sent requests through the
 * platform's log and recorded patches. Tests that upload through patchConfig with sync on, or
 * through retryConfig, first call registerDevice(), while the scan and media tests need no upload
 * and write their bindings straight into the store. Injected faults make chosen requests fail, so
 * that what stays pending can be examined.
 */
#include <gtest/gtest.h>

#include "core/async/await_future.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/remote_access/api_contract.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_store.h"
#include "tests/support/qt_printers.h"
#include "tests/support/space_engine_fixture.h"

namespace cdl {
namespace {

// An engine signed in to a space of the fake platform, sync on.
struct ConfigSyncFixture : ::testing::Test, test::SpaceEngineFixture {
  // Writes the stored consent record directly, without going through the engine. With false in it,
  // patchConfig refuses.
  void consent(bool on) { engine->store().put(space, "meta", "consent", {{"enabled", on}}); }
  // Registers the device, so that data routes accept the session.
  void registerDevice() { test::run(engine->registerDevice(space)); }
  // These are the projected values, pending edits included, and not the platform's copy.
  OrderedJson values(const QString& document) { return engine->config(document)["values"]; }
  size_t proposals(const QString& document) {
    return engine->configProposals(space, document).size();
  }
  // Turns a failure into its code so that a test can compare it, with "none" for success.
  // Exceptions of other types pass through and fail the test.
  QString failureOf(QFuture<void> upload) {
    try {
      test::run(awaitFuture(upload));
    } catch (const RelayApiException& error) {
      return error.code();
    } catch (const RelayStateError& error) {
      return error.code();
    }
    return QStringLiteral("none");
  }
  QString failureOf(QCoro::Task<void> task) {
    try {
      test::run(std::move(task));
    } catch (const RelayApiException& error) {
      return error.code();
    } catch (const RelayStateError& error) {
      return error.code();
    }
    return QStringLiteral("none");
  }
  // Reads the log, which also holds requests answered with an injected fault, so failed attempts
  // count as well. The id is called mutationId on the wire and mutation_id in the store.
  QStringList sentMutations(const QString& document) {
    QStringList out;
    const QByteArray path = "/v1/data/configs/" + QUrl::toPercentEncoding(document);
    for (const test::PlatformRequest& request : relay.platform.log())
      if (request.method == "PATCH" && request.path == path)
        out << fromStd(request.body.value("mutationId", ""));
    return out;
  }
};

TEST_F(ConfigSyncFixture, StagingTheSamePatchTwiceKeepsOneProposalAndCreatedTimesStayApart) {
  const OrderedJson hide{{"hidden", 1}};
  const auto first = engine->stageConfig("media:m", hide);
  // No time or clock id is given and latestOnly is off, so the equal patch is looked for among all
  // pending proposals.
  const auto second = engine->stageConfig("media:m", hide);
  EXPECT_EQ(second.second, first.second);
  EXPECT_EQ(first.first, space);
  EXPECT_EQ(proposals("media:m"), 1u);
  // A proposal dated after now (another one made in the same microsecond, or a clock step):
  // the next one still sorts after it, one microsecond later.
  OrderedJson ahead = engine->store().get(space, "proposal", first.second).value();
  // The unit is microseconds, so this lies one minute ahead, far more than the test needs to run.
  // The next proposal can then get its time only from the pending one.
  const qint64 later = SyncStore::nowMicros() + 60'000'000;
  ahead["created"] = later;
  engine->store().put(space, "proposal", first.second, ahead);
  const auto third = engine->stageConfig("media:m", OrderedJson{{"title", "T"}});
  const auto staged = engine->configProposals(space, "media:m");
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged.back().id, third.second);
  EXPECT_EQ(staged.back().data["created"].get<qint64>(), later + 1);
  // Nothing has been cached for this document, so the proposal builds on version 0.
  EXPECT_EQ(staged.back().data["body"]["base_version"], 0);
  // latestOnly compares with the last proposal only: the older equal one does not count.
  const auto fourth = engine->stageConfig("media:m", hide, std::nullopt, true);
  EXPECT_NE(fourth.second, first.second);
  EXPECT_EQ(proposals("media:m"), 3u);
  // hidden comes from the first proposal, title from the second, and the third sets hidden to 1
  // again.
  EXPECT_EQ(values("media:m"), (OrderedJson{{"hidden", 1}, {"title", "T"}}));
}

TEST_F(ConfigSyncFixture, ARemovedValueLeavesTheProjectionOnlyAndOlderAnswersAreIgnored) {
  // No proposal is pending yet, so the projection equals the answer.
  engine->cacheConfig(space, "media:m",
                      Json{{"id", "media:m"}, {"version", 4}, {"values", {{"hidden", 1}}}});
  EXPECT_EQ(values("media:m"), (OrderedJson{{"hidden", 1}}));
  engine->stageConfig("media:m", OrderedJson{{"hidden", nullptr}, {"title", "Shown"}});
  EXPECT_EQ(values("media:m"), (OrderedJson{{"title", "Shown"}}));
  // The null in the patch removed hidden from the shown values only; the platform's copy changes
  // when an answer arrives, not when an edit is staged.
  EXPECT_EQ(engine->store().get(space, "config_remote", "media:m").value()["values"],
            (OrderedJson{{"hidden", 1}}));
  // The proposal was staged on the projected version.
  EXPECT_EQ(engine->configProposals(space, "media:m")[0].data["body"]["base_version"], 4);

  // Version 3 is below the cached 4, so the whole answer is dropped and year does not appear.
  engine->cacheConfig(space, "media:m",
                      Json{{"version", 3}, {"values", {{"hidden", 1}, {"year", 1999}}}});
  EXPECT_EQ(engine->store().get(space, "config_remote", "media:m").value()["version"], 4);
  EXPECT_EQ(values("media:m"), (OrderedJson{{"title", "Shown"}}));
  // An equal version is accepted. The projection starts again from hidden and year, then the
  // pending patch removes hidden and adds title.
  engine->cacheConfig(space, "media:m",
                      Json{{"version", 4}, {"values", {{"hidden", 1}, {"year", 1999}}}});
  EXPECT_EQ(values("media:m"), (OrderedJson{{"year", 1999}, {"title", "Shown"}}));
  EXPECT_EQ(engine->config("media:m")["version"], 4);
  // Reading a document that was never stored gives an empty one of version 0, not a failure.
  EXPECT_EQ(engine->config("media:none"),
            (OrderedJson{{"id", "media:none"}, {"version", 0}, {"values", OrderedJson::object()}}));
}

// patchConfig checks consent before it stages, so neither a proposal nor a shown document is
// written.
TEST_F(ConfigSyncFixture, WithSyncOffAPatchIsRefusedAndNothingIsStaged) {
  consent(false);
  EXPECT_EQ(failureOf(engine->patchConfig("media:m", OrderedJson{{"hidden", 1}})),
            QStringLiteral("sync_not_enabled"));
  EXPECT_EQ(proposals("media:m"), 0u);
  EXPECT_FALSE(engine->store().get(space, "config", "media:m"));
}

TEST_F(ConfigSyncFixture, APatchGoesToTheEncodedDocumentPathWithItsClockAndIsCached) {
  registerDevice();
  // Drops the requests made while registering, so that the log covers this upload alone.
  relay.platform.clearLog();
  test::run(awaitFuture(engine->patchConfig("media:a/b", OrderedJson{{"title", "X"}},
                                            qint64(1'700'000'000'000), QStringLiteral("clk"))));
  // Both the colon and the slash of the document name are escaped; the slash would otherwise add a
  // path segment.
  ASSERT_EQ(relay.platform.count("PATCH", "/v1/data/configs/media%3Aa%2Fb"), 1);
  const Json sent = relay.platform.configPatches(space, "media:a/b").at(0);
  EXPECT_EQ(sent["patch"], (Json{{"title", "X"}}));
  EXPECT_EQ(sent["baseVersion"], 0);
  // A change recorded after the fact keeps its own time and clock id.
  EXPECT_EQ(sent["writeClock"]["id"], "clk");
  EXPECT_EQ(sent["writeClock"]["time"], 1'700'000'000'000);
  EXPECT_EQ(proposals("media:a/b"), 0u);
  // The version comes from the platform's answer, which was cached when the proposal was removed.
  EXPECT_EQ(engine->config("media:a/b")["version"], 1);
  EXPECT_EQ(values("media:a/b"), (OrderedJson{{"title", "X"}}));
  EXPECT_FALSE(engine->configUploadPending(space, "media:a/b"));
}

TEST_F(ConfigSyncFixture, HideUnhideHideKeepsEveryEditAndARetrySendsThemAsStaged) {
  registerDevice();
  // The fault covers three requests, one for each patchConfig below. The fourth PATCH, the first
  // of the retry, gets through.
  relay.platform.fault("PATCH", "/v1/data/configs/media%3Am",
                       test::PlatformFault::error(503, "unavailable", 3));
  const OrderedJson hide{{"hidden", 1}};
  const OrderedJson unhide{{"hidden", nullptr}};
  EXPECT_EQ(failureOf(engine->patchConfig("media:m", hide)), QStringLiteral("unavailable"));
  EXPECT_EQ(failureOf(engine->patchConfig("media:m", unhide)), QStringLiteral("unavailable"));
  // The last pending proposal is the unhide, so this hide is stored as a third edit although it
  // equals the first.
  EXPECT_EQ(failureOf(engine->patchConfig("media:m", hide)), QStringLiteral("unavailable"));
  const auto staged = engine->configProposals(space, "media:m");
  ASSERT_EQ(staged.size(), 3u);
  // Applied in order, the three patches set, remove and set hidden, so the shown result equals a
  // single hide.
  EXPECT_EQ(values("media:m"), hide);
  // Each failed upload stopped at the first proposal: the later ones were never sent.
  QStringList ids;
  for (const SyncRecord& proposal : staged) ids << proposal.id;
  // Each upload begins with the oldest proposal, whatever its own target, and stops when that one
  // fails. The first id is therefore sent three times.
  EXPECT_EQ(sentMutations("media:m"), QStringList({ids[0], ids[0], ids[0]}));
  // The stamped clock stays with the proposal for its resend.
  Json firstClock;
  // Takes the clock of the first PATCH only; once it is set, is_null() is false for the later
  // ones.
  for (const test::PlatformRequest& request : relay.platform.log())
    if (request.method == "PATCH" && firstClock.is_null()) firstClock = request.body["writeClock"];
  EXPECT_EQ(staged[0].data["body"]["write_clock"]["id"], firstClock["id"]);

  // One call empties the queue: the retry moves on to the next proposal after each success.
  test::run(engine->retryConfig("media:m"));
  EXPECT_EQ(sentMutations("media:m"),
            QStringList({ids[0], ids[0], ids[0], ids[0], ids[1], ids[2]}));
  // The route saw the three sends of the retry; the first carries the clock of its failed sends.
  EXPECT_EQ(relay.platform.configPatches(space, "media:m").at(0)["writeClock"], firstClock);
  EXPECT_EQ(proposals("media:m"), 0u);
  EXPECT_EQ(relay.platform.configDocument(space, "media:m")["values"], (Json{{"hidden", 1}}));
  EXPECT_EQ(values("media:m"), hide);
  // Each of the three accepted patches raised the version by one, which shows that they were not
  // merged into a single edit.
  EXPECT_EQ(engine->config("media:m")["version"], 3);
}

TEST_F(ConfigSyncFixture, ACycleUploadsPendingProposalsAndAFailureKeepsThemWithItsCode) {
  // Both edits are staged without starting an upload, so only the cycle can send them.
  engine->stageConfig("source:u1", OrderedJson{{"scan_enabled", false}});
  engine->stageConfig("media:m", OrderedJson{{"title", "T"}});
  relay.platform.fault("PATCH", "/v1/data/configs/source%3Au1",
                       test::PlatformFault::error(503, "unavailable"));
  // The future of the cycle finishes without throwing although an upload failed; the code is found
  // in syncError().
  test::run(awaitFuture(engine->synchronize()));
  EXPECT_EQ(engine->syncError(), QStringLiteral("unavailable"));
  EXPECT_EQ(proposals("source:u1"), 1u);
  // The fault was used up by the first cycle, so this one delivers what was left and clears the
  // error.
  test::run(awaitFuture(engine->synchronize()));
  EXPECT_EQ(engine->syncError(), std::nullopt);
  EXPECT_EQ(engine->pendingConfigUploads(), 0);
  // The shared rule keeps its snake_case name in the application and goes camelCase on the wire.
  EXPECT_EQ(relay.platform.configDocument(space, "source:u1")["values"],
            (Json{{"scanEnabled", false}}));
  // The cached answer is back under the snake_case name. Had the wire name been kept, the value
  // would appear as scanEnabled.
  EXPECT_EQ(values("source:u1"), (OrderedJson{{"scan_enabled", false}}));
  EXPECT_EQ(values("media:m"), (OrderedJson{{"title", "T"}}));
}

// ---- media overrides and scan allowances ---------------------------------------------------

struct ScanCase {
  const char* name;
  // Becomes the complete values object of the source's configuration for this case.
  Json values;
  const char* item;
  // Changes the outcome for paths above a root: a folder there must stay open to reach the root,
  // while a file there lies outside it.
  bool folder;
  bool allowed;
};

TEST_F(ConfigSyncFixture, ScanAllowsFollowsTheSharedRulesOfABoundSource) {
  SyncStore& store = engine->store();
  store.put(space, "source", "U", {{"source_uid", "U"}, {"protocol", "smb"}});
  // Ties the local source "s" to the shared source U, whose rules are in the document source:U.
  // With an empty root, item paths count from the top of the source.
  store.put(space, "source_binding", "s", {{"local_id", "s"}, {"source_uid", "U"}, {"root", ""}});
  // An empty entry covers the whole source: as an exclusion it refuses everything, as a root it
  // allows everything. With the root Movies/2024, the folder Movies is allowed because it leads
  // there, but the file Movies/a.mkv is not.
  const ScanCase cases[] = {
      {"empty exclusion refuses", {{"scan_exclusions", {""}}}, "Movies/a.mkv", false, false},
      {"empty exclusion refuses folders", {{"scan_exclusions", {""}}}, "Movies", true, false},
      {"empty root allows", {{"scan_roots", {""}}}, "TV/b.mkv", false, true},
      {"folder leads to root", {{"scan_roots", {"Movies/2024"}}}, "Movies", true, true},
      {"file beside root", {{"scan_roots", {"Movies/2024"}}}, "Movies/a.mkv", false, false},
      {"file in root", {{"scan_roots", {"Movies/2024"}}}, "Movies/2024/b.mkv", false, true},
      {"leading slash", {{"scan_roots", {"Movies/2024"}}}, "/Movies/2024/b.mkv", false, true},
      {"scanning off", {{"scan_enabled", false}}, "Movies", true, false},
      {"no rules", Json::object(), "Movies/a.mkv", false, true},
  };
  for (const ScanCase& c : cases) {
    // The answer replaces the values as a whole, so no rule from the previous case lingers.
    engine->cacheConfig(space, "source:U", Json{{"version", 1}, {"values", c.values}});
    // Each case replaces the cached copy (same version).
    EXPECT_EQ(engine->scanAllows("s", c.item, c.folder), c.allowed) << c.name;
  }
  // An unbound source, or no account, is never restricted.
  EXPECT_TRUE(engine->scanAllows("other", "x.mkv", false));
}

TEST_F(ConfigSyncFixture, AnItemOutsideTheSharedRootIsRefusedWithoutFailingTheScan) {
  SyncStore& store = engine->store();
  store.put(space, "source", "U", {{"source_uid", "U"}, {"protocol", "smb"}});
  store.put(space, "source_binding", "s",
            {{"local_id", "s"}, {"source_uid", "U"}, {"root", "\\Share\\Movies"}});
  // canonicalItem throws for an item outside the root, but scanAllows has to answer false so that
  // a scan can go on.
  EXPECT_FALSE(engine->scanAllows("s", "\\Other\\a.mkv", false));
  // This folder lies above the root and leads to it, so it is allowed although it is not inside.
  EXPECT_TRUE(engine->scanAllows("s", "\\Share", true));
  EXPECT_TRUE(engine->scanAllows("s", "\\Share\\Movies\\a.mkv", false));
  const OrderedJson binding = store.get(space, "source_binding", "s").value();
  EXPECT_EQ(engine->canonicalItem(binding, "\\Share\\Movies\\a.mkv"), "a.mkv");
  // The root itself maps to the empty path.
  EXPECT_EQ(engine->canonicalItem(binding, "\\Share\\Movies"), "");
  // Moviesx begins with the same letters as the root's last folder but is a different one. The
  // root has to match whole path components, not just a text prefix.
  EXPECT_THROW(engine->canonicalItem(binding, "\\Share\\Moviesx\\a.mkv"), RelayStateError);
  // Without the path rules the backslashes are part of the names.
  EXPECT_EQ(engine->canonicalItem(OrderedJson{{"root", "a\\b"}}, "a\\b/c", false), "c");
  // With an empty root there is nothing to strip, and the leading slash stays too.
  EXPECT_EQ(engine->canonicalItem(OrderedJson{{"root", ""}}, "/a\\b", false), "/a\\b");
}

TEST_F(ConfigSyncFixture, AHideWrittenThroughAnotherConnectionShowsAtTheNextRead) {
  SyncStore& store = engine->store();
  store.put(space, "resource_binding", "9",
            {{"local_id", "9"}, {"media_id", "m1"}, {"media_uid", "A"}});
  store.put(space, "resource_binding", "10",
            {{"local_id", "10"}, {"media_id", "m1"}, {"media_uid", "B"}});
  store.put(space, "config", "media:A", {{"id", "media:A"}, {"values", {{"title", "Nine"}}}});
  store.put(space, "config", "media:B", {{"id", "media:B"}, {"values", {{"title", "Ten"}}}});
  // This first read happens before the other connection writes, so an answer remembered from here
  // would show up as a wrong result below.
  EXPECT_TRUE(engine->hiddenMedia().isEmpty());
  // Resource 10 is the later binding, whatever the text order of the ids says.
  EXPECT_EQ(engine->mediaOverrides("m1"), (OrderedJson{{"title", "Ten"}}));
  EXPECT_EQ(engine->mediaOverrides("unbound"), OrderedJson::object());

  // A second connection to the same database directory. Its writes bypass the engine's own store,
  // so the engine can notice them only by reading again.
  sql::Database other = ConfigurationDatabase::openAt(relay.dir.path());
  SyncStore window(other);
  window.put(space, "config", "media:B",
             {{"id", "media:B"}, {"values", {{"title", "Later"}, {"hidden", 1}}}});
  // The hide was stored under the media uid B, but the result names the media id m1 that the
  // binding connects to it.
  EXPECT_EQ(engine->hiddenMedia(), QSet<QString>{QStringLiteral("m1")});
  EXPECT_EQ(engine->mediaOverrides("m1"), (OrderedJson{{"title", "Later"}, {"hidden", 1}}));
}

}  // namespace
}  // namespace cdl
