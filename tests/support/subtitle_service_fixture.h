/*
 * Sets up subtitle generation tests so that only the speech recognition is faked. SetUp() builds
 * the parts that outlast a service: the library file, its writer, the backend registry and the
 * media processor. A test then calls open(), which builds the source manager, the media service
 * and the subtitle service on top of them. The fixture and each scripted backend share one script
 * object, so a test can change the answers or read the recorded calls at any time. film() and
 * request() prepare the input, finish() waits for a run, and column() and count() read what was
 * stored.
 */
#pragma once

// The subtitle generation service over the real media processing service and media library, a
// library file in a temporary folder, the real backend registry, and a scripted speech backend
// of the test's own (the recognition is not what these tests are about).

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/speech/asr_backend_registry.h"
#include "capabilities/speech/subtitle_generation_service.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_writer.h"
#include "packages/media_binding/media_processor.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/test_support.h"

namespace cdl::test {

// What the scripted backend was asked and what it answers.
struct ScriptedSpeech {
  struct Call {
    QString wavPath;
    int64_t durationMs = 0;
    QString sha256;
    QString language;
    int64_t wavBytes = 0;
  };
  // A call is recorded before it can fail, so failed attempts take a number too. With `failing` =
  // {2} the first call answers, the second throws and the third answers again.
  QList<Call> calls;
  // The answer to a call (its 1-based number): the raw transcript in audio time.
  std::function<RawTranscript(const TranscriptionRequest&, int)> answer;
  // Calls that fail with this code (1-based numbers).
  QList<int> failing;
  QString failCode = QStringLiteral("backend_unreachable");
  // Read afresh by status() and transcribe(), so a test can change it between two runs on the same
  // service.
  QString modelRevision = QStringLiteral("rev-1");
  // When set, the id goes out through the request's callback during the call and again in the
  // result.
  std::optional<QString> remoteJob;
};

// Two sentences in one window of the audio: at 500..2500 and 3000..5000 ms.
inline RawTranscript scriptedSentences(const TranscriptionRequest& request, int) {
  RawTranscript raw;
  raw.language = QStringLiteral("en");
  raw.audioMs = request.durationMs;
  raw.windowMs = 30000;
  RawWindow window;
  window.offsetMs = 0;
  // The window ends with the audio when that is shorter: 12000 ms of audio gives a 12000 ms
  // window, 45000 ms gives 30000. The two sentences keep their fixed times, so they suit audio of
  // at least 5000 ms.
  window.durationMs = std::min<int64_t>(30000, request.durationMs);
  window.segments = {{500, 2500, QStringLiteral("The lantern keeper climbs the stairs."), 0.1},
                     {3000, 5000, QStringLiteral("Every evening."), 0.1}};
  raw.windows.push_back(window);
  return raw;
}

class ScriptedSpeechBackend : public SpeechRecognitionModelCapability {
 public:
  explicit ScriptedSpeechBackend(std::shared_ptr<ScriptedSpeech> script)
      : script_(std::move(script)) {}
  QCoro::Task<AsrBackendStatus> status() override {
    AsrBackendStatus status;
    status.available = true;
    status.modelId = QStringLiteral("scripted-model");
    status.modelRevision = script_->modelRevision;
    status.engine = QStringLiteral("scripted 1");
    co_return status;
  }
  // The order matters to tests of failure: the call is recorded, then the job id and the first
  // progress go out, and only then may it throw. A failing call has therefore already reported its
  // remote job.
  QCoro::Task<TranscriptResult> transcribe(TranscriptionRequest request,
                                           AsrTaskContext context) override {
    auto script = script_;
    // The size is taken during the call; a wav that does not exist is recorded with 0 bytes.
    script->calls.append({request.wavPath, request.durationMs, request.sha256, request.language,
                          QFileInfo(request.wavPath).size()});
    const int number = int(script->calls.size());
    if (script->remoteJob && context.remoteJobId) context.remoteJobId(*script->remoteJob);
    if (context.progress) context.progress(AsrStage::transcribing, 0, request.durationMs);
    if (script->failing.contains(number)) throw AsrBackendException(script->failCode, true);
    TranscriptResult result;
    result.transcript =
        script->answer ? script->answer(request, number) : scriptedSentences(request, number);
    result.backend = QStringLiteral("embedded");
    result.modelId = QStringLiteral("scripted-model");
    result.modelRevision = script->modelRevision;
    result.engine = QStringLiteral("scripted 1");
    result.remoteJobId = script->remoteJob;
    co_return result;
  }

