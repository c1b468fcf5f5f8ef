/*
 * Sets up the whole path from video files in a folder to queued metadata work, with the fake TMDB
 * as the only metadata server the runner is pointed at. A test writes files, scans them through a
 * saved source, makes a runner with its options, drains the queue and reads the outcome back by
 * file name. Library, source configuration and cache share one temporary directory, so the
 * services have to end in a fixed order before it is removed. Only the library, sources and
 * scanner are made in SetUp(); the runner has to be made by the test before draining.
 */
#pragma once

// A window's library service with its writer thread, a source manager with real sources, the
// scanner that fills the library from a folder, and the fake TMDB over HTTPS on loopback: what
// the metadata queue runner and runtime work on.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <memory>

#include "capabilities/artwork/artwork_media.h"
#include "capabilities/library/library_scanner.h"
#include "capabilities/metadata/metadata_queue_runner.h"
#include "capabilities/sources/source_manager.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/fake_tmdb.h"
#include "tests/support/test_support.h"

namespace cdl::test {

// The fake TMDB with the works the runner's cases need besides the recognition ones: "Heat"
// (1995 only) and "Show", a series with one season of two episodes.
inline FakeResponse runnerTmdbAnswer(const FakeRequest& request) {
  const QByteArray path = fakeTmdbPath(request);
  // Lower-cased so that any spelling matches, but the whole query has to be equal: "HEAT" is found
  // here, "heat 2" falls through to the shared fake.
  const QString query = request.query.queryItemValue("query", QUrl::FullyDecoded).toLower();
  // Wraps a single work as a complete result page; the totals are fixed at 1, so it suits exactly
  // one result.
  const auto page = [](const QByteArray& results) {
    return FakeResponse::json("{\"page\":1,\"results\":[" + results +
                              "],\"total_pages\":1,\"total_results\":1}");
  };
  static const QByteArray heat =
      R"({"id":949,"title":"Heat","original_title":"Heat","original_language":"en",)"
      R"("release_date":"1995-12-15","popularity":40.0,"vote_average":7.9,"vote_count":7000,)"
      R"("overview":"Obsessive master thief.","genre_ids":[80]})";
  static const QByteArray show =
      R"({"id":5000,"name":"Show","original_name":"Show","original_language":"en",)"
      R"("first_air_date":"2020-01-01","popularity":20.0,"vote_average":7.0,"vote_count":100,)"
      R"("overview":"A show.","genre_ids":[18],"origin_country":["US"]})";
  if (path == "/search/movie" && query == "heat") {
    // A search without a year or with 1995 finds the film, while 1994 gives an empty page. This
    // lets a test see what happens when a file name carries the wrong year.
    if (!request.query.queryItemValue("year").isEmpty() &&
        request.query.queryItemValue("year") != "1995")
      return FakeResponse::json(R"({"page":1,"results":[],"total_pages":0,"total_results":0})");
    return page(heat);
  }
  if (path == "/movie/949") {
    QByteArray details = heat;
    // Drops the closing brace so that the detail fields can be appended to the search result; the
    // appended text closes the object again.
    details.chop(1);
    return FakeResponse::json(details + R"(,"runtime":170,"genres":[{"id":80,"name":"Crime"}]})");
  }
  if (path == "/search/tv" && query == "show") return page(show);
  if (path == "/tv/5000") {
    QByteArray details = show;
    // Extended the same way as the film. The season announced here has to agree with the season
    // answer below in its id 7001 and its two episodes.
    details.chop(1);
    return FakeResponse::json(
        details +
        R"(,"number_of_seasons":1,"seasons":[{"id":7001,"name":"Season 1","season_number":1,)"
        R"("episode_count":2,"air_date":"2020-01-01"}]})");
  }
  if (path == "/tv/5000/season/1") {
    return FakeResponse::json(
        R"({"id":7001,"name":"Season 1","season_number":1,"air_date":"2020-01-01","episodes":[)"
        R"({"id":8001,"episode_number":1,"season_number":1,"name":"One"},)"
        R"({"id":8002,"episode_number":2,"season_number":1,"name":"Two"}]})");
  }
  // Whatever the added works do not cover goes to the shared fake, including other searches.
  return fakeTmdbAnswer(request);
}

// Coroutines the fixture's callbacks return (never capturing lambdas: see docs/ARCHITECTURE.md).
inline QCoro::Task<TmdbConfig> runnerConfigValue(TmdbConfig config) { co_return config; }
// The text is taken by value, so it lives in the coroutine's own frame and not in the lambda that
// started it.
inline QCoro::Task<QString> runnerTextValue(QString text) { co_return text; }

// The media library's frame cover, as a machine with the media library would make it: a small
// PNG for any video.
class RunnerFrameMedia : public ArtworkMedia {
 public:
  // Ignores which resource is asked for and returns the same 48 by 27 picture, a 16:9 frame. The
  // call is counted, so a test can tell whether a cover was made from the video.
  QCoro::Task<QByteArray> videoCover(SourceManager*, ResourceRef) override {
    ++covers;
    QImage image(48, 27, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    co_return bytes;
  }
  // With no encoder on offer and no size from writeWebpPreview(), preview making has nothing to
  // work with.
  QCoro::Task<bool> hasEncoder(QString) override { co_return false; }
  QCoro::Task<std::optional<qint64>> writeWebpPreview(QString, QString) override {
    co_return std::nullopt;
  }
  int covers = 0;
};

// The runner refers to the library and the sources, so both have to outlive it; TearDown() keeps
// to that order by hand.
class MetadataRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made once per process and kept until it ends, as trust is installed for the whole process. A
    // failure to make it is still reported by each test, through the check below.
    static const TestCa* ca = [] {
      auto* made = new TestCa();
      made->trustInThisProcess();
      return made;
    }();
    ASSERT_TRUE(ca->error().isEmpty()) << ca->error().toStdString();
    QDir().mkpath(media());
    tmdb_ = std::make_unique<FakeHttpsServer>(*ca);
    ASSERT_TRUE(tmdb_->listen(0));
    // onRequest is looked up at each request, so a test can set or change it after SetUp(). It
    // runs before the answer is built.
    tmdb_->setHandler([this](const FakeRequest& request) {
      if (onRequest) onRequest(request);
      return runnerTmdbAnswer(request);
    });
    LibraryService::OpenOptions options;
    options.directory = dir_.path();
    options.watchExternalChanges = false;
    library_ = run(LibraryService::open(options));
    scanner_ = new LibraryScanner(*library_);
    SourceManagerOptions managerOptions;
    // Copied into the callback, which then needs nothing from the fixture. The source
    // configuration lies in the same directory as the library.
    const QString path = dir_.path();
    managerOptions.openConfiguration = [path]() {
      return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
    };
    managerOptions.secureStorage = storage_;
    sources_ = std::make_unique<SourceManager>(managerOptions);
    // The sources are loaded before the scanner starts following them.
    run(sources_->load());
    scanner_->followSources(*sources_);
  }

