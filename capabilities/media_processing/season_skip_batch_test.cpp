// Detection batches over the real processing service and media library, on episodes that the
// ffmpeg command line makes.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/media_processing/season_skip_service.h"
#include "capabilities/playback/playback_launcher.h"
#include "data/library/library_service.h"
#include "packages/media_binding/media_processor.h"
#include "tests/support/library_listing_fixture.h"
#include "tests/support/samba_server.h"
#include "tests/support/season_fixture.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/source_manager_fixture.h"

namespace cdl {
namespace {

// Takes the path by value, so the coroutine frame keeps its own copy. With a reference parameter
// the body could read a string that the calling lambda had already destroyed.
QCoro::Task<std::optional<QString>> batchTestRoot(QString root) { co_return root; }

// Returns an empty string when ffmpeg exits with 0, otherwise the collected log. `-nostdin` and
// `-y` keep a run from stopping to read the terminal or to ask before overwriting a file.
QString batchFfmpeg(const QStringList& arguments) {
  QByteArray log;
  const int code = test::runProgram(
      "ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + arguments,
      &log);
  return code == 0 ? QString() : QString::fromUtf8(log);
}

// Each test calls open() or openGated() once, starts batches through store_, and then checks three
// places: the batch's JSON map, the processing service's task list, and the files under skipDir().
// The task count is the measure of real extraction work, since a window served from the cache adds
// no task.
class SeasonSkipBatchTest : public test::SourceManagerTest {
 protected:
  // 40 s episodes with different noise, 20 s ones, and a 40 s one without audio: made once.
  static void SetUpTestSuite() {
    mediaDir_ = new QTemporaryDir(test::makeTempDir());
    // Makes one episode. The seed chooses the noise, so two episodes with different seeds have no
    // sound in common; without a seed no audio input is added and the file has a video stream
    // alone.
    auto make = [](const QString& name, int seconds, std::optional<int> seed) {
      const QString duration = QString::number(seconds);
      QStringList arguments{"-f", "lavfi", "-i",
                            "testsrc=size=160x120:rate=10:duration=" + duration};
      if (seed)
        arguments << "-f"
                  << "lavfi"
                  << "-i"
                  << QStringLiteral("anoisesrc=d=%1:c=pink:r=22050:a=0.3:seed=%2")
                         .arg(duration)
                         .arg(*seed)
                  << "-c:a"
                  << "aac";
      // The output path has to come last, because ffmpeg applies the options before a file name to
      // that file.
      arguments << "-c:v"
                << "libx264"
                << "-preset"
                << "ultrafast"
                << "-pix_fmt"
                << "yuv420p" << mediaDir_->filePath(name);
      const QString error = batchFfmpeg(arguments);
      // Keeps the first failure, which is the likeliest to explain those after it. SetUp then
      // fails each test with this text, so none runs on missing media.
      if (!error.isEmpty() && mediaError_.isEmpty()) mediaError_ = error;
    };
    make("ep1.mkv", 40, 1);
    make("ep2.mkv", 40, 2);
    make("short1.mkv", 20, 3);
    make("short2.mkv", 20, 4);
    make("silent.mkv", 40, std::nullopt);
  }
  static void TearDownTestSuite() {
    delete mediaDir_;
    mediaDir_ = nullptr;
  }

