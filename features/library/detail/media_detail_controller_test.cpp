/*
 * Drives the detail controller against a real library service, so that staleness checks, reloads
 * and getters are tested together with the SQL rows behind them. Test data goes in through the
 * helper class below, whose writes pass through the service's writer. The controller reads that
 * data asynchronously, so a test first waits for the load to land or runs refresh() to its end,
 * and only then looks at the synchronous getters. The read counters tell a check that found
 * nothing from a reload. The library is declared before the controller in these tests because the
 * controller needs its service for its whole life.
 */
#include "features/library/detail/media_detail_controller.h"

#include <gtest/gtest.h>

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDir>
#include <QPromise>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include "data/library/library_service.h"
#include "data/storage/sqlite_database.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

using test::run;
using test::waitUntil;

// A library made by the real library service in a temporary folder; the rows are written
// through its writer, so its triggers and change events run as in the program.
class DetailLibrary {
 public:
  // The service is opened first because the insert below needs the file_sources table, which
  // nothing in this class creates. The source goes in through a second connection, not through the
  // service's writer.
  DetailLibrary() {
    LibraryService::OpenOptions options;
    options.directory = dir.path();
    options.watchExternalChanges = false;
    options.recoverInterrupted = false;
    service = run(LibraryService::open(options));
    auto configuration =
        sql::Database::open(QDir(dir.path()).filePath(QStringLiteral("configuration.sqlite3")));
    // The source 'fs' on connection 'conn' is what file() refers to in its rows. It starts
    // enabled; switching it off later makes the files written by file() unplayable.
    configuration.execute(
        "INSERT INTO file_sources(id,source_id,root,name,enabled,created) VALUES "
        "('fs','conn',NULL,'fs',1,1)");
  }

  // Runs one statement in a write scope of the service. Text and arguments are captured by value,
  // so the closure doesn't depend on this call's locals wherever the writer runs it.
  void exec(const QString& statement, QVariantList args = {}) {
    const std::string text = statement.toStdString();
    run(service->write([text, args](LibraryWriteScope& scope) {
      auto prepared = scope.database().prepare(text);
      // Arguments are counted from 0 and SQL parameters from 1, hence i + 1.
      for (int i = 0; i < args.size(); ++i) {
        const QVariant& value = args[i];
        // Only int and 64-bit values are bound as numbers; anything else becomes text. A bool
        // would arrive as "true" or "false", which is why progress() passes 1 or 0 for its
        // completed flag.
        if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int)
          prepared.bind(i + 1, static_cast<long long>(value.toLongLong()));
        else
          prepared.bind(i + 1, value.toString());
      }
      prepared.execute();
    }));
  }

  // Makes a top-level library item: the media row plus its membership. With the default null
  // fields no projection row is written at all, which differs from passing an empty object.
  void media(const QString& id, const QString& title, const Json& fields = Json()) {
    exec(QStringLiteral("INSERT INTO media(id,title) VALUES (?,?)"), {id, title});
    exec(QStringLiteral("INSERT INTO memberships(media_id,added_at) VALUES (?,1)"), {id});
    if (!fields.is_null()) setFields(id, fields);
  }
  // Replaces the whole field map of a media; nothing is merged. A field left out of the new map is
  // gone afterwards, so a call that gives only "kind" and "title" also takes the item out of its
  // collection.
  void setFields(const QString& id, const Json& fields) {
    exec(QStringLiteral("INSERT INTO metadata_projection(media_id,fields,provenance) VALUES "
                        "(?,?,'{}') ON CONFLICT(media_id) DO UPDATE SET fields=excluded.fields"),
         {id, QString::fromStdString(fields.dump())});
  }
  // Makes a media that hangs below a parent through a relation and has no membership of its own.
  // The id doubles as the media's own title, so that title stays the id whatever "title" the
  // fields carry.
  void child(const QString& parent, const QString& id, const Json& fields) {
    exec(QStringLiteral("INSERT INTO media(id,title) VALUES (?,?)"), {id, id});
    setFields(id, fields);
    exec(QStringLiteral("INSERT INTO metadata_relations(parent_id,child_id) VALUES (?,?)"),
         {parent, id});
  }
  // Writes the three rows of one available file: the resource, its locator on 'conn' and the
  // evidence that 'fs' has seen it. For "s1e1-v1" the path is "/s1e1-v1.mkv". The size matters
  // where a media has several files, since versions are listed largest first.
  void file(const QString& resource, const QString& mediaId, qint64 size = 100) {
    const QString item = QStringLiteral("/") + resource + QStringLiteral(".mkv");
    exec(QStringLiteral("INSERT INTO resources(id,media_id,source,item,name,size) VALUES "
                        "(?,?,'conn',?,?,?)"),
         {resource, mediaId, item, resource + QStringLiteral(".mkv"), size});
    exec(QStringLiteral("INSERT INTO resource_locators(source,item,resource_id) VALUES "
                        "('conn',?,?)"),
         {item, resource});
    exec(QStringLiteral("INSERT INTO evidence(file_source_id,resource_id,seen,available) "
                        "VALUES ('fs',?,'batch',1)"),
         {resource});
  }
  // The duration is fixed at 1000, so position 500 is half way. updatedAt decides which version of
  // a media has the latest progress. Replacing lets a test move the same file on from begun to
  // completed.
  void progress(const QString& resource, qint64 position, qint64 updatedAt, bool completed) {
    // Progress is stored per account, so the rows must carry the owner the repository itself
    // names, or they would belong to somebody else's progress.
    const QString owner = service->repository().progressOwner();
    exec(QStringLiteral("INSERT OR REPLACE INTO account_progress(account_id,resource_id,session,"
                        "position,duration,updated_at,completed) VALUES (?,?,'s',?,1000,?,?)"),
         {owner, resource, position, updatedAt, completed ? 1 : 0});
  }

  // Declared before the service on purpose: members are destroyed in reverse order, so the service
  // goes before its folder is removed.
  QTemporaryDir dir = test::makeTempDir();
  std::unique_ptr<LibraryService> service;
};

