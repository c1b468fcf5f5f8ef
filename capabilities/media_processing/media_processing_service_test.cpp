#include "capabilities/media_processing/media_processing_service.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThreadPool>
#include <algorithm>

#include "core/async/detach.h"
#include "data/library/library_database.h"
#include "data/library/library_writer.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

using namespace std::chrono_literals;

const QString kServiceFakeLibrary = QStringLiteral(CDL_BINARY_DIR "/tests/fake_cinderlux_ffmpeg.so");

// The scripting side of the fake media library (see tests/support/fake_media_library.c).
struct ServiceFakeMedia {
  void (*scriptJob)(int, int, int, int, int, int, long long, long long, long long) = nullptr;
  void (*setProbe)(int, const char*) = nullptr;
  void (*setCapabilities)(const char*) = nullptr;
  const char* (*outputs)() = nullptr;
  void (*reset)() = nullptr;
  // The library is opened once and not closed, so these pointers stay valid for the whole run. The
  // fixture's processor is given the same path, which is how a script set here reaches its jobs.
  static ServiceFakeMedia& get() {
    static ServiceFakeMedia f = [] {
      ServiceFakeMedia c;
      void* h = dlopen(kServiceFakeLibrary.toUtf8().constData(), RTLD_NOW);
      // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
      // return one.
      EXPECT_TRUE(h) << dlerror();
      c.scriptJob = reinterpret_cast<decltype(c.scriptJob)>(dlsym(h, "fake_media_script_job"));
      c.setProbe = reinterpret_cast<decltype(c.setProbe)>(dlsym(h, "fake_media_set_probe"));
      c.setCapabilities =
          reinterpret_cast<decltype(c.setCapabilities)>(dlsym(h, "fake_media_set_capabilities"));
      c.outputs = reinterpret_cast<decltype(c.outputs)>(dlsym(h, "fake_media_outputs"));
      c.reset = reinterpret_cast<decltype(c.reset)>(dlsym(h, "fake_media_reset"));
      return c;
    }();
    return f;
  }
};

// The root is taken by value, so the coroutine's frame owns its copy.
QCoro::Task<std::optional<QString>> serviceRootIs(QString root) { co_return root; }

// A root that answers only when the test opens the gate: a slow start-up recovery.
QCoro::Task<std::optional<QString>> serviceRootAfter(QString root, QFuture<void> gate) {
  co_await gate;
  co_return root;
}

// A source whose items resolve to the address in their id.
class AddressSource : public SourceCapability {
 public:
  explicit AddressSource(std::shared_ptr<int> releases) : releases_(std::move(releases)) {}
  QCoro::Task<BrowseResult> browse(BrowseRequest, CallContext) override { co_return {}; }
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest request,
                                                       CallContext) override {
    // The callback gets its own share of the counter, so a stream released after its source is
    // gone is still counted.
    auto releases = releases_;
    PlayableStream::ReleaseCallback release = [releases]() -> QCoro::Task<void> {
      ++*releases;
      co_return;
    };
    co_return PlayableStream::create(QUrl(request.ref.id), {}, release);
  }
  QCoro::Task<void> dispose() override { co_return; }

 private:
  std::shared_ptr<int> releases_;
};