  void SetUp() override {
    test::SourceManagerTest::SetUp();
    ASSERT_TRUE(mediaError_.isEmpty()) << mediaError_.toStdString();
  }
  void TearDown() override {
    // The service holds raw pointers to the sources, the library's writer and the processor, so it
    // is disposed and destroyed before any of them goes away. The null checks cover a test that
    // ended before open(), such as one skipped for want of a Samba server.
    if (service_) service_->dispose();
    service_.reset();
    if (library_) library_->close();
    if (sources_) test::run(sources_->dispose());
  }
  // The service over real sources, or over the given manager.
  void open(std::unique_ptr<SourceManager> sources = nullptr) {
    sources_ = sources ? std::move(sources) : manager(false);
    LibraryService::OpenOptions options;
    options.directory = listing_.dir.path();
    options.watchExternalChanges = false;
    library_ = test::run(LibraryService::open(options));
    processor_ =
        std::make_unique<MediaProcessor>(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so"));
    ASSERT_TRUE(processor_->available());
    processor_->setPollInterval(std::chrono::milliseconds(20));
    const QString r = root();
    // Built last, because the sources, the library and the processor must exist before their
    // pointers are handed over. The lambda captures the path by copy and so does not depend on
    // this fixture object.
    service_ = std::make_unique<MediaProcessingService>(
        LibraryDatabase::openPath(listing_.libraryPath()), [r] { return batchTestRoot(r); },
        sources_.get(), nullptr, &library_->writer(), processor_.get());
    store_ = SeasonSkipService::of(*service_);
  }
  // The service over a source "gated" whose resolves wait from the given one on.
  std::shared_ptr<test::GatedFileSource::State> openGated(int gateFrom) {
    // Shared between the test and the sources the factory makes: the test reads the resolve count
    // and opens the gate on the same object the source waits on. With gateFrom 1 the first resolve
    // already waits; with 2 one passes and the second waits.
    auto state = std::make_shared<test::GatedFileSource::State>();
    state->gateFrom = gateFrom;
    SourceManagerOptions options;
    // The factory ignores the configuration it gets, so whatever this manager creates is a gated
    // source.
    options.factory = [state](const SourceConfig&, const QString&,
                              std::shared_ptr<CloudTokenSession>, bool) -> SourceObject {
      return std::make_shared<test::GatedFileSource>(state);
    };
    auto sources = manager(true, options);
    test::run(sources->save(local("gated"), QString()));
    open(std::move(sources));
    return state;
  }
  QString root() const { return listing_.dir.path() + QStringLiteral("/media_processing"); }
  // Holds both the stored segments (`.json`) and the fingerprint cache (`.chroma` with its
  // `.version`), which is why the tests filter by suffix when they count files.
  QString skipDir() const { return root() + QStringLiteral("/skip_segments"); }
  // A copy of a made episode in this test's folder, as a local resource.
  std::pair<ResourceRef, QString> episode(const QString& made, const QString& as = {}) {
    const QString name = as.isEmpty() ? made : as;
    const QString path = folder() + "/" + name;
    // A second call for the same name leaves the existing copy alone. The copy belongs to the
    // test, so changing its modification time does not disturb the episodes shared by the suite.
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    if (!QFile::exists(path)) {
      EXPECT_TRUE(QFile::copy(mediaDir_->filePath(made), path));
    }
    return {ResourceRef{kLocalMediaInstance, path}, name};
  }
  static QString idOf(const OrderedJson& map) {
    return QString::fromStdString(map.value("task_id", std::string()));
  }
  // An unknown task reads as "none". finished() counts that as ended, so it returns an empty map
  // at once and does not wait out its two minutes.
  static std::string statusOf(const std::optional<OrderedJson>& map) {
    return map ? map->value("status", std::string()) : std::string("none");
  }
  // The batch's map once it has ended.
  OrderedJson finished(const OrderedJson& started) {
    const QString id = idOf(started);
    // A cancelled batch passes through "cancelling" first, so both states count as unfinished. On
    // a timeout the expectation fails with the last status, and the caller still gets the map as
    // it then stands.
    EXPECT_TRUE(test::waitUntil(
        [&] {
          const std::string s = statusOf(store_->task(id));
          return s != "running" && s != "cancelling";
        },
        120000))
        << statusOf(store_->task(id));
    return store_->task(id).value_or(OrderedJson());
  }
  // start() returns while the batch is still running, so the result has to be waited for
  // separately.
  OrderedJson runBatch(const QList<std::pair<ResourceRef, QString>>& episodes) {
    return finished(test::run(store_->start(episodes)));
  }
  // The reason why start() refused the list, or nullopt if it accepted it. If the exception
  // carries no reason, the name of its code is returned instead.
  std::optional<QString> startFailure(const QList<std::pair<ResourceRef, QString>>& episodes) {
    try {
      test::run(store_->start(episodes));
    } catch (const MediaException& e) {
      EXPECT_EQ(e.code(), MediaErrorCode::invalidArgument);
      return e.reason().value_or(e.codeName());
    }
    return std::nullopt;
  }
  // The cache path of one window, with its bounds in milliseconds: a window from 0 to 20000 gives
  // `<key>-0-20000.chroma`. Adding `.version` gives the file that says which state of the episode
  // it was taken from.
  QString cacheBase(const ResourceRef& ref, qint64 a, qint64 b) const {
    return QStringLiteral("%1/%2-%3-%4.chroma")
        .arg(skipDir(), SeasonSkipService::key(ref))
        .arg(a)
        .arg(b);
  }
  // A file that cannot be opened reads as empty, so a missing one fails the caller's comparison or
  // size check.
  static QByteArray fileText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // Whole milliseconds, rounded down: 40023999 µs gives 40023. The service has to be open, as this
  // probes the file.
  qint64 durationMs(const ResourceRef& ref) {
    return test::run(service_->probe(ref)).durationUs / 1000;
  }

  static inline QTemporaryDir* mediaDir_ = nullptr;
  static inline QString mediaError_;
  // Declared before the service, library and sources, so it is destroyed after them and its folder
  // outlives whatever still uses files in it.
  test::ListingLibrary listing_;
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<LibraryService> library_;
  std::unique_ptr<MediaProcessor> processor_;
  std::unique_ptr<MediaProcessingService> service_;
  // Not owned here; obtained from service_ in open().
  SeasonSkipService* store_ = nullptr;
};

TEST(SeasonSkipWindows, HeadIsTheFirstHalfUpToTenMinutesAndTailTheLastFiveAfterIt) {
  struct Case {
    qint64 duration;
    SkipWindow head;
    SkipWindow tail;
  };
  // At 2400000 ms half would be 1200000, so the head is capped at 600000 and the tail starts
  // 300000 before the end. At 1200000 half is exactly the cap. At 480000 the last five minutes
  // would start at 180000, inside the head, so the tail starts at 240000 where the head ends. A
  // zero duration gives two empty windows.
  const std::vector<Case> cases = {
      {2400000, {0, 600000}, {2100000, 2400000}},
      {1200000, {0, 600000}, {900000, 1200000}},
      {480000, {0, 240000}, {240000, 480000}},
      {20000, {0, 10000}, {10000, 20000}},
      {0, {0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    const auto [head, tail] = SeasonSkipService::windowsFor(c.duration);
    EXPECT_EQ(head, c.head) << c.duration;
    EXPECT_EQ(tail, c.tail) << c.duration;
  }
}

TEST_F(SeasonSkipBatchTest, ShortEpisodesAreNotListenedToAndLoseOnlyTheirDetectedSegments) {
  open();
  const auto one = episode("short1.mkv");
  const auto two = episode("short2.mkv");
  // The first episode gets a detected outro and a corrected intro, the second a detected intro
  // alone. After the batch just the corrected one may remain.
  test::run(store_->save(one.first, {{"outro", 15000, 19000, 0.9, false}}));
  // Passed with corrected set to false, yet read back below as true: correct() sets the flag
  // itself.
  test::run(store_->correct(one.first, {"intro", 0, 3000, 1, false}));
  test::run(store_->save(two.first, {{"intro", 1000, 5000, 0.7, false}}));

  const OrderedJson started = test::run(store_->start({one, two}));
  EXPECT_EQ(started["total_episodes"], 2);
  const OrderedJson done = finished(started);
  // Comparing the whole map also rules out extra keys, such as an error_code on a batch that
  // succeeded.
  EXPECT_EQ(done, OrderedJson({{"task_id", idOf(started).toStdString()},
                               {"status", "succeeded"},
                               {"completed_episodes", 2},
                               {"total_episodes", 2},
                               {"matches", 0}}));
  // Both episodes count as completed although no extraction task was made for them.
  EXPECT_TRUE(service_->tasks().empty());
  EXPECT_EQ(test::run(store_->segments(one.first)),
            (QList<SkipSegment>{{"intro", 0, 3000, 1.0, true}}));
  EXPECT_TRUE(test::run(store_->segments(two.first)).isEmpty());
  EXPECT_TRUE(QDir(skipDir()).entryList({"*.chroma"}).isEmpty());
}

TEST_F(SeasonSkipBatchTest, StartRefusesWrongEpisodeListsAndASecondRunningBatch) {
  auto state = openGated(1);  // every probe waits: the batch stays in its first step
  // The first exists: once the gate opens, its probe succeeds and the batch meets its check.
  QList<std::pair<ResourceRef, QString>> many{
      {ResourceRef{"gated", mediaDir_->filePath("ep1.mkv")}, "ep1"}};
  // Adds 24 to the one above, making 25, one over the limit; the first 24 of them are used below
  // as the largest list accepted. They share the name "e", which shows that episodes are told
  // apart by resource and not by name.
  for (int i = 1; i < 25; ++i) many.append({ResourceRef{"gated", QString("/e%1.mkv").arg(i)}, "e"});
  const std::pair<ResourceRef, QString> first{ResourceRef{"gated", "/a.mkv"}, "a"};
  const std::pair<ResourceRef, QString> second{ResourceRef{"gated", "/b.mkv"}, "b"};
  struct Case {
    const char* name;
    QList<std::pair<ResourceRef, QString>> episodes;
  };
  const std::vector<Case> refused = {
      {"none", {}},
      {"one", {first}},
      {"25", many},
      {"the same resource twice", {first, {first.first, "again"}, second}},
  };
  for (const Case& c : refused)
    EXPECT_EQ(startFailure(c.episodes), QString("choose_2_to_24_distinct_episodes")) << c.name;
  EXPECT_TRUE(store_->task("skip-0-0") == std::nullopt);

  // The id carries microseconds while this clock gives milliseconds. A batch started at 5000700 µs
  // lies above a reading of 5000000 taken in the same millisecond, hence the extra 1000 on the
  // upper bound.
  const qint64 before = QDateTime::currentMSecsSinceEpoch() * 1000;
  const OrderedJson running = test::run(store_->start(many.mid(0, 24)));
  const qint64 after = QDateTime::currentMSecsSinceEpoch() * 1000 + 1000;
  // The number at the end is still 0, so the four refused lists above used none up.
  const QRegularExpressionMatch id = QRegularExpression("^skip-(\\d+)-0$").match(idOf(running));
  ASSERT_TRUE(id.hasMatch()) << idOf(running).toStdString();
  EXPECT_GE(id.captured(1).toLongLong(), before);
  EXPECT_LE(id.captured(1).toLongLong(), after);
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["total_episodes"], 24);
  EXPECT_EQ(running["completed_episodes"], 0);
  EXPECT_FALSE(running.contains("error_code"));
  // This list is valid in itself, so the refusal comes from the running batch and carries a
  // different reason.
  EXPECT_EQ(startFailure({first, second}), QString("season_batch_running"));

  // Only cancelling, it no longer holds the next batch back.
  const std::optional<OrderedJson> cancelling = test::run(store_->cancel(idOf(running)));
  ASSERT_TRUE(cancelling);
  EXPECT_EQ((*cancelling)["status"], "cancelling");
  const OrderedJson next = test::run(store_->start({first, second}));
  EXPECT_TRUE(idOf(next).endsWith("-1")) << idOf(next).toStdString();
  // Still cancelling, because its probe is waiting at the gate and cannot return yet.
  EXPECT_EQ(statusOf(store_->task(idOf(running))), "cancelling");
  EXPECT_FALSE(test::run(store_->cancel("skip-1-9")).has_value());

  // Releases the probes of both batches, which lets each come to its own end.
  state->gate.open();
  const OrderedJson cancelled = finished(running);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["error_code"], "cancelled");
  EXPECT_EQ(cancelled["completed_episodes"], 0);
  // The files behind the second batch do not exist: its probe fails.
  const OrderedJson failed = finished(next);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error_code"], "inputUnavailable");
  // A batch that has ended answers cancel unchanged.
  EXPECT_EQ(test::run(store_->cancel(idOf(running))), cancelled);
  // Both batches ended at the probing step, before any extraction task was made.
  EXPECT_TRUE(service_->tasks().empty());
}

// Uses the short episodes, which need no extraction, so that 101 batches stay quick.
TEST_F(SeasonSkipBatchTest, TheTableKeepsTheLatestHundredBatches) {
  open();
  const auto one = episode("short1.mkv");
  const auto two = episode("short2.mkv");
  QStringList ids;
  for (int i = 0; i < 101; ++i) {
    const OrderedJson done = runBatch({one, two});
    ASSERT_EQ(done["status"], "succeeded") << i << done.dump();
    ids << idOf(done);
  }
  // The last part of the id counts up from 0 without gaps, whatever the time in the middle part.
  for (int i = 0; i < ids.size(); ++i)
    EXPECT_TRUE(ids[i].endsWith(QStringLiteral("-%1").arg(i))) << ids[i].toStdString();
  // Batch 101 pushed out the one numbered 0. Both lookups treat it as unknown, while 1 to 100
  // remain.
  EXPECT_FALSE(store_->task(ids.first()).has_value());
  EXPECT_FALSE(test::run(store_->cancel(ids.first())).has_value());
  EXPECT_TRUE(store_->task(ids[1]).has_value());
  EXPECT_TRUE(store_->task(ids.last()).has_value());
}

TEST_F(SeasonSkipBatchTest, CancellingDuringExtractionCancelsTheProcessingTask) {
  auto state = openGated(2);  // the first probe passes, the extraction's opening waits
  const std::pair<ResourceRef, QString> one{ResourceRef{"gated", mediaDir_->filePath("ep1.mkv")},
                                            "ep1"};
  const std::pair<ResourceRef, QString> two{ResourceRef{"gated", mediaDir_->filePath("ep2.mkv")},
                                            "ep2"};
  const OrderedJson started = test::run(store_->start({one, two}));
  // One task stands for the first window of the first episode; the batch waits for its result
  // before it makes another.
  ASSERT_TRUE(test::waitUntil([&] { return service_->tasks().size() == 1; }));
  const QString taskId = QString::fromStdString(service_->tasks()[0]["task_id"]);
  EXPECT_EQ(service_->tasks()[0]["preset_id"], "audio.fingerprint");
  // The task is made queued: it is in its extraction once that opens its input at the gate.
  ASSERT_TRUE(test::waitUntil([&] { return state->resolves >= 2; }));

  const std::optional<OrderedJson> asked = test::run(store_->cancel(idOf(started)));
  ASSERT_TRUE(asked);
  // Does not insist on "cancelling", as the batch may already have reached "cancelled" when the
  // map is returned.
  EXPECT_NE((*asked)["status"], "running");
  // Cancelling the batch has been passed on to its processing task, which cannot finish while its
  // input waits at the gate.
  EXPECT_EQ(statusOf(service_->task(taskId)), "cancelling");
  // The batch ends while the gate is still closed, so it does not wait for the processing task to
  // wind down.
  const OrderedJson done = finished(started);
  EXPECT_EQ(done["status"], "cancelled");
  EXPECT_EQ(done["error_code"], "cancelled");
  state->gate.open();
  EXPECT_TRUE(test::waitUntil([&] { return statusOf(service_->task(taskId)) == "cancelled"; }));
  // Still one: after the cancel no other window was queued.
  EXPECT_EQ(service_->tasks().size(), 1u);
  EXPECT_TRUE(QDir(skipDir()).entryList({"*.json"}).isEmpty());
}

TEST_F(SeasonSkipBatchTest, AFailedExtractionFailsTheBatchAndSavesNothing) {
  open();
  const auto good = episode("ep1.mkv");
  const auto mute = episode("silent.mkv");
  // Serves as a marker. A batch that saved its results for this episode would replace or remove
  // it.
  test::run(store_->save(good.first, {{"intro", 1000, 20000, 0.8, false}}));
  const OrderedJson done = runBatch({good, mute});
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["error_code"], "fingerprint_extraction_failed");
  // The first episode was done before the silent one failed, so progress stays at 1 even though
  // nothing is kept.
  EXPECT_EQ(done["completed_episodes"], 1);
  EXPECT_EQ(done["matches"], 0);
  // The earlier detection is still there: nothing was saved.
  EXPECT_EQ(test::run(store_->segments(good.first)),
            (QList<SkipSegment>{{"intro", 1000, 20000, 0.8, false}}));
  // The one file is from the save() above; the silent episode got none.
  EXPECT_EQ(QDir(skipDir()).entryList({"*.json"}).size(), 1);
}

TEST_F(SeasonSkipBatchTest, ALocalEpisodeIsFingerprintedOncePerVersionAndWindow) {
  open();
  const auto one = episode("ep1.mkv");
  const auto two = episode("ep2.mkv");
  OrderedJson done = runBatch({one, two});
  ASSERT_EQ(done["status"], "succeeded") << done.dump();
  // Two episodes with a head and a tail window each.
  ASSERT_EQ(service_->tasks().size(), 4u);
  for (const OrderedJson& task : service_->tasks()) {
    EXPECT_EQ(task["preset_id"], "audio.fingerprint");
    EXPECT_EQ(task["status"], "succeeded");
    EXPECT_FALSE(task.contains("artifact")) << task.dump();  // deleted once cached
  }
  EXPECT_TRUE(QDir(root() + "/artifacts").entryList(QDir::Files).isEmpty());

  // The version: [1, duration µs, bit rate, audio stream, size, mtime ms, start, end].
  const MediaProbe probe = test::run(service_->probe(one.first));
  // The windows come from the probed duration, because the encoded file need not last exactly
  // 40000 ms.
  const auto [head, tail] = SeasonSkipService::windowsFor(probe.durationUs / 1000);
  const QFileInfo info(one.first.id);
  const QString base = cacheBase(one.first, head.start, head.end);
  // The audio stream is number 1 because ffmpeg puts the video first, as stream 0.
  EXPECT_EQ(QString::fromUtf8(fileText(base + ".version")),
            QStringLiteral("[1,%1,%2,1,%3,%4,0,%5]")
                .arg(probe.durationUs)
                .arg(probe.bitRate)
                .arg(info.size())
                .arg(info.lastModified().toMSecsSinceEpoch())
                .arg(head.end));
  const QByteArray bytes = fileText(base);
  // The cache is a plain run of four-byte values, so its length must divide by 4. The lower bound
  // shows that the window gave a fingerprint of real length.
  EXPECT_GT(bytes.size(), 122 * 4);
  EXPECT_EQ(bytes.size() % 4, 0);
  EXPECT_TRUE(QFile::exists(cacheBase(one.first, tail.start, tail.end)));
  // No partly written file is left beside the finished ones.
  EXPECT_TRUE(QDir(skipDir()).entryList({"*.part"}).isEmpty());

  // Again: every window from the cache.
  done = runBatch({one, two});
  EXPECT_EQ(done["status"], "succeeded");
  EXPECT_EQ(service_->tasks().size(), 4u);

  // A new modification time: that episode's windows again.
  {
    QFile file(one.first.id);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // The time moves back by an hour while the size stays the same. A check for newer files alone
    // would miss this, so the stored time has to be compared for any difference.
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                                 QFileDevice::FileModificationTime));
  }
  done = runBatch({one, two});
  EXPECT_EQ(done["status"], "succeeded");
  // Two more than the 4 before: the head and tail of the changed episode. The other one still
  // comes from the cache.
  EXPECT_EQ(service_->tasks().size(), 6u);