// The kind is null and the title empty by default, so what a test sees of them has to come from
// the library and not from the row the page was opened with.
Json detailRow(const QString& id, const QString& title = QString()) {
  return Json{{"id", id.toStdString()}, {"title", title.toStdString()}, {"kind", nullptr}};
}

// Waits with a non-fatal check, because the fatal gtest macros can't be used in a function that
// returns a value. After a timeout the controller is still returned, not loaded.
std::unique_ptr<MediaDetailController> loadedController(DetailLibrary& library, const QString& id) {
  auto controller = std::make_unique<MediaDetailController>(detailRow(id), *library.service);
  EXPECT_TRUE(waitUntil([&] { return controller->loaded(); }));
  return controller;
}

// A series with two seasons of three episodes each, one file per episode.
void detailSeries(DetailLibrary& library) {
  library.media(QStringLiteral("show"), QStringLiteral("Show"),
                Json{{"title", "The Show"}, {"kind", "series"}});
  for (int season = 1; season <= 2; ++season) {
    const QString seasonId = QStringLiteral("s%1").arg(season);
    library.child(QStringLiteral("show"), seasonId, Json{{"kind", "season"}, {"season", season}});
    // Inserted from 3 down to 1, so insertion order is the reverse of episode order and a getter
    // that forgot to sort would give s1e3 first.
    for (int episode = 3; episode >= 1; --episode) {
      const QString episodeId = QStringLiteral("s%1e%2").arg(season).arg(episode);
      library.child(seasonId, episodeId,
                    Json{{"kind", "episode"}, {"season", season}, {"episode", episode}});
      library.file(episodeId + QStringLiteral("-v1"), episodeId);
    }
  }
}