class MediaProcessingServiceTest : public test::SourceManagerTest {
 protected:
  void SetUp() override {
    SourceManagerTest::SetUp();
    // The fake library's state belongs to the process, so scripts left by an earlier test have to
    // go first.
    ServiceFakeMedia::get().reset();
    ServiceFakeMedia::get().setCapabilities(
        R"({"abi":1,"ffmpeg":"fake","encoders":["pcm_s16le","aac","mpeg4","mjpeg","libwebp","subrip"],
            "muxers":["wav","mp4","matroska","srt","chromaprint"]})");
    ServiceFakeMedia::get().setProbe(0, kFilmProbe);
    // Two steps of 10 ms: the default job ends quickly, and tests that need a busy one script it
    // longer.
    script(2, 10);
    processor.setPollInterval(10ms);
    root = dir.filePath("media_processing");
    dbPath = dir.filePath("library.sqlite3");
    // This connection only creates the tables and closes with SetUp(). The writer and the tests
    // share the next one, and makeService() opens a third for the service.
    auto db = LibraryDatabase::openPath(dbPath);
    LibraryDatabase::initialize(db, false);
    writes = LibraryDatabase::openPath(dbPath);
    scope = std::make_unique<LibraryWriteScope>(&writes);
    writer = std::make_unique<InlineLibraryWriter>(scope.get());
    // The brackets and the extension are there on purpose: they show in the artifact's name what
    // safeName() replaces and cuts.
    input = dir.filePath("Movie (2020).mkv");
    QFile file(input);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The content is no film. The file only has to exist, as the fake library answers the probe
    // itself.
    file.write("film");
  }
  void makeService(MediaProcessingService::RootProvider provider = {}) {
    // A copy, so the provider does not depend on the fixture object.
    const QString r = root;
    if (!provider) provider = [r] { return serviceRootIs(r); };
    // The null switches count as switched on, so only the fake library decides whether the service
    // is available.
    service = std::make_unique<MediaProcessingService>(LibraryDatabase::openPath(dbPath), provider,
                                                       sources.get(), nullptr, writer.get(),
                                                       &processor);
  }
  // A job lasts about steps times stepMs, so script(400, 10) keeps it busy for four seconds. The
  // default of 64 bytes is the output size that the quota sums in the tests build on.
  static void script(int steps, int stepMs, long long bytes = 64) {
    ServiceFakeMedia::get().scriptJob(0, 0, 4, 0, steps, stepMs, 60000000, bytes, 0);
  }
  OrderedJson submitSpeech(const ResourceRef& ref, PlanRequest request = {},
                           const QString& name = "Movie (2020).mkv") {
    // The 1 has to equal the preset's current revision, or submit() refuses with
    // presetIncompatible.
    return test::run(service->submit(MediaOperation::extractAudio, "audio.speech.wav", 1, ref,
                                     request, name));
  }
  ResourceRef local() const { return {"@local", input}; }
  QString status(const OrderedJson& task) {
    return QString::fromStdString(
        service->task(QString::fromStdString(task["task_id"].get<std::string>()))
            ->value("status", std::string()));
  }
  OrderedJson current(const OrderedJson& task) {
    return *service->task(QString::fromStdString(task["task_id"].get<std::string>()));
  }
  // "interrupted" and "cancelling" do not end the wait. The state comes from the row each time, so
  // true means that the final write is done.
  bool waitFinal(const OrderedJson& task) {
    return test::waitUntil([&] {
      const QString s = status(task);
      return s == "succeeded" || s == "failed" || s == "cancelled";
    });
  }
  // The default path names no file, which is enough where only the stored bytes count. The last
  // value, 1, is the creation time and makes the row older than any output of a real job.
  void addArtifact(const QString& id, qint64 bytes, const QString& path = "/gone",
                   const QString& kind = "audio") {
    writes.execute("INSERT INTO media_artifacts VALUES (?,?,?,?,?,?,?)", id, QString("t"), kind,
                   path, QString("n"), static_cast<long long>(bytes), 1LL);
  }
  // A saved subtitle's binding naming the artifact.
  void bindSubtitle(const QString& artifact) {
    writes.execute(
        "INSERT INTO subtitle_bindings(id,task_id,subtitle_artifact_id,resource_source,"
        "resource_item,range_start_ms,range_end_ms,partial,format,created) "
        "VALUES (?,'subtitle-t',?,'@local',?,0,1000,0,'srt',1)",
        QString("binding-") + artifact, artifact, input);
  }
  void addTranscription(const QString& id, const QString& caller, const QString& state,
                        const QString& column, const QString& artifact) {
    // The column name is joined into the SQL so that one helper can link an artifact either as a
    // run's audio or as its transcript.
    writes.execute(
        "INSERT INTO transcription_tasks(id,caller,transcribe,resource_source,resource_item,"
        "resource_name,range_start_ms,state," + column.toStdString() + ",created,updated) "
        "VALUES (?,?,1,'@local',?,'Movie.mkv',0,?,?,1,1)",
        id, caller, input, state, artifact);
  }
  // The stored start of 5 microseconds gives retry() a request to rebuild. Without an output the
  // column stays null, as for a task that ended before it had a file.
  void addTask(const QString& id, const QString& state, const QString& preset = "audio.speech.wav",
               const std::optional<QString>& output = std::nullopt) {
    writes.execute(
        "INSERT INTO processing_tasks(id,operation,preset_id,preset_revision,resource_source,"
        "resource_item,resource_name,params,state,output,created,updated) "
        "VALUES (?,?,?,1,'@local',?,'Movie.mkv','{\"start_us\":5}',?,?,1,1)",
        id, QString("extractAudio"), preset, input, state, output);
  }

  static constexpr const char* kFilmProbe =
      R"({"container":"matroska","duration_us":60000000,"streams":[
          {"index":0,"type":"video","codec":"h264","decodable":true},
          {"index":1,"type":"audio","codec":"aac","decodable":true}]})";

  QTemporaryDir dir = test::makeTempDir();
  QString root, dbPath, input;
  sql::Database writes;
  std::unique_ptr<LibraryWriteScope> scope;
  std::unique_ptr<InlineLibraryWriter> writer;
  MediaProcessor processor{kServiceFakeLibrary};
  std::unique_ptr<SourceManager> sources;
  // Declared last and therefore destroyed first: its destructor cancels jobs of the processor
  // above, and it holds a plain pointer to the writer.
  std::unique_ptr<MediaProcessingService> service;
};

