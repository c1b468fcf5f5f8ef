/*
 * Exercises the metadata store against a real database: migration and repair, settings, the
 * merging of records into one projection, jobs, artwork, containers and maintenance. Fixtures and
 * expectations often go through the sqlite3 command line or plain SQL, so they do not depend on
 * the methods under test. The later tests share the Projection fixture, which holds one media "m"
 * and a clock that moves on with each stored record. Since operation ids and revisions guard most
 * writes, the tests pass a new id and the current revision unless a replay or a stale revision is
 * the point.
 */
#include "data/metadata/metadata_repository.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QRegularExpression>

#include "core/capabilities/plugin_exception.h"
#include "tests/support/metadata_fixture.h"

namespace cdl {
namespace {

using test::artwork;
using test::MetadataLibrary;
using test::record;
using test::ref;

// Sorted by type and name, so two dumps are equal whenever the definitions are, whatever order
// they were created in. Automatic indexes have no sql text and are left out.
QString schemaText(const QString& path) {
  return test::sqlite3CliQuery(path,
                               "SELECT group_concat(sql,char(10)) FROM (SELECT sql FROM "
                               "sqlite_master WHERE sql IS NOT NULL ORDER BY type,name)");
}

TEST(MetadataSchema, MigrateOnAFullDatabaseOnlySeedsNewMedia) {
  MetadataLibrary library;
  // Closed so that the rows can be written from outside; opening it again then runs the migration
  // on a database that is already filled.
  library.close();
  // The fixture is made outside the code under test: state, observation, history and queue rows
  // of one media, and a media added since without any metadata row.
  test::sqlite3Cli(library.path(),
                   "INSERT INTO media(id,title) VALUES ('old','Old'),('new','New');"
                   "INSERT INTO memberships(media_id,added_at) VALUES ('old',1),('new',2);"
                   "INSERT INTO metadata_state(media_id,revision,fallback_title,confirmed) "
                   "VALUES ('old',7,'Kept',1);"
                   "INSERT INTO metadata_history(operation_id,media_id,changed_at) "
                   "VALUES ('op','old',5);"
                   "INSERT INTO metadata_queue(media_id,state,attempts) VALUES "
                   "('old','completed',3);"
                   "DELETE FROM metadata_state WHERE media_id='new';");
  // Taken after the fixture and before reopening, so any table or index the migration touched
  // would show as a difference.
  const QString schemaBefore = schemaText(library.path());
  library.open();
  EXPECT_EQ(schemaText(library.path()), schemaBefore);
  // "new" gets the defaults, revision 0 and unconfirmed, with its title as fallback. "old" keeps
  // revision 7 and the title "Kept", though its media is called "Old"; a state written anew would
  // read old:0:Old:0.
  EXPECT_EQ(test::sqlite3CliQuery(library.path(),
                                  "SELECT media_id||':'||revision||':'||fallback_title||':'||"
                                  "confirmed FROM metadata_state ORDER BY media_id"),
            QStringLiteral("new:0:New:0\nold:7:Kept:1"));
  EXPECT_EQ(library.queueState("old"), "completed");
  EXPECT_EQ(library.db.queryInt("SELECT attempts FROM metadata_queue WHERE media_id='old'"), 3);
  EXPECT_EQ(library.db.queryInt("SELECT count(*) FROM metadata_history"), 1);
}

// The states are seeded a run of rows at a time: every media gets one across the runs' edges and
// rowid gaps, and the states already there keep their values.
TEST(MetadataSchema, RepairSeedsEveryMissingStateAcrossRunsOfRowsAndKeepsTheOthers) {
  MetadataLibrary library;
  auto& db = library.db;
  // 4500 media less the five deleted ones leave 4495. Four of them get a state beforehand, marked
  // by the title "Kept" and revision 7, so a state that was overwritten could be told from one
  // that was left alone.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4500) "
      "INSERT INTO media(id,title) SELECT printf('m%05d',i),'Title '||i FROM n;"
      "DELETE FROM metadata_state;"
      // Gaps in the rowids at and next to a run's edge, and at the start.
      "DELETE FROM media WHERE rowid IN (1,1999,2000,2001,4001);"
      "INSERT INTO metadata_state(media_id,fallback_title,revision) "
      "SELECT id,'Kept',7 FROM media WHERE rowid IN (2,1998,2002,4500);");
  // Runs are counted in rows, not rowids. The first takes 2 to 1998, which is 1997 rows, and then
  // 2002 to 2004; the second ends at rowid 4005; the third finds only 495 rows and is the
  // open-ended one. 2000+2000+495 makes the 4495 expected below.
  MetadataRepository(db).repairStates();
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM media"), 4495);
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM metadata_state"), 4495);
  // Equal totals alone would not show that each media has its own state, so this looks for a media
  // whose state is absent or carries a foreign title.
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM media m WHERE NOT EXISTS(SELECT 1 FROM "
                        "metadata_state s WHERE s.media_id=m.id AND s.fallback_title IN "
                        "(m.title,'Kept'))"),
            0);
  EXPECT_EQ(test::sqlite3CliQuery(library.path(),
                                  "SELECT group_concat(media_id||':'||revision) FROM (SELECT * "
                                  "FROM metadata_state WHERE fallback_title='Kept' ORDER BY "
                                  "media_id)"),
            QStringLiteral("m00002:7,m01998:7,m02002:7,m04500:7"));
}