TEST(MediaDetailControllerTest, NextEpisodeFollowsProgressAcrossSeasons) {
  DetailLibrary library;
  detailSeries(library);
  library.progress(QStringLiteral("s1e3-v1"), 500, 10, false);  // half watched
  auto controller = loadedController(library, QStringLiteral("show"));

  EXPECT_TRUE(controller->series());
  EXPECT_EQ(controller->title(), QStringLiteral("The Show"));
  const auto seasons = controller->seasons();
  ASSERT_EQ(seasons.size(), 2);
  EXPECT_EQ(seasons[0].id, QStringLiteral("s1"));
  const auto episodes = controller->episodesOf(seasons[0]);
  ASSERT_EQ(episodes.size(), 3);
  EXPECT_EQ(episodes[0].id, QStringLiteral("s1e1"));
  // s2e3 is a grandchild of the show, so this holds only if the load also reads the fields of the
  // seasons' episodes. An unknown id gives an empty map, not an error.
  EXPECT_EQ(controller->fieldsOf(QStringLiteral("s2e3")).value("episode", 0), 3);
  EXPECT_TRUE(controller->fieldsOf(QStringLiteral("unknown")).empty());
  EXPECT_EQ(controller->playableEpisodes().size(), 2);
  // Episode 3 half watched and episode 1 not begun: episode 3.
  EXPECT_EQ(controller->nextEpisode(), QStringLiteral("s1e3"));
  EXPECT_TRUE(controller->playable());
  // For a series the debug tools follow the next episode, so the answer changes with progress and
  // isn't the show's own id.
  EXPECT_EQ(controller->snapshotMedia(), QStringLiteral("s1e3"));
  EXPECT_TRUE(controller->debuggable());
  EXPECT_FALSE(controller->usesFileDetails());

  // Every episode completed: the first again, and the series counts as watched.
  for (int season = 1; season <= 2; ++season) {
    for (int episode = 1; episode <= 3; ++episode)
      library.progress(QStringLiteral("s%1e%2-v1").arg(season).arg(episode), 1000, 20, true);
  }
  // No refresh() is called: the progress writes pass through the service, and the wait relies on
  // its change events to start the check. All six files must be completed before this turns true.
  ASSERT_TRUE(waitUntil([&] { return controller->watched(); }));
  EXPECT_EQ(controller->nextEpisode(), QStringLiteral("s1e1"));
  // A lower bound only, since the six writes may be picked up by one check or by several.
  EXPECT_GE(controller->readCounts().progressLoads, 1);
}

TEST(MediaDetailControllerTest, AnEpisodeFinishedThroughItsSecondVersionCountsAsWatched) {
  DetailLibrary library;
  detailSeries(library);
  // Episode 1 has a larger second file (listed first) and a smaller one (listed second): it was
  // begun in one and finished later in the other.
  library.file(QStringLiteral("s1e1-v2"), QStringLiteral("s1e1"), 50);
  // Version 1 stands at 300 of 1000, updated at 10; version 2 is completed, updated at 20. The
  // later one wins, so the episode counts as finished and Play moves on to s1e2. Judged by the
  // larger file alone, episode 1 would still be begun and would be offered again.
  library.progress(QStringLiteral("s1e1-v1"), 300, 10, false);
  library.progress(QStringLiteral("s1e1-v2"), 1000, 20, true);
  auto controller = loadedController(library, QStringLiteral("show"));

  const auto versions = controller->versions(QStringLiteral("s1e1"));
  ASSERT_EQ(versions.size(), 2);
  EXPECT_EQ(versions[0].id, QStringLiteral("s1e1-v1"));
  const auto latest = controller->latestProgress(QStringLiteral("s1e1"));
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->completed);
  EXPECT_EQ(controller->nextEpisode(), QStringLiteral("s1e2"));
}