  void TearDown() override {
    // The runner goes first because it holds references to both services. The null checks below
    // matter when an assertion in SetUp() ended it early.
    runner_.reset();
    if (sources_) run(sources_->dispose());
    sources_.reset();
    if (library_) library_->close();
    library_.reset();
    // SQLite removes its -wal and -shm files when the last connection closes, so their absence
    // shows that the library's threads have let go of the directory. The result is not checked:
    // running out of time does not fail the test.
    waitUntil(
        [&] {
          return QDir(dir_.path())
              .entryList({"*-wal", "*-shm"}, QDir::Files | QDir::Hidden)
              .isEmpty();
        },
        10000);
  }

  QString media() const { return dir_.path() + "/media"; }

  // Empty files under a folder, by path relative to it.
  static void runnerFiles(const QString& root, const QStringList& paths) {
    // A failed assertion only leaves this helper, not the test that called it. The files hold a
    // few bytes of text, so they have a size but no playable video.
    for (const QString& relative : paths) {
      const QString path = root + "/" + relative;
      ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("not really a film");
    }
  }

  // Saves the connection, adds its root as a file source and scans it.
  void scanSource(const SourceConfig& config, const QString& secret = {}) {
    // The connection is saved first, since the file source is then added by its id. Each step is
    // run to its end, so the library is filled when this returns.
    run(sources_->save(config, secret));
    const QString fileSource =
        run(scanner_->addFileSourceAsync(config.id, config.name, std::nullopt));
    run(scanner_->scan(fileSource, sources_.get()));
  }