// Gives "code:reason", with "-" for a missing reason, and nothing when the call succeeds, so an
// expected refusal that does not happen fails the comparison. Other exceptions pass through.
std::optional<QString> mediaReason(const std::function<void()>& call) {
  try {
    call();
  } catch (const MediaException& e) {
    return e.codeName() + ":" + e.reason().value_or("-");
  }
  return std::nullopt;
}

}  // namespace

TEST_F(MediaProcessingServiceTest, RunsATaskToAnArtifactAndJoinsIdenticalRequests) {
  makeService();
  // About 300 ms of work, long enough for the second submission to find the first one unfinished.
  script(30, 10);
  QList<QString> seen;  // the row as each change event finds it
  QObject::connect(service.get(), &MediaProcessingService::changed, service.get(),
                   [&](const QString& id) {
                     // Reading the row inside the handler checks that the event comes after its
                     // write; an event sent too early would show the old state here.
                     seen << QString::fromStdString(service->task(id)->value("status", std::string()));
                   });
  const OrderedJson first = submitSpeech(local());
  EXPECT_TRUE(first["status"] == "queued" || first["status"] == "preparing");
  // Only the name differs, and it is not part of the comparison, so this joins the running task.
  const OrderedJson again = submitSpeech(local(), {}, "other name");
  EXPECT_EQ(again["task_id"], first["task_id"]);
  ASSERT_TRUE(waitFinal(first));
  const OrderedJson done = current(first);
  EXPECT_EQ(done["status"], "succeeded");
  EXPECT_EQ(done["artifact"]["kind"], "audio");
  // The name is built from safeName()'s "Movie _2020_", the preset id "audio.speech.wav" and the
  // extension ".wav", hence the doubled ending.
  EXPECT_EQ(done["artifact"]["name"], "Movie _2020_.audio.speech.wav.wav");
  EXPECT_EQ(done["artifact"]["bytes"], 64);
  EXPECT_EQ(done["processed_ms"], 60000);
  EXPECT_EQ(done["progress"], 1.0);
  // The insert of the queued row raises no event, so "preparing" is the first state a listener
  // sees.
  EXPECT_EQ(seen.first(), "preparing");
  EXPECT_EQ(seen.last(), "succeeded");
  // About 300 ms of progress: the first row and the final one, nothing in between.
  EXPECT_LE(seen.count("running") + seen.count("queued"), 2) << seen.join(",").toStdString();
  const auto output = service->taskOutput(QString::fromStdString(first["task_id"]));
  ASSERT_TRUE(output);
  EXPECT_TRUE(QFileInfo(output->path).isFile());
  EXPECT_TRUE(output->path.startsWith(root + "/artifacts/task-"));

  // The first task has ended, so the same request is no longer joined and gets a row of its own.
  const OrderedJson later = submitSpeech(local());
  EXPECT_NE(later["task_id"], first["task_id"]);
  EXPECT_TRUE(waitFinal(later));
}

TEST_F(MediaProcessingServiceTest, RefusesSubmissionsWhileTheQuotaIsFull) {
  makeService();
  script(400, 10);  // four seconds
  const OrderedJson running = submitSpeech(local());
  // One byte below the quota, so the next submission still passes. The binding makes the artifact
  // referenced, which keeps eviction from freeing its space.
  addArtifact("artifact-a", MediaProcessingService::kArtifactQuota - 1);
  bindSubtitle("artifact-a");
  PlanRequest other;
  // A different start gives different params, so this is a new task and not a join.
  other.start = 1s;
  const OrderedJson accepted = submitSpeech(local(), other);
  EXPECT_TRUE(accepted.contains("task_id"));
  // Now the used bytes equal the quota, which already counts as full.
  writes.execute("UPDATE media_artifacts SET bytes=bytes+1");
  PlanRequest third;
  third.start = 2s;
  // The empty request matches the task still running and is refused all the same, because the
  // quota is checked before the search for duplicates.
  for (const PlanRequest& r : {PlanRequest{}, third})
    EXPECT_EQ(mediaReason([&] { submitSpeech(local(), r); }), "noSpace:artifact_quota");
  // Both jobs are still running, so they are ended here and not left to the fixture's destruction.
  test::run(service->cancel(QString::fromStdString(running["task_id"])));
  test::run(service->cancel(QString::fromStdString(accepted["task_id"])));
  EXPECT_TRUE(waitFinal(running));
  EXPECT_TRUE(waitFinal(accepted));
}