// Three jobs cover the cases: j1 is at work under a lease that still runs, j2 is in a working
// stage without a running queue entry, and j3 waits for a selection. Only j2 may be cancelled at
// first; j1 follows once its lease is over.
TEST(MetadataSchema, RecoverSparesJobsOfLiveLeasesOnly) {
  MetadataLibrary library;
  library.close();
  // Leases are stored in milliseconds, so now + 600'000 lies ten minutes ahead, far longer than
  // the test takes.
  const auto now = QDateTime::currentMSecsSinceEpoch();
  test::sqlite3Cli(
      library.path(),
      QStringLiteral("INSERT INTO media(id,title) VALUES ('a','A'),('b','B');"
                     "INSERT INTO memberships(media_id,added_at) VALUES ('a',1),('b',1);"
                     "INSERT INTO metadata_queue(media_id,state,lease_owner,lease_until) VALUES "
                     "('a','running','other window',%1);"
                     "INSERT INTO metadata_jobs(id,media_id,stage,revision,input,updated_at) "
                     "VALUES ('j1','a','fetching',0,'{}',11),('j2','b','collecting',0,'{}',12),"
                     "('j3','b','awaitingSelection',0,'{}',13);")
          .arg(now + 600'000));
  // Nothing else happens between the fixture and the check, so the recovery has to take place in
  // this call.
  library.open(true);
  const char* stages =
      "SELECT group_concat(id||':'||stage||':'||coalesce(error_code,'-')||':'||"
      "updated_at,' ') FROM (SELECT * FROM metadata_jobs ORDER BY id)";
  // The last number is updated_at: it is still 12 for the cancelled job, as recovery does not
  // count as an update.
  EXPECT_EQ(test::sqlite3CliQuery(library.path(), stages),
            "j1:fetching:-:11 j2:cancelled:interrupted:12 j3:awaitingSelection:-:13");
  library.close();
  // Puts the end of the lease 1 ms before the time read at the start. The queue row still says
  // "running", which shows that the state alone does not protect a job.
  test::sqlite3Cli(library.path(),
                   QStringLiteral("UPDATE metadata_queue SET lease_until=%1").arg(now - 1));
  library.open(true);
  EXPECT_EQ(test::sqlite3CliQuery(library.path(), stages),
            "j1:cancelled:interrupted:11 j2:cancelled:interrupted:12 j3:awaitingSelection:-:13");
}

TEST(MetadataSettings, TmdbLanguageOfLocales) {
  // The pairs cover each branch: zh-Hans-HK and zh-Hant-CN have a script that contradicts the
  // region and wins over it, zh_MO uses an underscore, ZH-hant has unusual case, and zh-SG is a
  // region that does not select zh-TW. Languages other than Chinese and the empty tag end at
  // en-US.
  const std::pair<const char*, const char*> cases[] = {
      {"zh-HK", "zh-TW"}, {"zh-Hans-HK", "zh-CN"}, {"zh-Hant-CN", "zh-TW"}, {"zh", "zh-CN"},
      {"zh-TW", "zh-TW"}, {"zh_MO", "zh-TW"},      {"zh-SG", "zh-CN"},      {"en-GB", "en-US"},
      {"ja", "en-US"},    {"iw-IL", "en-US"},      {"ZH-hant", "zh-TW"},    {"", "en-US"},
  };
  for (const auto& [locale, expected] : cases) {
    EXPECT_EQ(MetadataRepository::tmdbLanguageFor(QString::fromLatin1(locale)),
              QString::fromLatin1(expected))
        << locale;
  }
  // The QLocale overload goes through bcp47Name(), so this also covers the tags that Qt itself
  // produces.
  EXPECT_EQ(MetadataRepository::tmdbLanguageFor(QLocale(QStringLiteral("zh_HK"))), "zh-TW");
  EXPECT_EQ(MetadataRepository::tmdbLanguageFor(QLocale(QStringLiteral("zh_CN"))), "zh-CN");
}

TEST(MetadataSettings, FollowingTheUiLanguageWritesOnlyChanges) {
  MetadataLibrary library;
  auto& store = *library.store;
  store.followUiLanguage(QStringLiteral("zh-HK"));
  EXPECT_EQ(store.setting(QStringLiteral("uiLanguage")), "zh-TW");
  EXPECT_EQ(store.language(), "zh-TW");
  EXPECT_EQ(library.changes, 1);
  // Another tag with the same reduced value: the count of changes stays at 1 because nothing is
  // written.
  store.followUiLanguage(QStringLiteral("zh-Hant-TW"));
  EXPECT_EQ(library.changes, 1);

  // Three blanks are stored, yet language() trims them away and asks the default locale, which is
  // switched twice below to show that it is read on each call.
  store.setSetting(QStringLiteral("uiLanguage"), QStringLiteral("   "));
  QLocale::setDefault(QLocale(QStringLiteral("zh_TW")));
  EXPECT_EQ(store.language(), "zh-TW");
  QLocale::setDefault(QLocale(QStringLiteral("en_US")));
  EXPECT_EQ(store.language(), "en-US");
  EXPECT_EQ(store.setting(QStringLiteral("missing"), QStringLiteral("fallback")), "fallback");

  // This repository shares the metadata database but was given no configuration, so even a plain
  // read has to throw.
  MetadataRepository bare(library.db);
  try {
    bare.setting(QStringLiteral("language"));
    FAIL() << "settings without a configuration database";
  } catch (const MetadataStateError& error) {
    EXPECT_EQ(error.message(), "metadata settings unavailable");
  }
}

// Shared ground for the tests below. The library has to be declared before the reference to its
// store, because members are initialised in the order of their declaration.
struct Projection : ::testing::Test {
  MetadataLibrary library;
  MetadataRepository& store = *library.store;
  int operation = 0;

  void SetUp() override { library.media(QStringLiteral("m"), QStringLiteral("movie.2001.mkv")); }

  // Stores a record for "m" as a new operation. The counter gives every call its own id, since a
  // repeated one would be taken for a replay, and the current revision is read each time so that
  // no call is stale. The clock then moves on by one second, which gives the next record a later
  // fetch time.
  bool put(const MetadataRecord& value, int authority, const QString& source, bool select = false) {
    const bool written =
        store.apply(QStringLiteral("m"), value, authority, store.revision(QStringLiteral("m")),
                    QStringLiteral("op-%1").arg(++operation), source, select);
    library.nowMs += 1000;
    return written;
  }
  OrderedJson fields() { return store.fields(QStringLiteral("m")); }
  // Names the source a merged field was credited to, for instance "tmdb" or "server:plex".
  std::string origin(const char* field) {
    return store.provenance(QStringLiteral("m"))[field]["source"].get<std::string>();
  }
};

// Both records carry the same reference, so they are compatible and authority alone decides
// between them: 300 for the server against 100 for TMDB. The server's genres are empty on purpose,
// to show that an empty value does not displace a filled one of lower authority.
TEST_F(Projection, FieldsMergeByAuthorityThenFetchTime) {
  const auto work = ref("tmdb", "42");
  auto server = record(work, {{"title", "Server title"},
                              {"overview", "From the server"},
                              {"genres", OrderedJson::array()},
                              {"ratings", {{"imdb", 7.1}}}});
  auto tmdb = record(work, {{"title", "TMDB title"},
                            {"overview", "From TMDB"},
                            {"genres", {"Drama"}},
                            {"ratings", {{"imdb", 6.0}, {"tmdb", 6.5}}}});
  ASSERT_TRUE(put(tmdb, 100, "tmdb", true));
  ASSERT_TRUE(put(server, 300, "server:plex"));
  EXPECT_EQ(fields()["title"], "Server title");
  EXPECT_EQ(fields()["overview"], "From the server");
  EXPECT_EQ(fields()["genres"], OrderedJson::array({"Drama"}));
  // Ratings merge key by key: imdb is in both records and takes the server's 7.1, while tmdb
  // exists only in the weaker record and is added. The whole field is credited to the stronger
  // source.
  EXPECT_EQ(fields()["ratings"].dump(), R"({"imdb":7.1,"tmdb":6.5})");
  EXPECT_EQ(origin("ratings"), "server:plex");
  EXPECT_EQ(origin("genres"), "tmdb");
  // The merged title is written back to the media row as well.
  EXPECT_EQ(library.db.queryText("SELECT title FROM media WHERE id='m'"), "Server title");

  // Equal authority: the later fetch wins; an empty overview hides nothing.
  ASSERT_TRUE(put(record(work, {{"title", "Newer"}, {"overview", ""}}), 300, "server:emby"));
  EXPECT_EQ(fields()["title"], "Newer");
  EXPECT_EQ(fields()["overview"], "From the server");
}

TEST_F(Projection, FallbackTitleAndOverridesAsLocks) {
  put(record(ref("tmdb", "1"), {{"overview", "text"}}), 100, "tmdb");
  EXPECT_EQ(fields()["title"], "movie.2001.mkv");
  EXPECT_EQ(origin("title"), "filename");

  // Values that must be refused, such as a blank title, a year given as text, a single string for
  // a list and a number for a text.
  const std::pair<const char*, OrderedJson> invalid[] = {
      {"title", "   "}, {"year", "2001"}, {"genres", "Drama"}, {"overview", 3}, {"rating", 1}};
  for (const auto& [field, value] : invalid) {
    try {
      // The revision is current, so a refusal can only be due to the value.
      store.overrideField(QStringLiteral("m"), QString::fromLatin1(field), value,
                          store.revision(QStringLiteral("m")));
      ADD_FAILURE() << field << " accepted";
    } catch (const PluginException& error) {
      EXPECT_EQ(error.errorCode(), ErrorCode::invalidInput);
      EXPECT_EQ(error.message(), "Invalid field value");
    }
  }
  store.overrideField(QStringLiteral("m"), QStringLiteral("year"), OrderedJson(2001),
                      store.revision(QStringLiteral("m")));
  store.overrideField(QStringLiteral("m"), QStringLiteral("title"), OrderedJson("Mine"),
                      store.revision(QStringLiteral("m")));
  EXPECT_EQ(fields()["year"], 2001);
  EXPECT_EQ(fields()["title"], "Mine");
  EXPECT_EQ(store.provenance(QStringLiteral("m"))["title"].dump(),
            R"({"source":"user","locked":true})");
  // The record is stored although the title is locked. That is why "Provider" appears as soon as
  // the override is removed, without another fetch.
  put(record(ref("tmdb", "1"), {{"title", "Provider"}}), 100, "tmdb");
  EXPECT_EQ(fields()["title"], "Mine");
  // Passing nullopt removes the override and with it the lock; the one on the year stays.
  store.overrideField(QStringLiteral("m"), QStringLiteral("title"), std::nullopt,
                      store.revision(QStringLiteral("m")));
  EXPECT_EQ(fields()["title"], "Provider");
  EXPECT_EQ(store.lockedFields(QStringLiteral("m")), QSet<QString>{"year"});
}

TEST_F(Projection, RevisionsAndOperationIds) {
  const auto value = record(ref("tmdb", "1"), {{"title", "A"}});
  // A new media stands at revision 0, and the first change that is written raises it to 1.
  ASSERT_TRUE(store.apply("m", value, 100, 0, "first", "tmdb"));
  const int64_t revision = store.revision("m");
  EXPECT_EQ(revision, 1);
  // Replayed operation: false even though the expected revision is stale.
  EXPECT_FALSE(store.apply("m", value, 100, 0, "first", "tmdb"));
  // Same record, new operation: nothing changes.
  EXPECT_FALSE(store.apply("m", value, 100, revision, "second", "tmdb"));
  EXPECT_EQ(store.revision("m"), revision);
  try {
    // A new operation id with a record that differs: neither the replay rule nor the check for
    // equal records applies, so the stale revision 0 against the current 1 has to be reported.
    store.apply("m", record(ref("tmdb", "1"), {{"title", "B"}}), 100, 0, "third", "tmdb");
    FAIL() << "stale revision accepted";
  } catch (const PluginException& error) {
    EXPECT_EQ(error.errorCode(), ErrorCode::conflict);
    EXPECT_EQ(error.message(), "The information changed. Reload and try again");
  }
  {
    // The message is worded in the language in force when the error is raised. The change of
    // language ends with this block, so later checks see English again.
    test::ScopedTextLanguage chinese(TextLanguage::TraditionalChinese);
    try {
      store.overrideField("m", "title", OrderedJson("x"), 0);
      FAIL();
    } catch (const PluginException& error) {
      EXPECT_EQ(error.message(), "資訊已變更，請重新載入後操作");
    }
  }
  // An unknown media is an error, not revision 0, which would be taken for a media without
  // changes.
  EXPECT_THROW(store.revision("nobody"), MetadataStateError);
}

TEST_F(Projection, IncompatibleRecordsAreIgnoredOrRefused) {
  // A sidecar of another work, stored before the association: ignored while it stands.
  ASSERT_TRUE(put(record(ref("nfo", "x"), {{"title", "Other work"}}), 200, "nfo:src:1"));
  EXPECT_EQ(fields()["title"], "Other work");
  // Selecting tmdb 1 makes it the association. The sidecar's authority of 200 is higher than 100,
  // but its reference does not fit the chosen work, so it no longer takes part in the merge.
  put(record(ref("tmdb", "1"), {{"title", "Chosen"}}), 100, "tmdb", true);
  EXPECT_EQ(fields()["title"], "Chosen");
  EXPECT_THROW(put(record(ref("nfo", "x"), {{"title", "Again"}}), 200, "nfo:src:1"),
               PluginException);

  // Here apply runs inside a transaction that the caller opened, and the caller also rolls it
  // back. The selection of tmdb 9 is refused, and the association must still be tmdb 1 afterwards.
  library.db.exec("BEGIN IMMEDIATE");
  EXPECT_THROW(store.apply("m", record(ref("tmdb", "9"), {}), 100, store.revision("m"), "sel",
                           "tmdb", true, ref("tmdb", "7")),
               PluginException);
  library.db.rollbackQuietly();
  EXPECT_EQ(store.association("m")->id, "1");
}

TEST_F(Projection, RefreshWithoutArtworkKeepsTheStoredArtwork) {
  const auto work = ref("tmdb", "1");
  put(record(work, {{"title", "A"}}, {artwork("p1", "poster")}), 100, "tmdb", true);
  // Same source and same work, so this replaces the first observation and does not add a second.
  // The record brings no artwork, and the stored poster is carried over; otherwise a refresh would
  // take the selected poster away.
  put(record(work, {{"title", "A2"}}), 100, "tmdb");
  ASSERT_EQ(store.observations("m").size(), 1);
  EXPECT_EQ(store.observations("m").first().artwork.size(), 1);
  EXPECT_EQ(store.selectedArtwork("m")->id, "p1");
}

TEST_F(Projection, ResetKeepsLocksAndRequeues) {
  const auto work = ref("tmdb", "1");
  // Leaves one selection of each kind: the poster is locked by the explicit choice below, while
  // the backdrop stays automatic.
  put(record(work, {{"title", "A"}}, {artwork("p", "poster"), artwork("b", "backdrop")}), 100,
      "tmdb", true);
  store.selectArtwork("m", artwork("p", "poster"), store.revision("m"));
  store.overrideField("m", "overview", OrderedJson("mine"), store.revision("m"));
  // Values far from the starting ones, so that the effect of the reset on the queue can be seen.
  library.db.exec("UPDATE metadata_queue SET state='completed',phase=2,attempts=4");
  ASSERT_TRUE(store.reset("m", store.revision("m"), "reset-1"));
  EXPECT_FALSE(store.association("m"));
  EXPECT_TRUE(store.artworkLocked("m"));
  // The automatic backdrop goes with the association, whereas the locked poster and the overridden
  // overview outlast the reset. The title has no lock and returns to the file name.
  EXPECT_FALSE(store.selectedArtwork("m", "backdrop"));
  EXPECT_EQ(fields()["overview"], "mine");
  EXPECT_EQ(fields()["title"], "movie.2001.mkv");
  auto item = library.queue->item("m");
  EXPECT_EQ(item->state, "queued");
  EXPECT_EQ(item->phase, 0);
  EXPECT_EQ(item->attempts, 0);
  // A replayed reset is a no-op, whatever revision it carries.
  const int64_t revision = store.revision("m");
  EXPECT_FALSE(store.reset("m", 0, "reset-1"));
  EXPECT_EQ(store.revision("m"), revision);
}

TEST_F(Projection, JobsAndTheirIds) {
  const QString first = store.createJob("m", {{"automaticMatchRule", "r"}});
  const QString second = store.createJob("m", {{"automaticMatchRule", "r"}});
  // Same microsecond on the injected clock, still two rows.
  EXPECT_NE(first, second);
  // The id consists of the time in microseconds, eight hexadecimal digits and the media id. The
  // middle part keeps the two ids apart, as the clock has not moved between the calls.
  EXPECT_TRUE(QRegularExpression("^1700000000000000-[0-9a-f]{8}-m$").match(first).hasMatch())
      << first.toStdString();
  EXPECT_EQ(store.job(first).stage, "queued");
  // Moves the clock so that the change of stage gets a later time than both creations. latestJob
  // then returns the first job although the second was created after it, so the time of the update
  // is what counts.
  library.nowMs += 5;
  store.stage(first, "awaitingSelection", QList<MetadataRecord>{record(ref("tmdb", "2"), {})},
              QStringLiteral("noResults"));
  const auto job = store.job(first);
  EXPECT_EQ(job.candidates.size(), 1u);
  EXPECT_EQ(job.errorCode, "noResults");
  EXPECT_EQ(store.latestJob("m")->id, first);
  EXPECT_THROW(store.job("missing"), MetadataStateError);
  // The same row without its candidates.
  const auto head = store.jobWithoutCandidates(first);
  EXPECT_EQ(
      std::tie(head.id, head.mediaId, head.stage, head.revision, head.errorCode, head.updatedAt),
      std::tie(job.id, job.mediaId, job.stage, job.revision, job.errorCode, job.updatedAt));
  EXPECT_EQ(head.input, job.input);
  EXPECT_TRUE(head.candidates.is_array() && head.candidates.empty());
  EXPECT_THROW(store.jobWithoutCandidates("missing"), MetadataStateError);
}

struct Artwork : Projection {};

TEST_F(Artwork, NfoPosterWinsAndALockedChoiceStays) {
  const auto work = ref("tmdb", "1");
  put(record(work, {{"title", "A"}}, {artwork("tmdb-p", "poster"), artwork("tmdb-b", "backdrop")}),
      100, "tmdb", true);
  auto nfo = record(ref("nfo", "n"), {{"title", "A"}}, {artwork("nfo-p", "poster")});
  // The sidecar has a reference of its own. Naming tmdb 1 among its external ids makes it
  // compatible with the association; with authority 200 it comes ahead of the TMDB record, and so
  // does its poster.
  nfo.externalIds = {work};
  put(nfo, 200, "nfo:src:1");
  EXPECT_EQ(store.selectedArtwork("m")->id, "nfo-p");
  EXPECT_EQ(store.displayArtwork("m")->id, "nfo-p");

  store.selectArtwork("m", artwork("tmdb-p", "poster"), store.revision("m"));
  // Runs the automatic selection again. Without the lock it would return to nfo-p.
  store.rebuild("m");
  EXPECT_EQ(store.selectedArtwork("m")->id, "tmdb-p");
  // Counts locked rows only, so the automatic backdrop is not included.
  EXPECT_EQ(store.retainedArtwork().size(), 1);
  try {
    // No observation of this media offers such an id, so the choice is refused and the backdrop
    // row stays as it was.
    store.selectArtwork("m", artwork("elsewhere", "backdrop"), store.revision("m"));
    FAIL();
  } catch (const PluginException& error) {
    EXPECT_EQ(error.message(), "The poster does not belong to this work");
  }
  // A new association without backdrops drops the automatic backdrop only.
  put(record(ref("tmdb", "2"), {{"title", "B"}}), 100, "tmdb", true);
  EXPECT_FALSE(store.selectedArtwork("m", "backdrop"));
  EXPECT_EQ(store.selectedArtwork("m")->id, "tmdb-p");
  store.reset("m", store.revision("m"), "r");
  EXPECT_EQ(store.selectedArtwork("m")->id, "tmdb-p");
}

TEST_F(Artwork, SharedArtworkNeedsASafeTmdbPath) {
  put(record(ref("tmdb", "1"), {}, {artwork("p", "poster")}), 100, "tmdb", true);
  OrderedJson shared = OrderedJson::object();
  // The function returns the current value of the local object, so each change to it below takes
  // effect at the next read without binding again.
  store.bindSharedOverrides([&shared](const QString&) { return shared; });
  shared["poster"] = {{"provider", "tmdb"}, {"key", "/abc.jpg"}};
  EXPECT_EQ(store.selectedArtwork("m")->remote->toString(),
            "https://image.tmdb.org/t/p/original/abc.jpg");
  // Each key breaks one rule: a step upwards in the path, no leading slash, a space. All three
  // fall back to the stored poster "p" and raise no error.
  for (const char* key : {"/../etc/passwd", "abc.jpg", "/a b.jpg"}) {
    shared["poster"]["key"] = key;
    EXPECT_EQ(store.selectedArtwork("m")->id, "p") << key;
  }
  // Shared values also reach the merged fields: a text replaces the title, and an explicit null
  // leaves the year null.
  shared = {{"title", "Shared"}, {"year", nullptr}};
  EXPECT_EQ(fields()["title"], "Shared");
  EXPECT_TRUE(fields()["year"].is_null());
}

TEST_F(Artwork, HierarchyContainersAndConflicts) {
  library.media("e", "S01E01.mkv");
  auto series = record(ref("tmdb", "100", MediaKind::series), {{"title", "Show"}});
  auto season = record(ref("tmdb", "100:1", MediaKind::season), {{"title", "Season 1"}});
  // Listed from the top down: the series becomes the parent of the season, and the season the
  // parent of "e".
  const QList<MetadataAncestor> ancestors{{series, "tmdb:show"}, {season, "tmdb:show:1"}};
  store.attachHierarchy("e", ancestors, "h1");
  const QString seriesId = MetadataRepository::containerId("tmdb:show");
  const QString seasonId = MetadataRepository::containerId("tmdb:show:1");
  EXPECT_TRUE(seriesId.startsWith("metadata:"));
  // Nine characters for "metadata:" and 64 for the rest, whatever the length of the scope.
  EXPECT_EQ(seriesId.size(), 9 + 64);
  const char* relations =
      "SELECT group_concat(parent_id||'>'||child_id,' ') FROM "
      "(SELECT * FROM metadata_relations ORDER BY child_id)";
  const QString linked = *library.db.queryText(relations);
  EXPECT_TRUE(linked.contains(seriesId + ">" + seasonId));
  EXPECT_TRUE(linked.contains(seasonId + ">e"));
  EXPECT_EQ(library.queueState(seriesId), "queued");
  const QString projection =
      *library.db.queryText("SELECT group_concat(fields,'|') FROM metadata_projection");
  const int64_t revision = store.revision(seriesId);

  // A new operation id, so this is no replay. The same ancestors have to lead to the same
  // containers, relations, projections and revisions; otherwise each episode of a show would count
  // as a change to it.
  store.attachHierarchy("e", ancestors, "h2");
  EXPECT_EQ(*library.db.queryText(relations), linked);
  EXPECT_EQ(*library.db.queryText("SELECT group_concat(fields,'|') FROM metadata_projection"),
            projection);
  EXPECT_EQ(store.revision(seriesId), revision);
  EXPECT_EQ(library.db.queryInt("SELECT count(*) FROM metadata_containers"), 2);

  // Unconfirmed: the container moves to the new identity; confirmed: a conflict.
  auto other = record(ref("tmdb", "200", MediaKind::series), {{"title", "Other"}});
  // The same scope with another identity: the container keeps its id, and only its association
  // changes from 100 to 200.
  store.attachHierarchy("e", {{other, "tmdb:show"}}, "h3");
  EXPECT_EQ(store.association(seriesId)->id, "200");
  library.db.execute("UPDATE metadata_state SET confirmed=1 WHERE media_id=?", seriesId);
  try {
    store.attachHierarchy("e", {{series, "tmdb:show"}}, "h4");
    FAIL();
  } catch (const PluginException& error) {
    EXPECT_EQ(error.errorCode(), ErrorCode::identityConflict);
    EXPECT_EQ(error.message(), "The series or season identity conflicts");
  }

  // The id follows from the scope alone, so a container can be ignored before it exists. Attaching
  // it then gives it neither a membership nor a queue entry.
  const QString ignored = MetadataRepository::containerId("nfo:ignored");
  library.db.execute("INSERT INTO ignored(media_id) VALUES (?)", ignored);
  store.attachHierarchy("e", {{record(ref("nfo", "s", MediaKind::series), {}), "nfo:ignored"}},
                        "h5");
  EXPECT_FALSE(library.db.queryInt("SELECT 1 FROM memberships WHERE media_id=?", ignored));
  EXPECT_EQ(library.queueState(ignored), "none");
}

TEST_F(Artwork, ClearingKeepsMediaServerRows) {
  const auto server = ref("server:plex", "7");
  put(record(server, {{"title", "S"}}, {artwork("server:plex:p", "poster")}), 300, "server:plex",
      true);
  // The record refers to the server's work but is stored under the source "tmdb". Clearing goes by
  // the source key, so this row is removed while the one from server:plex stays.
  put(record(server, {{"overview", "o"}}), 100, "tmdb");
  library.media("e");
  store.attachHierarchy("e", {{record(ref("tmdb", "9", MediaKind::series), {}), "tmdb:s"}}, "h");
  store.createJob("m", {});
  EXPECT_GT(store.scrapedStats().first, 0);
  EXPECT_EQ(store.scrapedStats().second, 2);  // the media and the series container
  store.clearScrapedRows();
  EXPECT_EQ(store.scrapedStats(), std::make_pair(int64_t{0}, int64_t{0}));
  // The association and the poster id both start with "server:", so neither is reset.
  EXPECT_EQ(store.association("m")->provider, "server:plex");
  EXPECT_EQ(store.selectedArtwork("m")->id, "server:plex:p");
  EXPECT_EQ(library.db.queryInt("SELECT count(*) FROM metadata_observations"), 1);
  // The series container has no file of its own and is removed together with its media row, while
  // "m" and "e" remain.
  EXPECT_FALSE(library.db.queryInt("SELECT 1 FROM media WHERE id LIKE 'metadata:%'"));
  EXPECT_EQ(library.db.queryInt("SELECT count(*) FROM metadata_queue WHERE state<>'queued' OR "
                                "input_key<>''"),
            0);
}

TEST_F(Artwork, BatchRebuildWalksInFiveHundreds) {
  // 1199 media and the fixture's "m" make 1200. OR IGNORE allows for media that already have a
  // state.
  library.db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1199) "
      "INSERT INTO media(id,title) SELECT printf('x%04d',i),'t' FROM n;"
      "INSERT OR IGNORE INTO metadata_state(media_id,fallback_title) SELECT id,title FROM media");
  ASSERT_EQ(library.db.queryInt("SELECT count(*) FROM metadata_state"), 1200);
  library.changes = 0;
  std::vector<QString> cursors;
  std::optional<QString> cursor = QString();
  while (cursor) {
    cursor = store.rebuildBatch(*cursor);
    cursors.push_back(cursor.value_or("none"));
  }
  // "m" sorts before every "x", so the first 500 ids end at x0499 and the next 500 at x0999. The
  // remaining 200 do not fill a batch, which ends the walk.
  EXPECT_EQ(cursors, (std::vector<QString>{"x0499", "x0999", "none"}));
  // No notice was sent during three batches, and the quiet flag is back at its earlier value.
  EXPECT_EQ(library.changes, 0);
  EXPECT_FALSE(store.quiet());
  EXPECT_EQ(library.db.queryInt("SELECT count(*) FROM metadata_projection"), 1200);
}

}  // namespace
}  // namespace cdl