  // A cache file cut short is dropped and taken anew.
  const QString twoHead = cacheBase(two.first, head.start, head.end);
  // Six bytes are not a whole number of four-byte values. The `.version` file is left as it was
  // and still matches, so the length alone gives the damage away.
  ASSERT_TRUE(QFile::resize(twoHead, 6));
  done = runBatch({one, two});
  EXPECT_EQ(done["status"], "succeeded") << done.dump();
  // One more than 6: the damaged head is extracted again, while that episode's tail and both
  // windows of the other are reused.
  EXPECT_EQ(service_->tasks().size(), 7u);
  EXPECT_EQ(fileText(twoHead).size() % 4, 0);
  EXPECT_GT(fileText(twoHead).size(), 122 * 4);
}

TEST_F(SeasonSkipBatchTest, AnEpisodeOnAShareIsFingerprintedOnEveryBatch) {
  QString whyNot;
  test::SambaServer* samba = test::sharedSambaServer(&whyNot);
  if (!samba) GTEST_SKIP() << whyNot.toStdString();
  const QString shareFolder = samba->sharePath() + QStringLiteral("/SeasonSkipBatch");
  // The server is shared and may still hold this folder from before, and QFile::copy does not
  // overwrite an existing file.
  QDir(shareFolder).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(shareFolder));
  ASSERT_TRUE(QFile::copy(mediaDir_->filePath("ep2.mkv"), shareFolder + "/Show.S01E02.mkv"));
  open();
  test::run(sources_->save(test::loopbackSambaConfig(QStringLiteral("SeasonSkipBatch")),
                           QString::fromLatin1(test::SambaServer::kPassword)));
  const BrowseResult listed = test::run(
      sources_->browse(QStringLiteral("nas"), BrowseRequest{std::nullopt, std::nullopt, 0, 50}));
  std::optional<SourceEntry> shared;
  // The batch needs the reference the source itself gives out, so the file is looked up by name in
  // the listing.
  for (const SourceEntry& e : listed.entries)
    if (e.name == QLatin1String("Show.S01E02.mkv")) shared = e;
  ASSERT_TRUE(shared);
  const auto local = episode("ep1.mkv");
  const std::pair<ResourceRef, QString> remote{shared->ref, shared->name};

  OrderedJson done = runBatch({local, remote});
  ASSERT_EQ(done["status"], "succeeded") << done.dump();
  EXPECT_EQ(service_->tasks().size(), 4u);
  done = runBatch({local, remote});
  ASSERT_EQ(done["status"], "succeeded") << done.dump();
  // The count rises from 4 to 6: the local episode's two windows come from the cache, the remote
  // one's two are extracted again.
  EXPECT_EQ(service_->tasks().size(), 6u);
  // The share's output is written like any other but never read back: its version holds no size
  // or time that could tell a changed file.
  EXPECT_EQ(QDir(skipDir()).entryList({SeasonSkipService::key(remote.first) + "-*.chroma"}).size(),
            2);
  EXPECT_EQ(QDir(skipDir()).entryList({SeasonSkipService::key(local.first) + "-*.chroma"}).size(),
            2);
}