TEST_F(MediaProcessingServiceTest, EvictsUnreferencedArtifactsOldestFirstWhenTheQuotaIsFull) {
  makeService();
  service->setArtifactQuota(300);
  std::vector<OrderedJson> outputs;  // three finished outputs of 64 bytes, oldest first
  for (int i = 0; i < 3; ++i) {
    PlanRequest r;
    r.start = std::chrono::seconds(i);
    outputs.push_back(submitSpeech(local(), r));
    // Waiting for each output before the next fixes their order of creation, on which the order of
    // eviction depends.
    ASSERT_TRUE(waitFinal(outputs.back()));
    ASSERT_EQ(status(outputs.back()), "succeeded");
  }
  const auto artifactOf = [&](const OrderedJson& task) {
    return QString::fromStdString(task["artifact"]["artifact_ref"].get<std::string>());
  };
  // Read now, because an evicted artifact has no path to ask for afterwards.
  const QString firstPath = *service->artifactPath(artifactOf(current(outputs[0])));
  // Older than every output: referenced ones of 170 bytes and a finished run's speech audio.
  struct Old {
    QString id;
    qint64 bytes;
    bool kept;
  };
  // With the three outputs these make 192 + 220 = 412 bytes against a quota of 300. Each kept one
  // is held by a different kind of reference, set up below.
  const std::vector<Old> old{{"artifact-saved", 50, true},   {"artifact-running", 50, true},
                             {"artifact-debug", 50, true},   {"artifact-published", 20, true},
                             {"artifact-finished", 50, false}};
  for (qsizetype i = 0; i < qsizetype(old.size()); ++i) {
    const QString path = dir.filePath(old[i].id);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(old[i].bytes, 'x'));
    addArtifact(old[i].id, old[i].bytes, path);
    // Creation times 10 to 14 lie far before those of the real outputs, so eviction comes to these
    // five first and has to pass over the referenced ones.
    writes.execute("UPDATE media_artifacts SET created=? WHERE id=?", 10LL + i, old[i].id);
  }
  bindSubtitle("artifact-saved");
  // The reference alone does not decide: audio is held by a run in progress or by a debug run,
  // while a finished "ai" run holds its transcript but no longer its audio.
  addTranscription("subtitle-running", "ai", "running", "audio_artifact_id", "artifact-running");
  addTranscription("subtitle-debug", "debug", "succeeded", "audio_artifact_id", "artifact-debug");
  addTranscription("subtitle-published", "ai", "succeeded", "transcript_artifact_id",
                   "artifact-published");
  addTranscription("subtitle-finished", "ai", "succeeded", "audio_artifact_id",
                   "artifact-finished");

  // A caller is about to read the oldest output; the second was released again.
  const QString firstTask = QString::fromStdString(outputs[0]["task_id"].get<std::string>());
  const QString secondTask = QString::fromStdString(outputs[1]["task_id"].get<std::string>());
  // Keeping is counted for each task: the second goes from 1 back to 0 and can be evicted again,
  // while the first stays at 1.
  service->keepOutput(firstTask);
  service->keepOutput(secondTask);
  service->releaseOutput(secondTask);

  // 412 bytes: the finished run's audio and then the oldest output not kept go, 298 remain.
  const QString secondPath = *service->artifactPath(artifactOf(current(outputs[1])));
  PlanRequest next;
  next.start = 9s;
  // Eviction goes from 412 to 362 with the finished run's audio, passes over the kept first output
  // and reaches 298 with the second. That is below 300, so the third output stays.
  const OrderedJson accepted = submitSpeech(local(), next);
  ASSERT_TRUE(accepted.contains("task_id"));
  EXPECT_TRUE(current(outputs[0]).contains("artifact"));
  EXPECT_TRUE(QFileInfo::exists(firstPath));
  EXPECT_FALSE(current(outputs[1]).contains("artifact"));
  EXPECT_FALSE(QFileInfo::exists(secondPath));
  // Eviction also clears the link in the transcription row, so no row points to a deleted
  // artifact.
  EXPECT_FALSE(writes.queryText(
      "SELECT audio_artifact_id FROM transcription_tasks WHERE id='subtitle-finished'"));
  for (const Old& o : old) {
    EXPECT_EQ(service->artifactPath(o.id).has_value(), o.kept) << o.id.toStdString();
    EXPECT_EQ(QFileInfo::exists(dir.filePath(o.id)), o.kept) << o.id.toStdString();
  }
  EXPECT_TRUE(current(outputs[2]).contains("artifact"));
  ASSERT_TRUE(waitFinal(accepted));
  EXPECT_EQ(status(accepted), "succeeded");

  // Referenced artifacts alone fill the quota: the submission fails and evicts nothing.
  writes.execute("UPDATE media_artifacts SET bytes=300 WHERE id='artifact-saved'");
  PlanRequest last;
  last.start = 10s;
  EXPECT_EQ(mediaReason([&] { submitSpeech(local(), last); }), "noSpace:artifact_quota");
  // The first output is still kept from above, so it is the third one and the accepted task's
  // output that show nothing was evicted.
  for (int i : {0, 2}) EXPECT_TRUE(current(outputs[i]).contains("artifact")) << i;
  EXPECT_TRUE(current(accepted).contains("artifact"));
}