TEST(MediaDetailControllerTest, ASeasonlessSeriesPlaysItsDirectEpisodes) {
  DetailLibrary library;
  library.media(QStringLiteral("flat"), QStringLiteral("Flat"), Json{{"kind", "series"}});
  for (int episode = 1; episode <= 3; ++episode) {
    const QString id = QStringLiteral("e%1").arg(episode);
    library.child(QStringLiteral("flat"), id, Json{{"kind", "episode"}, {"episode", episode}});
    if (episode != 1) library.file(id + QStringLiteral("-v1"), id);  // episode 1 has no file
  }
  // Has no "kind", so it is neither season nor episode: it lands in extras() and stays out of the
  // playable group although it has a file.
  library.child(QStringLiteral("flat"), QStringLiteral("extra"), Json{{"title", "Bloopers"}});
  library.file(QStringLiteral("extra-v1"), QStringLiteral("extra"));
  auto controller = loadedController(library, QStringLiteral("flat"));

  EXPECT_TRUE(controller->seasons().isEmpty());
  const auto groups = controller->playableEpisodes();
  ASSERT_EQ(groups.size(), 1);
  EXPECT_FALSE(groups[0].season);
  ASSERT_EQ(groups[0].episodes.size(), 2);
  EXPECT_EQ(groups[0].episodes[0].id, QStringLiteral("e2"));
  EXPECT_EQ(controller->nextEpisode(), QStringLiteral("e2"));
  const auto extras = controller->extras();
  ASSERT_EQ(extras.size(), 1);
  EXPECT_EQ(extras[0].id, QStringLiteral("extra"));
  // Answered without waiting, which shows that the first load already covers the versions of
  // direct children.
  EXPECT_EQ(controller->versions(QStringLiteral("extra")).size(), 1);
}

TEST(MediaDetailControllerTest, AMissingKindWithChildrenIsASeriesAndAMovieNeverIs) {
  DetailLibrary library;
  library.media(QStringLiteral("nokind"), QStringLiteral("No kind"), Json{{"title", "No kind"}});
  library.child(QStringLiteral("nokind"), QStringLiteral("nk1"),
                Json{{"kind", "episode"}, {"episode", 1}});
  library.file(QStringLiteral("nk1-v1"), QStringLiteral("nk1"));
  // The film has a child on purpose: without a kind that alone would make it a series, but "movie"
  // rules it out, and Play and the debug tools stay with the film's own file.
  library.media(QStringLiteral("film"), QStringLiteral("Film"), Json{{"kind", "movie"}});
  library.child(QStringLiteral("film"), QStringLiteral("f1"),
                Json{{"kind", "episode"}, {"episode", 1}});
  library.file(QStringLiteral("film-v1"), QStringLiteral("film"));
  library.media(QStringLiteral("plain"), QStringLiteral("plain.mkv"));
  library.file(QStringLiteral("plain-v1"), QStringLiteral("plain"));

  auto noKind = loadedController(library, QStringLiteral("nokind"));
  EXPECT_TRUE(noKind->series());
  EXPECT_EQ(noKind->nextEpisode(), QStringLiteral("nk1"));
  auto film = loadedController(library, QStringLiteral("film"));
  EXPECT_FALSE(film->series());
  EXPECT_TRUE(film->playable());
  EXPECT_EQ(film->snapshotMedia(), QStringLiteral("film"));
  auto plain = loadedController(library, QStringLiteral("plain"));
  EXPECT_FALSE(plain->series());
  EXPECT_TRUE(plain->usesFileDetails());
  // Without projected fields the title falls back to the item's own, here the one stored in the
  // media row, since the opening row carried an empty title.
  EXPECT_EQ(plain->title(), QStringLiteral("plain.mkv"));
}