  SourceConfig localSource() const {
    SourceConfig config;
    config.id = QStringLiteral("local");
    config.kind = SourceKind::local;
    config.name = QStringLiteral("Films");
    config.address = media();
    return config;
  }

  MetadataQueueRunnerOptions runnerOptions(bool cloud = true, QString token = {}) {
    MetadataQueueRunnerOptions options;
    const QUrl origin(QStringLiteral("https://127.0.0.1:%1").arg(tmdb_->port()));
    // Cloud and direct access both point at the fake server, so either mode stays on loopback.
    options.tmdb.apiOrigin = origin;
    options.tmdb.cloudOrigin = origin;
    TmdbConfig config;
    config.cloud = cloud;
    config.token = token;
    // The configuration is fixed at this moment; another mode or token needs new options and a new
    // runner.
    options.readConfig = [config] { return runnerConfigValue(config); };
    // Shared with the fixture, so the cover count can still be read after the options have moved
    // into the runner.
    options.artwork.media = frames_;
    const QString cache = dir_.path() + "/cache";
    options.artwork.cacheParent = [cache] { return runnerTextValue(cache); };
    return options;
  }

  MetadataQueueRunner& makeRunner(MetadataQueueRunnerOptions options) {
    // Replaces an earlier runner, so references returned by previous calls become invalid.
    runner_ = std::make_unique<MetadataQueueRunner>(*library_, *sources_, std::move(options));
    return *runner_;
  }

  // The queue row and the media of a file name: {state, phase, error code, job id}.
  struct RunnerRow {
    QString state;
    // Stays -1 when no queue row was found, as against a phase read from the database.
    int phase = -1;
    QString error;
    QString job;
    QString mediaId;
  };
  RunnerRow row(const QString& fileName) {
    auto& db = library_->repository().library();
    auto statement = db.prepare(
        "SELECT q.state,q.phase,coalesce(q.error_code,''),coalesce(q.job_id,''),q.media_id "
        "FROM metadata_queue q JOIN resources r ON r.media_id=q.media_id WHERE r.name=?");
    statement.bindAll(fileName);
    RunnerRow out;
    // Only the first match is read, so file names should be unique within a test. Without a match
    // the defaults are returned, with an empty state.
    if (statement.step()) {
      out.state = statement.textAt(0);
      out.phase = statement.intAt(1);
      out.error = statement.textAt(2);
      out.job = statement.textAt(3);
      out.mediaId = statement.textAt(4);
    }
    return out;
  }

  // Runs batches until none claims anything more.
  void drain(bool allowOnline = true) {
    // The limit of 20 batches keeps an item that stays ready from looping forever; the queue may
    // then still hold work when this returns.
    for (int i = 0; i < 20 && MetadataQueue(library_->repository().library()).ready(); ++i) {
      run(runner_->runBatch(allowOnline));
    }
  }

  // Declared first and so destroyed last: the directory outlives the members that keep files in
  // it.
  QTemporaryDir dir_ = makeTempDir();
  std::shared_ptr<platform::MemorySecureStorage> storage_ =
      std::make_shared<platform::MemorySecureStorage>();
  std::unique_ptr<FakeHttpsServer> tmdb_;
  std::unique_ptr<LibraryService> library_;
  LibraryScanner* scanner_ = nullptr;
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<MetadataQueueRunner> runner_;
  std::shared_ptr<RunnerFrameMedia> frames_ = std::make_shared<RunnerFrameMedia>();
  std::function<void(const FakeRequest&)> onRequest;
};

}  // namespace cdl::test