TEST_F(MediaProcessingServiceTest, OpensOnlyLocalFilesAndLoopbackStreams) {
  auto releases = std::make_shared<int>(0);
  SourceManagerOptions options;
  options.factory = [releases](const SourceConfig&, const QString&, std::shared_ptr<CloudTokenSession>,
                               bool) -> SourceObject { return std::make_shared<AddressSource>(releases); };
  // Replaced before makeService(), since the service takes its source manager at construction.
  sources = manager(false, options);
  test::run(sources->save(SourceManagerTest::local("remote"), QString()));
  makeService();
  // The relative name is a file of the working directory: only the rule refuses it.
  const QString workingDirectory = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  ASSERT_TRUE(QFileInfo("Movie (2020).mkv").isFile());
  struct Case {
    ResourceRef ref;
    QString expected;
  };
  const std::vector<Case> cases{
      {{"@local", "Movie (2020).mkv"}, "inputUnavailable"},
      {{"@local", input + ".missing"}, "inputUnavailable"},
      {{"remote", "https://127.0.0.1/film.mkv"}, "accessDenied"},
      {{"remote", "http://192.168.1.5:8096/film.mkv"}, "accessDenied"},
      {{"remote", "http://localhost:9/film.mkv"}, "succeeded"},
  };
  int expectedReleases = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref.id.toStdString());
    const OrderedJson task = submitSpeech(c.ref);
    ASSERT_TRUE(waitFinal(task));
    const OrderedJson ended = current(task);
    // A task without an error code reads as "succeeded", so one column covers both outcomes.
    EXPECT_EQ(QString::fromStdString(ended.value("error_code", std::string("succeeded"))), c.expected);
    if (c.expected == "accessDenied") {
      EXPECT_EQ(ended["reason"], "remote_stream_requires_download");
      EXPECT_EQ(ended["retryable"], false);
    }
    // The count grows over the cases, by one for each remote stream. A refused stream has to be
    // released just like one that was used.
    if (c.ref.instance == "remote") ++expectedReleases;
    EXPECT_TRUE(test::waitUntil([&] { return *releases == expectedReleases; }));
  }
  QDir::setCurrent(workingDirectory);
}

TEST_F(MediaProcessingServiceTest, CancelsAWaitingTaskWithoutAJobAndRetriesOnlyEndedOnes) {
  makeService();
  script(100000, 10);  // runs until cancelled
  const OrderedJson busy = submitSpeech(local());
  // Tasks prepare side by side, so the second one waits behind the first only once the first
  // one's job is in the library.
  const QString busyId = QString::fromStdString(busy["task_id"].get<std::string>());
  ASSERT_TRUE(
      test::waitUntil([&] { return QString(ServiceFakeMedia::get().outputs()).contains(busyId); }));
  PlanRequest other;
  other.start = 1s;
  const OrderedJson waiting = submitSpeech(local(), other);
  // Waits until the second job stands in the processor's queue, so the cancel below meets a job
  // that has not started.
  ASSERT_TRUE(test::waitUntil([&] { return processor.queuedCount() == 1; }));
  const OrderedJson cancelled = test::run(service->cancel(QString::fromStdString(waiting["task_id"])));
  ASSERT_TRUE(waitFinal(waiting));
  EXPECT_EQ(current(waiting)["status"], "cancelled");
  EXPECT_EQ(current(waiting)["error_code"], "cancelled");
  test::run(service->cancel(QString::fromStdString(busy["task_id"])));
  ASSERT_TRUE(waitFinal(busy));
  // The fake library lists one line for each job it was given, so a single line break shows that
  // the waiting job never reached it.
  EXPECT_EQ(QString(ServiceFakeMedia::get().outputs()).count('\n'), 1)  // only the busy one ran
      << ServiceFakeMedia::get().outputs() << current(busy).dump() << current(waiting).dump();

  script(1, 5);
  // "interrupted" is one of the three states retry() accepts, and planting the row avoids a
  // restart to get there.
  addTask("task-000000000001", "interrupted");
  const OrderedJson again = test::run(service->retry("task-000000000001"));
  EXPECT_EQ(again["attempt_of"], "task-000000000001");
  ASSERT_TRUE(waitFinal(again));
  EXPECT_EQ(current(again)["status"], "succeeded");
  // The retried task succeeded, and a succeeded task can't be retried; an unknown id below fails
  // earlier, with "task" as its reason.
  EXPECT_EQ(mediaReason([&] { test::run(service->retry(QString::fromStdString(again["task_id"]))); }),
            "invalidArgument:task_not_retryable");
  EXPECT_EQ(mediaReason([&] { test::run(service->retry("task-ffffffffffff")); }),
            "invalidArgument:task");
  // The planted start of 5 microseconds is less than a millisecond, so it comes back as 0 and not
  // as a missing value.
  EXPECT_EQ(service->taskOutput(QString::fromStdString(again["task_id"]))->startMs, 0);
}