 private:
  std::shared_ptr<ScriptedSpeech> script_;
};

// The films of tests/support/make_speech_media.sh, made once per build tree.
inline QString speechMediaDir(QString* error) {
  // The statics keep the folder and the error for the whole process. The script runs on the first
  // call only, and a failure is handed to each later caller without another try.
  static QTemporaryDir* made = nullptr;
  static QString failure;
  if (!made) {
    made = new QTemporaryDir(makeTempDir());  // lives for the process
    QByteArray out;
    if (runMediaScript(QStringLiteral(CDL_SOURCE_DIR "/tests/support/make_speech_media.sh"),
                       made->path(), {}, &out) != 0)
      failure = QString::fromUtf8(out);
  }
  if (error) *error = failure;
  return made->path();
}

class SubtitleServiceTest : public SourceManagerTest {
 protected:
  void SetUp() override {
    SourceManagerTest::SetUp();
    QString error;
    mediaDir = speechMediaDir(&error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    libraryPath = dir_.filePath("library.sqlite3");
    // The schema has to exist before `writes` and the services open connections of their own to
    // the same file.
    auto db = LibraryDatabase::openPath(libraryPath);
    LibraryDatabase::initialize(db, false);
    writes = LibraryDatabase::openPath(libraryPath);
    scope = std::make_unique<LibraryWriteScope>(&writes);
    writer = std::make_unique<InlineLibraryWriter>(scope.get());
    configuration = ConfigurationDatabase::openAt(dir_.path());
    models = std::make_unique<AsrModelStore>(dir_.filePath("asr_models"));
    registry = std::make_unique<AsrBackendRegistry>(configuration, models.get(),
                                                    SystemSourceSecureStore(storage_));
    processor =
        std::make_unique<MediaProcessor>(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so"));
    ASSERT_TRUE(processor->available());
    processor->setPollInterval(std::chrono::milliseconds(20));
    subtitlesRoot = dir_.filePath("subtitles");
  }
  // Each service is disposed before the ones it holds pointers to: subtitles use media, and media
  // uses the sources. The null checks matter because this also runs when SetUp() failed or the
  // test never called open().
  void TearDown() override {
    if (service) service->dispose();
    service.reset();
    if (media) media->dispose();
    media.reset();
    if (sources) run(sources->dispose());
  }

  // The services; root: the subtitle storage root's provider (the folder by default).
  void open(std::unique_ptr<SourceManager> manager = nullptr,
            SubtitleGenerationService::RootProvider root = {}) {
    // `this->` is needed because the parameter hides the fixture's function of the same name.
    sources = manager ? std::move(manager) : this->manager(false);
    const QString mediaRoot = dir_.filePath("media_processing");
    media = std::make_unique<MediaProcessingService>(
        LibraryDatabase::openPath(libraryPath), [mediaRoot] { return rootIs(mediaRoot); },
        sources.get(), nullptr, writer.get(), processor.get());
    // The callback captures a copy of the path, so changing `subtitlesRoot` after open() has no
    // effect on the service.
    const QString r = subtitlesRoot;
    if (!root) root = [r] { return rootIs(r); };
    service = std::make_unique<SubtitleGenerationService>(registry.get(),
                                                          LibraryDatabase::openPath(libraryPath),
                                                          media.get(), root, nullptr, writer.get());
    // The factory keeps its own pointer to the script. Editing the object behind `speech` reaches
    // the service after open(); assigning a new object to `speech` does not. Whatever backend id
    // is asked for, the scripted one is made.
    auto script = speech;
    service->setBackendFactory(
        [script](const QString&) { return std::make_unique<ScriptedSpeechBackend>(script); });
  }
  // The root is taken by value so that the coroutine owns its string and does not depend on the
  // caller's.
  static QCoro::Task<std::optional<QString>> rootIs(QString root) { co_return root; }

  // A copy of a made film in this test's folder.
  ResourceRef film(const QString& made, const QString& as = {}) {
    const QString path = folder() + "/" + (as.isEmpty() ? made : as);
    // A copy that is already there is kept, so asking twice for the same name gives the same file
    // and the same reference.
    if (!QFile::exists(path)) {
      EXPECT_TRUE(QFile::copy(mediaDir + "/" + made, path));
    }
    return ResourceRef{QStringLiteral("@local"), path};
  }
  SubtitleRequest request(const ResourceRef& ref, int64_t start, std::optional<int64_t> end,
                          const QString& name = QStringLiteral("Films\\Lantern Bay.mkv")) {
    SubtitleRequest r;
    r.resource = ref;
    r.resourceName = name;
    r.caller = SubtitleCaller::debug;
    r.startMs = start;
    r.endMs = end;
    r.backendId = QStringLiteral("embedded");
    return r;
  }
  // A timeout marks the test as failed but does not stop it: the state returned is then that of an
  // unfinished run.
  SubtitleRunState finish(const std::shared_ptr<SubtitleRun>& run, int limitMs = 120000) {
    EXPECT_TRUE(waitUntil([&] { return run->finished(); }, limitMs)) << run->taskId().toStdString();
    return run->state();
  }
  // The column name is pasted into the SQL, so it must be a literal name; only the task id is
  // bound.
  std::optional<QString> column(const QString& taskId, const char* name) {
    return writes.queryText(std::string("SELECT ") + name + " FROM transcription_tasks WHERE id=?",
                            taskId);
  }
  // -1 marks a query that gave no value, which keeps it apart from a real count of 0.
  int64_t count(const std::string& sql) { return writes.queryInt(sql).value_or(-1); }

  QString mediaDir, libraryPath, subtitlesRoot;
  // Members are destroyed in reverse order, so keep this one: the writer points to the scope and
  // the scope to `writes`, and the registry points to `models`.
  sql::Database writes, configuration;
  std::unique_ptr<LibraryWriteScope> scope;
  std::unique_ptr<InlineLibraryWriter> writer;
  std::unique_ptr<AsrModelStore> models;
  std::unique_ptr<AsrBackendRegistry> registry;
  std::unique_ptr<MediaProcessor> processor;
  std::unique_ptr<SourceManager> sources;
  std::unique_ptr<MediaProcessingService> media;
  std::unique_ptr<SubtitleGenerationService> service;
  std::shared_ptr<ScriptedSpeech> speech = std::make_shared<ScriptedSpeech>();
};

}  // namespace cdl::test