TEST(MediaDetailControllerTest, CollectionMembersAndVersionsOfOtherItemsLoadWhenAskedFor) {
  DetailLibrary library;
  library.media(QStringLiteral("f1"), QStringLiteral("One"),
                Json{{"kind", "movie"}, {"year", 2001}, {"collection", {{"id", "c"}}}});
  library.media(QStringLiteral("f2"), QStringLiteral("Two"),
                Json{{"kind", "movie"}, {"year", 2003}, {"collection", {{"id", "c"}}}});
  library.file(QStringLiteral("f2-v1"), QStringLiteral("f2"));
  auto controller = loadedController(library, QStringLiteral("f1"));

  const auto members = controller->collection();
  ASSERT_EQ(members.size(), 2);
  EXPECT_EQ(members[1].id, QStringLiteral("f2"));
  EXPECT_EQ(controller->fieldsOf(QStringLiteral("f2")).value("year", 0), 2003);
  // f1 has no file of its own; the file of the other collection member doesn't make it playable.
  EXPECT_FALSE(controller->playable());
  // This call does more than look: asking for an id the load didn't cover is what starts its
  // loading, and the wait below polls until the answer arrives.
  EXPECT_TRUE(controller->versions(QStringLiteral("f2")).isEmpty());  // not read yet
  ASSERT_TRUE(waitUntil([&] { return !controller->versions(QStringLiteral("f2")).isEmpty(); }));

  // A full reload keeps what was asked for.
  library.setFields(QStringLiteral("f1"), Json{{"kind", "movie"}, {"title", "Renamed"}});
  ASSERT_TRUE(waitUntil([&] { return controller->title() == QStringLiteral("Renamed"); }));
  EXPECT_EQ(controller->versions(QStringLiteral("f2")).size(), 1);
  // The new field map has no "collection", so f1 no longer belongs to one.
  EXPECT_TRUE(controller->collection().isEmpty());
}

TEST(MediaDetailControllerTest, OnlyAChangeOfAWatchedMediaDropsTheCaches) {
  DetailLibrary library;
  detailSeries(library);
  library.media(QStringLiteral("other"), QStringLiteral("Other"), Json{{"kind", "movie"}});
  // Both files: the reads go to the query thread.
  ASSERT_TRUE(library.service->repository().backgroundQueries());
  auto controller = loadedController(library, QStringLiteral("show"));
  ASSERT_EQ(controller->readCounts().loads, 1);
  controller->selectSeason(QStringLiteral("s2"));

  // An unrelated media changes: the check runs, nothing is read again.
  const int checks = controller->readCounts().checks;
  library.setFields(QStringLiteral("other"), Json{{"kind", "movie"}, {"title", "Renamed"}});
  // Waiting for a further check matters: without it the unchanged load count below would also hold
  // simply because nothing had run yet.
  ASSERT_TRUE(waitUntil([&] { return controller->readCounts().checks > checks; }));
  EXPECT_EQ(controller->readCounts().loads, 1);

  // A cached child changes: everything is read again, the selected season stays.
  library.setFields(QStringLiteral("s1e2"),
                    Json{{"kind", "episode"}, {"season", 1}, {"episode", 2}, {"title", "New"}});
  ASSERT_TRUE(waitUntil([&] { return controller->readCounts().loads == 2; }));
  const auto episodes = controller->episodesOf(controller->seasons()[0]);
  ASSERT_EQ(episodes.size(), 3);
  // setFields() changes only the projection, so the item's own title is still its id; "New" would
  // show up in the projected fields.
  EXPECT_EQ(episodes[1].title, QStringLiteral("s1e2"));
  EXPECT_EQ(controller->selectedSeason(controller->seasons())->id, QStringLiteral("s2"));

  // The selected season disappears: the first one stands in.
  controller->selectSeason(QStringLiteral("gone"));
  EXPECT_EQ(controller->selectedSeason(controller->seasons())->id, QStringLiteral("s1"));
}