TEST_F(MediaProcessingServiceTest, ServesSubtitleTextInPages) {
  makeService();
  auto write = [&](const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    // The kind has to be "subtitle"; every text file written here is otherwise an ordinary
    // artifact row.
    addArtifact("artifact-" + name, bytes.size(), path, "subtitle");
    return "artifact-" + name;
  };
  // 15999 letters then a character outside the Basic Multilingual Plane: the page stops before it.
  const QString pair = write("pair.srt", QByteArray(15999, 'a') + "\xF0\x9F\x98\x80" + "tail");
  const OrderedJson first = test::run(service->subtitleText(pair, 0));
  // Offsets count UTF-16 units: 15999 letters, 2 for the emoji and 4 for "tail" make 16005. A full
  // page of 16000 would end between the emoji's two halves, so this one is a unit shorter.
  EXPECT_EQ(first["text"].get<std::string>().size(), 15999u);
  EXPECT_EQ(first["next_offset"], 15999);
  EXPECT_EQ(first["total_characters"], 16005);
  const QString letters = write("letters.srt", QByteArray(16001, 'a'));
  const OrderedJson full = test::run(service->subtitleText(letters, 0));
  EXPECT_EQ(full["text"].get<std::string>(), std::string(16000, 'a'));
  EXPECT_EQ(full["next_offset"], 16000);
  EXPECT_EQ(test::run(service->subtitleText(letters, 16000))["text"], "a");
  // An offset equal to the length is still valid and gives an empty last page without next_offset;
  // one unit further is refused.
  const OrderedJson end = test::run(service->subtitleText(pair, 16005));
  EXPECT_EQ(end["text"], "");
  EXPECT_FALSE(end.contains("next_offset"));
  EXPECT_EQ(mediaReason([&] { test::run(service->subtitleText(pair, 16006)); }), "invalidArgument:offset");

  // Exactly 2 MiB is still served, and one byte more is refused below.
  const QString largest = write("largest.srt", QByteArray(2097152, 'b'));
  EXPECT_EQ(test::run(service->subtitleText(largest, 2097152 - 5))["text"], "bbbbb");
  const QString tooLarge = write("large.srt", QByteArray(2097153, 'b'));
  EXPECT_EQ(mediaReason([&] { test::run(service->subtitleText(tooLarge, 0)); }),
            "presetIncompatible:subtitle_text_too_large");
  // The bytes FF and FE can't occur in UTF-8, so this fails in decoding and not by its size or
  // name.
  const QString bad = write("bad.vtt", "\xff\xfe");
  EXPECT_EQ(mediaReason([&] { test::run(service->subtitleText(bad, 0)); }),
            "inputUnsupported:subtitle_not_utf8");
  // These bytes are valid UTF-8 and few, so neither of the two earlier checks can be what refuses
  // the bundle.
  const QString bundle = write("pair.zip", "zip");
  EXPECT_EQ(mediaReason([&] { test::run(service->subtitleText(bundle, 0)); }),
            "presetIncompatible:bitmap_or_bundled_subtitle");
  EXPECT_EQ(mediaReason([&] { test::run(service->subtitleText("artifact-none", 0)); }),
            "invalidArgument:subtitle_artifact_required");
}

// The size is checked before the read on a worker; a file that grows past 2 MiB in between is
// refused all the same, not served empty.
TEST_F(MediaProcessingServiceTest, ASubtitleFileThatGrowsPastTheLimitBeforeItIsReadIsRefused) {
  makeService();
  const QString path = dir.filePath("growing.srt");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("1\n00:00:01,000 --> 00:00:02,000\nhi\n");
  }
  addArtifact("artifact-growing", 40, path, "subtitle");
  // The workers are held while the file grows.
  QThreadPool* pool = QThreadPool::globalInstance();
  const int threads = pool->maxThreadCount();
  // With one thread, and that one held by the job below, the page's read has to stay in the queue.
  pool->setMaxThreadCount(1);
  // The held job may outlive a test that failed early: it is let go, and the pool given back
  // its threads, however the test ends.
  auto held = std::make_shared<QSemaphore>();
  const auto restorePool = qScopeGuard([pool, threads, held] {
    held->release();
    pool->setMaxThreadCount(threads);
  });
  pool->start([held] { held->acquire(); });
  std::optional<QString> outcome;
  // What the coroutine needs comes in as parameters, which live in its frame, and not as captures,
  // which belong to the lambda object.
  auto reading = [](MediaProcessingService* s, std::optional<QString>* out) -> QCoro::Task<void> {
    QCoro::Task<OrderedJson> page = s->subtitleText("artifact-growing", 0);
    // The exception is raised where the task is awaited, so the co_await has to stand inside the
    // try.
    try {
      const OrderedJson text = co_await std::move(page);
      *out = "text:" + QString::fromStdString(text["text"].get<std::string>()).left(10);
    } catch (const MediaException& e) {
      *out = e.codeName() + ":" + e.reason().value_or("-");
    }
  };
  // The size check has passed by the time this returns, while the read still waits for a thread.
  // Only then does the file grow.
  detach(reading(service.get(), &outcome), "subtitle page");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(QByteArray(2097152, 'b'));
  }
  // Lets the held job end so that the read can start. The guard releases once more at the end,
  // which only leaves a spare permit.
  held->release();
  ASSERT_TRUE(test::waitUntil([&] { return outcome.has_value(); }));
  pool->setMaxThreadCount(threads);
  EXPECT_EQ(*outcome, "presetIncompatible:subtitle_text_too_large");
}

