// The queue runner over a real library, real local and samba sources and the fake TMDB on
// loopback: what each release-named file ends as in the queue, and what a stopped batch leaves.

#include "capabilities/metadata/metadata_queue_runner.h"

#include <gtest/gtest.h>

#include <QNetworkProxy>
#include <QTcpServer>

#include "capabilities/metadata/metadata_service.h"
#include "data/metadata/metadata_repository.h"
#include "tests/support/metadata_runner_fixture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"

namespace cdl {
namespace {

class MetadataQueueRunnerTest : public test::MetadataRunnerTest,
                                public ::testing::WithParamInterface<bool> {
 protected:
  // Scans the files on the parameter's source: samba when true, a local folder otherwise.
  bool runnerSourceWith(const QStringList& files) {
    if (!GetParam()) {
      runnerFiles(media(), files);
      scanSource(localSource());
      return true;
    }
    QString whyNot;
    test::SambaServer* samba = test::sharedSambaServer(&whyNot);
    if (!samba) {
      skipReason_ = whyNot;
      return false;
    }
    const QString folder = QStringLiteral("runner-%1").arg(QFileInfo(dir_.path()).fileName());
    sambaRoot_ = samba->sharePath() + "/" + folder;
    runnerFiles(sambaRoot_, files);
    SourceConfig smb = test::loopbackSambaConfig(folder);
    scanSource(smb, QString::fromLatin1(test::SambaServer::kPassword));
    return true;
  }
  void TearDown() override {
    test::MetadataRunnerTest::TearDown();
    if (!sambaRoot_.isEmpty()) QDir(sambaRoot_).removeRecursively();
  }

  MetadataRepository& store() { return library_->repository().metadata(); }

  QString skipReason_;
  QString sambaRoot_;
};

TEST_P(MetadataQueueRunnerTest, ReleaseNamedFilesEndWithTheirOutcomes) {
  if (!runnerSourceWith({"Heat 1994.mkv", "Nothing Like It 2001.mkv", "Show S01E01E02.mkv"}))
    GTEST_SKIP() << skipReason_.toStdString();
  MetadataQueueRunner& runner = makeRunner(runnerOptions());

  if (GetParam()) {
    // Offline, the sidecar files of a share wait for an online batch.
    drain(false);
    for (const QString name : {"Heat 1994.mkv", "Nothing Like It 2001.mkv", "Show S01E01E02.mkv"}) {
      EXPECT_EQ(row(name).state, "queued") << name.toStdString();
      EXPECT_EQ(row(name).phase, 2) << name.toStdString();
    }
    EXPECT_EQ(tmdb_->requests().size(), 0);
  }
  drain(true);

  // TMDB knows Heat only as a film of 1995: the search without the year finds it.
  const auto heat = row("Heat 1994.mkv");
  EXPECT_EQ(heat.state, "completed");
  EXPECT_EQ(heat.phase, 1);
  const auto association = store().association(heat.mediaId);
  ASSERT_TRUE(association.has_value());
  EXPECT_EQ(association->provider, "tmdb");
  EXPECT_EQ(association->id, "949");
  const MetadataJob heatJob = store().job(heat.job);
  EXPECT_EQ(heatJob.input.value("yearRetry", 0), 1994);
  EXPECT_EQ(heatJob.input.value("automaticMatchRule", std::string()),
            "original-title-alias-year-v4");
  EXPECT_EQ(heatJob.stage, "completed");

  // Nothing at TMDB: unmatched, and a frame of the video becomes the cover.
  const auto nothing = row("Nothing Like It 2001.mkv");
  EXPECT_EQ(nothing.state, "unmatched");
  EXPECT_EQ(nothing.error, "noResults");
  const auto cover = store().selectedArtwork(nothing.mediaId);
  ASSERT_TRUE(cover.has_value());
  EXPECT_TRUE(cover->id.startsWith("video-cover-one-fifth:")) << cover->id.toStdString();
  EXPECT_GE(frames_->covers, 1);

  // Series and season match, but the file holds two episodes: the user chooses.
  const auto show = row("Show S01E01E02.mkv");
  EXPECT_EQ(show.state, "awaitingSelection");
  EXPECT_EQ(show.error, "multipleEpisodes");
  const MetadataJob showJob = store().job(show.job);
  EXPECT_EQ(showJob.stage, "awaitingSelection");
  EXPECT_EQ(showJob.candidates.size(), 2u);
  EXPECT_FALSE(store().association(show.mediaId).has_value());
  EXPECT_FALSE(runner.running());
}

INSTANTIATE_TEST_SUITE_P(Sources, MetadataQueueRunnerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Samba" : "Local";
                         });

class MetadataQueueRunnerLocalTest : public test::MetadataRunnerTest {
 protected:
  MetadataRepository& store() { return library_->repository().metadata(); }
};

TEST_F(MetadataQueueRunnerLocalTest, LocalModeWithoutTokenWaitsForConfiguration) {
  runnerFiles(media(), {"Heat 1994.mkv"});
  scanSource(localSource());
  makeRunner(runnerOptions(false, QString()));
  drain(true);
  const auto heat = row("Heat 1994.mkv");
  EXPECT_EQ(heat.state, "waitingConfiguration");
  EXPECT_EQ(heat.error, "authRequired");
  EXPECT_EQ(heat.phase, 1);
  EXPECT_FALSE(runner_->onlineReady());
  EXPECT_EQ(tmdb_->requests().size(), 0);
}

// "Space.1999.S01E01" reads as "Space" from 1999; TMDB knows neither, so the year is tried as part
// of the title and the series "Space: 1999" is found.
TEST_F(MetadataQueueRunnerLocalTest, AYearThatBelongsToTheTitleIsSearchedAsTitle) {
  runnerFiles(media(), {"Space.1999.S01E01.mkv"});
  scanSource(localSource());
  makeRunner(runnerOptions());
  drain(true);
  const auto space = row("Space.1999.S01E01.mkv");
  EXPECT_EQ(space.state, "completed");
  const auto association = store().association(space.mediaId);
  ASSERT_TRUE(association.has_value());
  EXPECT_EQ(association->provider, "tmdb");
  EXPECT_EQ(association->seriesId.value_or(QString()), "1992");
  EXPECT_EQ(association->season.value_or(0), 1);
  EXPECT_EQ(association->episode.value_or(0), 1);
}

// A file holding a range of episodes is not matched to its first episode alone.
TEST_F(MetadataQueueRunnerLocalTest, EpisodeRangesWaitForTheUser) {
  const QStringList names = {"Show S01E01-E02.mkv", "Show.S01E01-02.mkv"};
  runnerFiles(media(), names);
  scanSource(localSource());
  makeRunner(runnerOptions());
  drain(true);
  for (const QString& name : names) {
    const auto show = row(name);
    EXPECT_EQ(show.state, "awaitingSelection") << name.toStdString();
    EXPECT_EQ(show.error, "multipleEpisodes") << name.toStdString();
    EXPECT_FALSE(store().association(show.mediaId).has_value()) << name.toStdString();
  }
}

// Local artwork is artwork, not an identification: the film is still searched online.
TEST_F(MetadataQueueRunnerLocalTest, APosterBesideAFilmStillSearchesOnline) {
  runnerFiles(media(), {"Heat/Heat 1994.mkv", "Heat/poster.jpg"});
  scanSource(localSource());
  makeRunner(runnerOptions());
  drain(true);
  const auto heat = row("Heat 1994.mkv");
  EXPECT_EQ(heat.state, "completed");
  const auto association = store().association(heat.mediaId);
  ASSERT_TRUE(association.has_value());
  EXPECT_EQ(association->provider, "tmdb");
  EXPECT_EQ(association->id, "949");
}

// Films matched at their first search with no artwork to load end completed with that search's
// job, one after the other (the next claimed with the first's finish). A match with artwork
// finishes after loading it: AnUnreachableImageHostKeepsTheMatchAndRetriesTheArtwork.
TEST_F(MetadataQueueRunnerLocalTest, FilmsMatchedAtTheirFirstSearchEndCompletedWithTheirJob) {
  runnerFiles(media(), {"Heat 1995.mkv", "Again/Heat.1995.mkv"});
  scanSource(localSource());
  makeRunner(runnerOptions());
  drain(true);
  for (const char* file : {"Heat 1995.mkv", "Heat.1995.mkv"}) {
    SCOPED_TRACE(file);
    const auto film = row(file);
    EXPECT_EQ(film.state, "completed");
    EXPECT_EQ(film.phase, 1);
    EXPECT_EQ(film.error, "");
    const auto latest = store().latestJob(film.mediaId);
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(film.job, latest->id);
    EXPECT_EQ(latest->stage, "completed");
    EXPECT_FALSE(latest->input.contains("yearRetry"));
    const auto association = store().association(film.mediaId);
    ASSERT_TRUE(association.has_value());
    EXPECT_EQ(association->id, "949");
    EXPECT_FALSE(store().selectedArtwork(film.mediaId).has_value());
  }
  EXPECT_EQ(library_->repository().library().queryInt(
                "SELECT count(*) FROM metadata_queue WHERE lease_owner IS NOT NULL"),
            0);
}

// An absolute episode number without a season counts through the seasons TMDB lists.
TEST_F(MetadataQueueRunnerLocalTest, AnAbsoluteEpisodeNumberFindsItsSeason) {
  runnerFiles(media(), {"[Group] Game of Thrones - 02 [1080p].mkv"});
  scanSource(localSource());
  makeRunner(runnerOptions());
  drain(true);
  const auto episode = row("[Group] Game of Thrones - 02 [1080p].mkv");
  EXPECT_EQ(episode.state, "completed");
  const auto association = store().association(episode.mediaId);
  ASSERT_TRUE(association.has_value());
  EXPECT_EQ(association->season, 1);
  EXPECT_EQ(association->episode, 2);
}

TEST_F(MetadataQueueRunnerLocalTest, AudioOnlyMediaIsSkippedEvenOffline) {
  runnerFiles(media(), {"Album/song.flac", "Album/track.mp3"});
  scanSource(localSource());
  makeRunner(runnerOptions());
  drain(false);
  for (const QString name : {"song.flac", "track.mp3"}) {
    EXPECT_EQ(row(name).state, "skipped") << name.toStdString();
    EXPECT_EQ(row(name).error, "notFilmMedia") << name.toStdString();
  }
  EXPECT_EQ(runner_->service(), nullptr);
  EXPECT_EQ(tmdb_->requests().size(), 0);
}

TEST_F(MetadataQueueRunnerLocalTest, StopMidBatchWritesNoFinish) {
  runnerFiles(media(), {"Heat 1994.mkv", "Nothing Like It 2001.mkv"});
  scanSource(localSource());
  MetadataQueueRunner& runner = makeRunner(runnerOptions());
  int searches = 0;
  onRequest = [&](const test::FakeRequest& request) {
    if (test::fakeTmdbPath(request).startsWith("/search/") && ++searches == 1) runner.stop();
  };
  test::run(runner.runBatch(true));
  onRequest = nullptr;
  EXPECT_EQ(searches, 1);
  for (const QString name : {"Heat 1994.mkv", "Nothing Like It 2001.mkv"}) {
    const auto item = row(name);
    EXPECT_EQ(item.state, "queued") << name.toStdString();
    EXPECT_NE(item.phase, 1) << name.toStdString();
    EXPECT_FALSE(library_->repository().metadata().association(item.mediaId).has_value());
  }
  // The interrupted item went back with the release's mark, and nothing was claimed after it.
  auto& db = library_->repository().library();
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM metadata_queue WHERE error_code='interrupted'"), 1);
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM metadata_queue WHERE lease_owner IS NOT NULL"), 0);
  EXPECT_TRUE(library_->activeWork().isEmpty());
  // Stopped is final.
  test::run(runner.runBatch(true));
  EXPECT_EQ(searches, 1);
}

QCoro::Task<void> runnerNoPause(std::chrono::milliseconds) { co_return; }

// Offline, identification cannot proceed: the items wait for their retry (by the retry policy),
// and the progress tells them apart from the work that is still going on.
TEST_F(MetadataQueueRunnerLocalTest, OfflineItemsWaitForTheNetworkAndTheProgressSaysHowMany) {
  runnerFiles(media(), {"Heat 1994.mkv", "Nothing Like It 2001.mkv"});
  scanSource(localSource());
  const QString fileSource = scanner_->fileSourceList().first().id;
  QTcpServer unused;
  ASSERT_TRUE(unused.listen(QHostAddress::LocalHost));
  const QUrl nowhere(QStringLiteral("https://127.0.0.1:%1").arg(unused.serverPort()));
  unused.close();
  MetadataQueueRunnerOptions offline = runnerOptions();
  offline.tmdb.apiOrigin = nowhere;
  offline.tmdb.cloudOrigin = nowhere;
  offline.tmdb.sleep = runnerNoPause;
  makeRunner(std::move(offline));
  EXPECT_EQ(scanner_->metadataProgress(fileSource), (MetadataProgress{0, 2, 0}));
  test::run(runner_->runBatch(true));
  for (const QString name : {"Heat 1994.mkv", "Nothing Like It 2001.mkv"}) {
    EXPECT_EQ(row(name).state, "queued") << name.toStdString();
    EXPECT_EQ(row(name).error, "networkUnavailable") << name.toStdString();
  }
  EXPECT_EQ(scanner_->metadataProgress(fileSource), (MetadataProgress{0, 2, 2}));
  // (done, total) alone still counts them as not done.
  EXPECT_EQ(scanner_->metadataProgressFor(fileSource), std::make_pair(qint64(0), qint64(2)));
  auto& db = library_->repository().library();
  // Identification is not due again yet; work that needs no network (the second file's files
  // beside it) still is, for an offline batch.
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM metadata_queue WHERE next_at<=0 AND phase>0"), 0);
  EXPECT_TRUE(MetadataQueue(db).readyOffline());

  // Back online, once the retry is due: both finish and none waits any more.
  db.execute("UPDATE metadata_queue SET next_at=0");
  makeRunner(runnerOptions());
  drain(true);
  EXPECT_EQ(row("Heat 1994.mkv").state, "completed");
  EXPECT_EQ(scanner_->metadataProgress(fileSource), (MetadataProgress{2, 2, 0}));
}

// The image host cannot be reached: the match stands, and the item waits to fetch its artwork
// again through a refresh of that match, never a new search.
TEST_F(MetadataQueueRunnerLocalTest, AnUnreachableImageHostKeepsTheMatchAndRetriesTheArtwork) {
  runnerFiles(media(), {"The Matrix 1999.mkv"});
  scanSource(localSource());
  // Remote images go through a proxy on a loopback port nobody listens on; loopback TMDB is
  // reached directly.
  QTcpServer unused;
  ASSERT_TRUE(unused.listen(QHostAddress::LocalHost));
  const quint16 deadPort = unused.serverPort();
  unused.close();
  struct RestoreProxy {
    QNetworkProxy previous = QNetworkProxy::applicationProxy();
    ~RestoreProxy() { QNetworkProxy::setApplicationProxy(previous); }
  } restoreProxy;
  QNetworkProxy::setApplicationProxy(
      QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), deadPort));
  makeRunner(runnerOptions());
  MetadataRepository& metadata = library_->repository().metadata();
  auto& db = library_->repository().library();

  test::run(runner_->runBatch(true));
  auto item = row("The Matrix 1999.mkv");
  EXPECT_EQ(item.state, "queued");
  ASSERT_TRUE(metadata.association(item.mediaId).has_value());
  EXPECT_EQ(metadata.association(item.mediaId)->id, "603");
  EXPECT_EQ(metadata.fields(item.mediaId).value("title", std::string()), "The Matrix");
  ASSERT_TRUE(metadata.selectedArtwork(item.mediaId).has_value());
  EXPECT_GT(db.queryInt("SELECT next_at FROM metadata_queue"), 0);

  // The retry, its delay skipped: a refresh of the match, whose artwork fails again.
  db.execute("UPDATE metadata_queue SET next_at=0");
  int searches = 0, details = 0;
  onRequest = [&](const test::FakeRequest& request) {
    const QByteArray path = test::fakeTmdbPath(request);
    searches += path.startsWith("/search/");
    details += path == "/movie/603";
  };
  test::run(runner_->runBatch(true));
  onRequest = nullptr;
  item = row("The Matrix 1999.mkv");
  EXPECT_EQ(item.state, "queued");
  EXPECT_EQ(searches, 0);
  EXPECT_GE(details, 1);
  EXPECT_EQ(db.queryInt("SELECT attempts FROM metadata_queue"), 2);
  ASSERT_TRUE(metadata.association(item.mediaId).has_value());
  EXPECT_EQ(metadata.association(item.mediaId)->id, "603");
}

TEST_F(MetadataQueueRunnerLocalTest, AnEmptyQueueClaimsNothingAndEndsItsWorkToken) {
  makeRunner(runnerOptions());
  test::run(runner_->runBatch(true));
  EXPECT_FALSE(runner_->running());
  EXPECT_TRUE(library_->activeWork().isEmpty());
  EXPECT_EQ(runner_->service(), nullptr);
}

}  // namespace
}  // namespace cdl