TEST_F(SeasonSkipBatchTest, FindsTheSeasonsIntrosAndOutrosAndKeepsTheUsersCorrections) {
  QString error;
  const QList<test::SeasonEpisode> season = test::writeSeason(folder() + "/season", {}, &error);
  ASSERT_EQ(season.size(), 4) << error.toStdString();
  open();
  QList<std::pair<ResourceRef, QString>> episodes;
  for (const test::SeasonEpisode& e : season)
    episodes.append({ResourceRef{kLocalMediaInstance, e.path}, QFileInfo(e.path).fileName()});
  OrderedJson done = runBatch(episodes);
  ASSERT_EQ(done["status"], "succeeded") << done.dump();
  EXPECT_EQ(done["completed_episodes"], 4);
  EXPECT_EQ(done["matches"], 7);  // four intros, three outros

  // The segment of the given kind, or nullopt if there is none. If a kind occurred twice the last
  // one would be returned.
  auto segmentOf = [](const QList<SkipSegment>& list, const QString& kind) {
    std::optional<SkipSegment> found;
    for (const SkipSegment& s : list)
      if (s.kind == kind) found = s;
    return found;
  };
  for (int i = 0; i < season.size(); ++i) {
    const test::SeasonEpisode& e = season[i];
    const ResourceRef& ref = episodes[i].first;
    const QList<SkipSegment> stored = test::run(store_->segments(ref));
    const std::optional<SkipSegment> intro = segmentOf(stored, "intro");
    ASSERT_TRUE(intro) << i;
    EXPECT_NEAR(double(intro->start), double(e.introStartMs), 1000) << i;
    // The end may run up to 4 s past the true one but not fall short of it, while the start may be
    // off by 1 s either way.
    EXPECT_GE(intro->end, e.introEndMs) << i;
    EXPECT_LE(intro->end, e.introEndMs + 4000) << i;
    EXPECT_GT(intro->confidence, 0.5) << i;
    EXPECT_LE(intro->confidence, 1.0) << i;
    EXPECT_FALSE(intro->corrected);
    const std::optional<SkipSegment> outro = segmentOf(stored, "outro");
    // One episode of the four has no outro, which is why 7 matches are expected and not 8; for
    // that one none may be stored.
    if (e.outroStartMs) {
      ASSERT_TRUE(outro) << i;
      EXPECT_NEAR(double(outro->start), double(*e.outroStartMs), 1000) << i;
      const qint64 probed = durationMs(ref);
      EXPECT_LE(outro->end, probed) << i;  // cut to the episode
      EXPECT_GE(outro->end, probed - 1000) << i;
    } else {
      EXPECT_FALSE(outro) << i;
    }
    // The file is named by the digest of ["@local", path], its confidences written as reals.
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash("[\"@local\",\"" + e.path.toUtf8() + "\"]",
                                                     QCryptographicHash::Sha256)
                                .toHex());
    const QByteArray text = fileText(skipDir() + "/" + digest + ".json");
    const Json doc = parseJson(text);
    // Each file has been written once so far, by the batch.
    EXPECT_EQ(doc["revision"], 1);
    ASSERT_EQ(doc["segments"].size(), stored.size());
    for (const Json& segment : doc["segments"])
      EXPECT_TRUE(segment["confidence"].is_number_float());
  }

  // A corrected intro outlives the next batch; the stored automatic outro gives way to the new.
  const ResourceRef third = episodes[2].first;
  // Taken before the next lines overwrite it, so the second batch's result can be compared with
  // it.
  const std::optional<SkipSegment> detectedOutro =
      segmentOf(test::run(store_->segments(third)), "outro");
  ASSERT_TRUE(detectedOutro);
  test::run(store_->save(third, {{"outro", 1000, 2000, 0.1, false}}));
  test::run(store_->correct(third, {"intro", 38000, 61000, 1, false}));
  const size_t tasks = service_->tasks().size();
  done = runBatch(episodes);
  ASSERT_EQ(done["status"], "succeeded") << done.dump();
  // The third episode's intro still counts as a match although the corrected one is kept in its
  // place.
  EXPECT_EQ(done["matches"], 7);
  EXPECT_EQ(service_->tasks().size(), tasks);  // every window from the cache
  // The new outro equals the first in every field, confidence included: the same cached
  // fingerprints give the same result.
  EXPECT_EQ(test::run(store_->segments(third)),
            (QList<SkipSegment>{{"intro", 38000, 61000, 1.0, true}, *detectedOutro}));
}

}  // namespace
}  // namespace cdl