TEST(MediaDetailControllerTest, SourceSettingsAndTheSyncSpaceDropTheCaches) {
  DetailLibrary library;
  detailSeries(library);
  int64_t spaceRevision = 7;
  MediaDetailController::Options options;
  // Captured by reference so that the test can move the counter under a living controller; the
  // variable is declared first and therefore outlives it.
  options.spaceMediaRevision = [&spaceRevision] { return spaceRevision; };
  MediaDetailController controller(detailRow(QStringLiteral("show")), *library.service, options);
  ASSERT_TRUE(waitUntil([&] { return controller.loaded(); }));
  ASSERT_EQ(controller.readCounts().loads, 1);
  // Nothing has moved since the first load, so the check runs and the load count stays at 1.
  run(controller.refresh());
  EXPECT_EQ(controller.readCounts().loads, 1);

  spaceRevision = 8;  // shared titles or posters changed in the space
  run(controller.refresh());
  EXPECT_EQ(controller.readCounts().loads, 2);

  // Another connection switches the only file source off: nothing is playable any more.
  auto configuration = sql::Database::open(
      QDir(library.dir.path()).filePath(QStringLiteral("configuration.sqlite3")));
  configuration.execute("UPDATE file_sources SET enabled=0 WHERE id='fs'");
  // A settings change made on another connection raises no library change event, so the refresh
  // has to be asked for. The file rows are all still there, but with their source off they no
  // longer count as versions.
  run(controller.refresh());
  EXPECT_EQ(controller.readCounts().loads, 3);
  EXPECT_FALSE(controller.playable());
  EXPECT_FALSE(controller.nextEpisode());
}

TEST(MediaDetailControllerTest, TwoPlaysStartOneRequestAndAFailureClearsBusy) {
  DetailLibrary library;
  library.media(QStringLiteral("film"), QStringLiteral("Film"), Json{{"kind", "movie"}});
  auto controller = loadedController(library, QStringLiteral("film"));
  QSignalSpy changes(controller.get(), &MediaDetailController::changed);

  int started = 0;
  QPromise<void> gate;
  gate.start();
  const QFuture<void> opened = gate.future();
  // Counts the start synchronously, then hands back a coroutine that waits on the gate. The future
  // is passed as a parameter, not captured, because the inner lambda is destroyed on return while
  // the coroutine keeps its own copy of the parameter.
  auto action = [&]() -> QCoro::Task<void> {
    ++started;
    return [](QFuture<void> until) -> QCoro::Task<void> { co_await until; }(opened);
  };
  // QCoro tasks start running when called, so the busy flag is set before the event loop turns.
  // The task is kept in a variable to be awaited after the gate opens.
  QCoro::Task<void> first = controller->play(action);
  EXPECT_TRUE(controller->busy());
  // If this call waited for the first request it could not end here, because the gate is finished
  // only further down.
  run(controller->play(action));  // returns at once while the first runs
  EXPECT_EQ(started, 1);
  gate.finish();
  run(std::move(first));
  EXPECT_FALSE(controller->busy());
  // One signal for the flag going up and one for it going down, at the least.
  EXPECT_GE(changes.count(), 2);

  auto failing = []() -> QCoro::Task<void> {
    // Suspends first, so the exception is thrown after play() has handed back its task and has to
    // travel through the awaiting coroutine.
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    throw std::runtime_error("no stream");
  };
  EXPECT_THROW(run(controller->play(failing)), std::runtime_error);
  EXPECT_FALSE(controller->busy());

  controller->dispose();
  // Counted after dispose(), so the comparison covers only what selectSeason() sends on a stopped
  // controller.
  const int before = changes.count();
  controller->selectSeason(QStringLiteral("x"));
  EXPECT_EQ(changes.count(), before);
}

TEST(MediaDetailControllerTest, ExtraTitlesComeFromTheFileName) {
  // The cases cover three separators (hyphen, colon, en dash), an optional number after "Extra",
  // and prefix and extension in other letter case. "Season 1 Extras.mkv" has nothing after the
  // prefix and keeps it, and names without a prefix lose at most their extension.
  const std::pair<const char*, const char*> cases[] = {
      {"Season 1 Extras - Making of.mkv", "Making of"},
      {"S01 Extra 2: Bloopers.mp4", "Bloopers"},
      {"Season 1 Extras.mkv", "Season 1 Extras"},
      {"Behind the scenes.avi", "Behind the scenes"},
      {"season 2 extras \u2013 Deleted scenes.MKV", "Deleted scenes"},
      {"Interview", "Interview"},
  };
  for (const auto& [name, title] : cases) {
    EXPECT_EQ(MediaDetailController::extraTitle(QString::fromUtf8(name)), QString::fromUtf8(title))
        << name;
  }
}

}  // namespace
}  // namespace cdl