// About 2.5 s of job: progress rows at least a second apart by their "updated" time (that of
// the progress); a cancel writes "cancelling" at once, before the end.
TEST_F(MediaProcessingServiceTest, WritesProgressAtMostOnceASecondAndCancellingAtOnce) {
  makeService();
  // 250 steps of 10 ms, so the one-second rule leaves room for progress rows near 0, 1 and 2
  // seconds.
  script(250, 10);
  struct Row {
    QString status;
    qint64 updated;
    bool progress;  // written by the progress of the job (its total is known)
  };
  QList<Row> rows;
  QObject::connect(
      service.get(), &MediaProcessingService::changed, service.get(), [&](const QString& id) {
        const OrderedJson t = *service->task(id);
        // The task's JSON does not carry this time, so it is read from the table through the other
        // connection.
        const qint64 updated =
            writes.queryInt("SELECT updated FROM processing_tasks WHERE id=?", id).value_or(-1);
        rows.append({QString::fromStdString(t["status"].get<std::string>()), updated,
                     t.contains("total_ms")});
      });
  const OrderedJson task = submitSpeech(local());
  ASSERT_TRUE(waitFinal(task));
  EXPECT_EQ(status(task), "succeeded");
  QList<qint64> times;
  QStringList shown;
  for (const Row& r : rows) {
    shown << r.status + "@" + QString::number(r.updated);
    // The succeeded row also knows the total but is written by the end of the task, not by the
    // progress rule, so it is left out.
    if (r.progress && r.status != "succeeded") times << r.updated;
  }
  // The last one is the job's final progress (its counts only, always written).
  ASSERT_GE(times.size(), 3) << shown.join(' ').toStdString();
  times.removeLast();
  for (qsizetype i = 1; i < times.size(); ++i)
    EXPECT_GE(times[i] - times[i - 1], 1000) << shown.join(' ').toStdString();

  rows.clear();
  script(100000, 10);  // runs until cancelled
  PlanRequest other;
  other.start = 1s;
  const OrderedJson slow = submitSpeech(local(), other);
  // Waits for a running row, so that the cancel meets a job at work and not one still preparing.
  ASSERT_TRUE(test::waitUntil([&] {
    return std::any_of(rows.begin(), rows.end(),
                       [](const Row& r) { return r.status == "running"; });
  }));
  const qsizetype before = rows.size();
  const OrderedJson asked = test::run(service->cancel(QString::fromStdString(slow["task_id"])));
  EXPECT_EQ(asked["status"], "cancelling");
  ASSERT_GT(rows.size(), before);
  // The index taken before the cancel points to the first row written after it, which shows that
  // "cancelling" did not wait for the one-second rule.
  EXPECT_EQ(rows[before].status, "cancelling");
  ASSERT_TRUE(waitFinal(slow));
  EXPECT_EQ(status(slow), "cancelled");
}

TEST(MediaProcessingSafeName, KeepsTheLastSegmentLettersAndCjk) {
  // Only the last dot ends a name: "Heat.1995.mkv" loses ".mkv" and its other dot becomes "_". The
  // two brackets of the first case are replaced one for one.
  const std::vector<std::pair<QString, QString>> cases{
      {"Movie (2020).mkv", "Movie _2020_"},
      {"C:\\Films\\Heat.1995.mkv", "Heat_1995"},
      {"/mnt/tv/Show/s01e01.mp4", "s01e01"},
      {".hidden", "_hidden"},
      {"电影 名字.mkv", "电影 名字"},
      {QString::fromUtf8("a\xF0\x9F\x98\x80.mkv"), "a__"},
      {QString(70, 'x') + ".mkv", QString(60, 'x')},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(MediaProcessingService::safeName(name), expected) << name.toStdString();
}

TEST_F(MediaProcessingServiceTest, RecoveryInterruptsAdoptsAndDeletes) {
  const QString artifacts = root + "/artifacts";
  // All files and rows are in place before recover() runs, as a process that stopped midway would
  // leave them.
  QDir().mkpath(artifacts);
  QDir().mkpath(root + "/debug/x");
  auto touch = [](const QString& path, int bytes) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(bytes, 'z'));
  };
  for (const char* state : {"queued", "preparing", "running", "finalizing", "cancelling"})
    addTask(QString("task-s-") + state, state);
  addTask("task-done", "succeeded");
  touch(artifacts + "/task-adopt.wav", 77);
  // An interrupted task whose output file exists in full: recovery makes it an artifact instead of
  // throwing the work away.
  addTask("task-adopt", "interrupted", "audio.speech.wav", artifacts + "/task-adopt.wav");
  touch(artifacts + "/task-alien.wav", 5);
  // The same situation with a preset id that is not known, so the file can't be adopted and is
  // deleted.
  addTask("task-alien", "interrupted", "video.unknown", artifacts + "/task-alien.wav");
  touch(artifacts + "/task-x.wav.part", 5);
  touch(artifacts + "/stray.bin", 5);
  touch(artifacts + "/kept.wav", 9);
  // One artifact row with its file and one without: the first has to survive, while the second
  // loses its row and its link from task-done.
  addArtifact("artifact-kept", 9, artifacts + "/kept.wav");
  addArtifact("artifact-gone", 9, artifacts + "/gone.wav");
  writes.execute("UPDATE processing_tasks SET artifact_id='artifact-gone' WHERE id='task-done'");

  makeService();
  QStringList events;
  QObject::connect(service.get(), &MediaProcessingService::changed, service.get(),
                   [&](const QString& id) { events << id; });
  test::run(service->recover());

  for (const char* state : {"queued", "preparing", "running", "finalizing", "cancelling"}) {
    const OrderedJson t = *service->task(QString("task-s-") + state);
    EXPECT_EQ(t["status"], "interrupted") << state;
    EXPECT_EQ(t["error_code"], "interrupted");
    EXPECT_EQ(t["retryable"], true);
  }
  EXPECT_FALSE(QFileInfo::exists(root + "/debug"));
  QStringList left = QDir(artifacts).entryList(QDir::Files);
  left.sort();
  EXPECT_EQ(left, QStringList({"kept.wav", "task-adopt.wav"}));
  const OrderedJson adopted = *service->task("task-adopt");
  EXPECT_EQ(adopted["status"], "succeeded");
  // The planted row carried no size, so the 77 comes from the file itself.
  EXPECT_EQ(adopted["artifact"]["bytes"], 77);
  // The five interrupted tasks and the cleared link raise no event; only the adopted task does.
  EXPECT_EQ(events, QStringList{"task-adopt"});
  EXPECT_FALSE(service->artifactPath("artifact-gone"));
  EXPECT_FALSE(service->task("task-done")->contains("artifact"));
  // Read from the table, because the JSON hides a link to a missing artifact anyway and would not
  // show whether it was cleared.
  EXPECT_FALSE(writes.queryText("SELECT artifact_id FROM processing_tasks WHERE id='task-done'"));
}

TEST_F(MediaProcessingServiceTest, ASubmissionDuringASlowRecoveryWaitsAndKeepsItsArtifact) {
  script(1, 5);
  QDir().mkpath(root + "/artifacts");
  auto gate = std::make_shared<QPromise<void>>();
  gate->start();
  const QString r = root;
  // The root is only answered when the gate finishes, which holds recovery at a known point.
  makeService([r, gate] { return serviceRootAfter(r, gate->future()); });
  bool recovered = false;
  auto recovering = [](MediaProcessingService* s, bool* done) -> QCoro::Task<void> {
    QCoro::Task<void> work = s->recover();
    co_await std::move(work);
    *done = true;
  };
  // Recovery is started first, so it has closed the recovery gate before the submission asks
  // whether that is open.
  detach(recovering(service.get(), &recovered), "recovery");
  std::optional<OrderedJson> submitted;
  auto submitting = [](MediaProcessingService* s, ResourceRef ref,
                       std::optional<OrderedJson>* out) -> QCoro::Task<void> {
    QCoro::Task<OrderedJson> work =
        s->submit(MediaOperation::extractAudio, "audio.speech.wav", 1, ref, {}, "Movie.mkv");
    *out = co_await std::move(work);
  };
  detach(submitting(service.get(), local(), &submitted), "submission");
  // Gives the submission a chance to go on if nothing held it back; without this the next check
  // could pass for the wrong reason.
  QCoreApplication::processEvents();
  EXPECT_FALSE(submitted);  // waits for the recovery
  gate->finish();
  ASSERT_TRUE(test::waitUntil([&] { return recovered && submitted.has_value(); }));
  ASSERT_TRUE(waitFinal(*submitted));
  EXPECT_EQ(current(*submitted)["status"], "succeeded");
  // A submission that had not waited could have had its row interrupted or its part file deleted,
  // so the file's presence is the point of this test.
  EXPECT_TRUE(QFileInfo(*service->artifactPath(QString::fromStdString(
                  current(*submitted)["artifact"]["artifact_ref"]))).isFile());
}

}  // namespace cdl
