// The on-device speech backend over a store of generated models and the built speech library.
#include "capabilities/speech/embedded_whisper_backend.h"

#include <gtest/gtest.h>
#include <time.h>

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QTimer>

#include "capabilities/speech/speech_test_catalogue.h"

namespace cdl {
namespace {

const char* const kSpeechLibraryVariable = "CDL_WHISPER_LIBRARY";
// The built library, unless an inner run chose another.
const bool kSpeechLibraryChosen = [] {
  // This runs during static initialisation, before any test can load the library. A value already
  // in the environment is left alone, which is what lets the inner run below point to a missing
  // file.
  if (!qEnvironmentVariableIsSet(kSpeechLibraryVariable))
    qputenv(kSpeechLibraryVariable, CDL_BINARY_DIR "/bin/cinderlux_whisper.so");
  return true;
}();

const QString kTinyId = QStringLiteral("whisper-tiny-multilingual");

// One progress call as the backend made it, kept so that tests can check order and values
// afterwards.
struct Reported {
  AsrStage stage;
  std::optional<int64_t> processed;
  std::optional<int64_t> total;
};

class EmbeddedWhisperBackendTest : public ::testing::Test {
 protected:
  // The catalogue only describes the three models; none is in the store yet, so each test imports
  // what it needs. The junk file is a catalogued model that can be imported but not opened.
  void SetUp() override {
    junk_ = dir_.filePath("junk.bin");
    test::writeFile(junk_, QByteArray(4096, 'j'));
    useCatalogue(
        {{kTinyId, "ggml-tiny.bin", test::speechModelPath(test::SpeechModelKind::multilingual)},
         {"whisper-english", "ggml-english.bin",
          test::speechModelPath(test::SpeechModelKind::englishOnly)},
         {"whisper-junk", "ggml-junk.bin", junk_}});
  }
  // The old catalogue is destroyed before the new one is built. Plain assignment would build the
  // new one first and destroy the old one after it, so the two would overlap.
  void useCatalogue(const std::vector<test::CatalogueModel>& models) {
    catalogue_.reset();
    catalogue_ = std::make_unique<test::SpeechTestCatalogue>(dir_.path(), "", models);
  }
  // The backends made here read the model id from the fixture at each call. Asking for a second
  // backend therefore switches the earlier ones to its model as well, so a test must finish with
  // one before making the next.
  EmbeddedWhisperBackend backend(const QString& id) {
    modelId_ = id;
    return EmbeddedWhisperBackend(
        &store_, [this] { return modelId_; }, EmbeddedWhisperBackend::sharedEngine());
  }
  TranscriptionRequest request(const QString& wav, int64_t durationMs) {
    TranscriptionRequest r;
    r.wavPath = wav;
    r.durationMs = durationMs;
    return r;
  }
  // The callback keeps the bare pointer, so the vector must outlive every transcription that uses
  // this context.
  AsrTaskContext context(std::vector<Reported>* seen) {
    AsrTaskContext c;
    c.progress = [seen](AsrStage stage, std::optional<int64_t> p, std::optional<int64_t> t) {
      seen->push_back({stage, p, t});
    };
    return c;
  }
  // The code and retryable flag a transcription fails with.
  std::pair<QString, bool> failure(EmbeddedWhisperBackend& b, TranscriptionRequest r,
                                   AsrTaskContext c) {
    // A transcription that succeeds gives "none", which no expected code equals. Exceptions of
    // another type are not caught and fail the test.
    try {
      test::run(b.transcribe(r, c));
    } catch (const AsrBackendException& e) {
      return {e.code(), e.retryable()};
    }
    return {"none", false};
  }
  QString loudWav(const QString& name, int seconds) {
    const QString path = dir_.filePath(name);
    // There are 16000 samples for each second, so 2 s makes 32000. The cast widens the product
    // before it is multiplied.
    test::writeFile(path, test::wavBytes(test::squareWave(int64_t(seconds) * 16000, 3000)));
    return path;
  }

  // Declared before the catalogue and the store because the store's path is built from it, and so
  // that the directory is removed after both are gone.
  QTemporaryDir dir_{test::makeTempDir().path() + "-embedded"};
  std::unique_ptr<test::SpeechTestCatalogue> catalogue_;
  AsrModelStore store_{dir_.filePath("asr_models")};
  QString modelId_;
  QString junk_;
};

TEST_F(EmbeddedWhisperBackendTest, ThreadsAndCodes) {
  // The pairs cover both ends of the clamp: 1 processor would give 0 threads and is raised to 1,
  // while 8 and 64 both stop at 4.
  for (const auto& [processors, threads] : {std::pair{1, 1}, {2, 1}, {3, 2}, {8, 4}, {64, 4}})
    EXPECT_EQ(EmbeddedWhisperBackend::threads(processors), threads) << processors;
  const std::pair<AsrErrorCode, const char*> codes[] = {
      {AsrErrorCode::invalidArgument, "recognition_failed"},
      {AsrErrorCode::inputUnavailable, "audio_unavailable"},
      {AsrErrorCode::inputUnsupported, "audio_format_unsupported"},
      {AsrErrorCode::modelUnavailable, "model_unavailable"},
      {AsrErrorCode::language, "language_unsupported"},
      {AsrErrorCode::nativeFailure, "recognition_failed"},
      {AsrErrorCode::cancelled, "cancelled"},
      {AsrErrorCode::noMemory, "out_of_memory"},
      {AsrErrorCode::badState, "recognition_failed"},
      {AsrErrorCode::unavailable, "engine_unavailable"}};
  for (const auto& [code, text] : codes) EXPECT_EQ(EmbeddedWhisperBackend::errorCode(code), text);
  // A raw library code goes through both steps, first to the binding's error and then to the
  // backend's text.
  EXPECT_EQ(EmbeddedWhisperBackend::errorCode(asrErrorFromLibrary(12)), "out_of_memory");
  EXPECT_TRUE(isRetryable(asrErrorFromLibrary(12)));
  EXPECT_EQ(asrStageText(AsrStage::transcribing), "AsrStage.transcribing");

  // Only running progress goes on; without a total the request's duration stands in.
  std::vector<Reported> seen;
  const auto report = context(&seen).progress;
  EmbeddedWhisperBackend::forwardProgress({AsrJobState::waiting, 0, 5000}, 7000, report);
  EmbeddedWhisperBackend::forwardProgress({AsrJobState::cancelling, 10, 5000}, 7000, report);
  EmbeddedWhisperBackend::forwardProgress({AsrJobState::running, 10, std::nullopt}, 7000, report);
  EmbeddedWhisperBackend::forwardProgress({AsrJobState::running, 20, 5000}, 7000, report);
  // Of the four calls the waiting and the cancelling one are dropped. The first one kept had no
  // total and shows 7000, the second keeps its own 5000.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].total, 7000);
  EXPECT_EQ(seen[1].total, 5000);
  EXPECT_EQ(seen[1].processed, 20);
}

// Goes through the reasons in the order the status checks them: an id outside the catalogue, a
// known model without its file, and then the same backend after the import.
TEST_F(EmbeddedWhisperBackendTest, StatusNamesWhatIsMissing) {
  EmbeddedWhisperBackend unknown = backend("whisper-nothing");
  AsrBackendStatus s = test::run(unknown.status());
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.reason, "model_unknown");
  EXPECT_EQ(s.modelId, "whisper-nothing");

  EmbeddedWhisperBackend tiny = backend(kTinyId);
  s = test::run(tiny.status());
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.reason, "model_not_installed");
  std::vector<Reported> seen;
  // The audio path need not exist, because the transcription stops at the status check before it
  // touches the input.
  EXPECT_EQ(failure(tiny, request("/x.wav", 1000), context(&seen)),
            (std::pair<QString, bool>{"model_not_installed", false}));

  test::run(store_.import(test::speechModelPath(test::SpeechModelKind::multilingual)));
  s = test::run(tiny.status());
  EXPECT_TRUE(s.available);
  EXPECT_FALSE(s.reason);
  // The revision is the first 12 characters of the model's checksum.
  EXPECT_EQ(s.modelRevision, asrModelSpec(kTinyId)->sha256.left(12));
  EXPECT_EQ(s.engine, "whisper.cpp 1.9.1");
}

// An engine not yet read is read on a pool thread: the status is not ready as it is asked.
TEST_F(EmbeddedWhisperBackendTest, AFirstStatusReadsTheEngineOffTheCallersThread) {
  // A new engine is used because an earlier test may already have made the shared one read its
  // library, and then the first reading could not be observed.
  WhisperEngine engine;
  EmbeddedWhisperBackend b(&store_, [] { return kTinyId; }, &engine);
  QCoro::Task<AsrBackendStatus> asking = b.status();
  // The task has started but is still waiting, which shows that the reading did not finish inside
  // the call.
  EXPECT_FALSE(asking.isReady());
  const AsrBackendStatus s = test::run(std::move(asking));
  EXPECT_EQ(s.reason, "model_not_installed");
  EXPECT_TRUE(engine.info().available);
}

TEST_F(EmbeddedWhisperBackendTest, FailuresMapEndToEnd) {
  test::run(store_.import(test::speechModelPath(test::SpeechModelKind::multilingual)));
  test::run(store_.import(junk_));
  EmbeddedWhisperBackend tiny = backend(kTinyId);
  std::vector<Reported> seen;
  // The file is resampled to 44100 Hz, a rate the engine refuses. The refusal comes from the job,
  // after the model has been opened, and trying again would not help.
  const QString odd = test::espeakWav(dir_.path(), "odd.wav", "hello", 0, {"-ar", "44100"});
  EXPECT_EQ(failure(tiny, request(odd, 1000), context(&seen)),
            (std::pair<QString, bool>{"audio_format_unsupported", false}));

  // Cancelled while recognising: the job ends cancelled, which may be tried again.
  AsrTaskContext c = context(&seen);
  std::shared_ptr<AsrCancelToken> token = c.cancel;
  // The list must be empty here because the callback counts its entries: the first is the
  // transcription's own report of 0, and the second is the first one that comes from the job.
  seen.clear();
  c.progress = [&seen, token](AsrStage stage, std::optional<int64_t> p, std::optional<int64_t> t) {
    seen.push_back({stage, p, t});
    if (seen.size() == 2) token->cancel();  // the first running progress
  };
  // At 95 s the audio spans several 30 s windows, so work is left when the token is cancelled
  // after the first progress. The second call reuses the cancelled token and stops before the
  // model is asked for, which is why its flag differs.
  EXPECT_EQ(failure(tiny, request(loudWav("long.wav", 95), 95000), c),
            (std::pair<QString, bool>{"cancelled", true}));
  EXPECT_EQ(failure(tiny, request(loudWav("a.wav", 1), 1000), c),
            (std::pair<QString, bool>{"cancelled", false}));  // cancelled before it started

  EmbeddedWhisperBackend junk = backend("whisper-junk");
  EXPECT_EQ(failure(junk, request(loudWav("b.wav", 1), 1000), context(&seen)),
            (std::pair<QString, bool>{"model_unavailable", false}));
}

// Two transcriptions at once must share one opening, and a change of model must close the one
// before it.
TEST_F(EmbeddedWhisperBackendTest, OneOpeningPerModelAndAnotherModelClosesTheFirst) {
  test::run(store_.import(test::speechModelPath(test::SpeechModelKind::multilingual)));
  test::run(store_.import(test::speechModelPath(test::SpeechModelKind::englishOnly)));
  const QString wav = loudWav("a.wav", 2);
  EmbeddedWhisperBackend english = backend("whisper-english");
  std::vector<Reported> seen;
  // The cache belongs to the process and may still hold the tiny model from an earlier test.
  // Loading the English one first makes the opening counted below certain to happen.
  test::run(english.transcribe(request(wav, 2000), context(&seen)));  // some other model first
  const std::weak_ptr<WhisperModel> first = EmbeddedWhisperBackend::cachedModel();
  ASSERT_FALSE(first.expired());

  EmbeddedWhisperBackend tiny = backend(kTinyId);
  const int before = EmbeddedWhisperBackend::modelOpenings();
  // Both tasks are under way before either is waited for, so the second finds the opening in
  // progress or the model already open. Either way the counter rises by one.
  QCoro::Task<TranscriptResult> one = tiny.transcribe(request(wav, 2000), context(&seen));
  QCoro::Task<TranscriptResult> two = tiny.transcribe(request(wav, 2000), context(&seen));
  EXPECT_EQ(test::run(std::move(one)).modelId, kTinyId);
  EXPECT_EQ(test::run(std::move(two)).modelId, kTinyId);
  EXPECT_EQ(EmbeddedWhisperBackend::modelOpenings(), before + 1);
  // The old model may still be held by someone, so it is enough that it is closed if it is not yet
  // destroyed.
  EXPECT_TRUE(first.expired() || !first.lock()->isOpen());
}

// Main-thread CPU time: what our own code spends on the UI thread, whatever else runs.
int64_t mainThreadCpuMs() {
  // The clock counts the calling thread alone, so this must be called on the main thread to mean
  // what its name says.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Checks the result, the windows and the progress of a full run, and also that the main thread
// stays free while the recognition goes on.
TEST_F(EmbeddedWhisperBackendTest, TranscribesSpeechWithTheTinyShapeModel) {
  useCatalogue({{kTinyId, "ggml-tiny.bin", test::speechModelPath(test::SpeechModelKind::tiny)}});
  test::run(store_.import(test::speechModelPath(test::SpeechModelKind::tiny)));
  const QString wav = test::espeakWav(dir_.path(), "speech.wav",
                                      "The quick brown fox jumps over the lazy dog.", 60000);
  EmbeddedWhisperBackend tiny = backend(kTinyId);
  std::vector<Reported> seen;
  int64_t longestBusy = 0, longestGap = 0;
  int64_t lastCpu = mainThreadCpuMs();
  QElapsedTimer wall;
  wall.start();
  int64_t lastWall = 0;
  QTimer ticker;
  // Each tick compares the CPU time and the wall time with those of the tick before. A long CPU
  // step means that code on this thread held up the event loop.
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const int64_t cpu = mainThreadCpuMs(), now = wall.elapsed();
    longestBusy = std::max(longestBusy, cpu - lastCpu);
    longestGap = std::max(longestGap, now - lastWall);
    lastCpu = cpu;
    lastWall = now;
  });
  ticker.start(10);
  const int before = EmbeddedWhisperBackend::modelOpenings();
  const TranscriptResult result = test::run(tiny.transcribe(request(wav, 60000), context(&seen)));
  ticker.stop();
  EXPECT_EQ(result.backend, "embedded");
  EXPECT_EQ(result.engine, "whisper.cpp 1.9.1");
  EXPECT_EQ(result.modelId, kTinyId);
  EXPECT_FALSE(result.remoteJobId);
  const RawTranscript& t = result.transcript;
  EXPECT_EQ(t.audioMs, 60000);
  // The 60 s are cut every 30 s. The first window adds the 1 s overlap and lasts 31 s; the second
  // ends with the audio and has nothing left to overlap.
  ASSERT_EQ(t.windows.size(), 2u);
  EXPECT_EQ(t.windows[0].offsetMs, 0);
  EXPECT_EQ(t.windows[0].durationMs, 31000);
  EXPECT_FALSE(t.windows[0].skipped);
  EXPECT_EQ(t.windows[1].offsetMs, 30000);
  EXPECT_EQ(t.windows[1].durationMs, 30000);
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) EXPECT_EQ(r.stage, AsrStage::transcribing);
  // The first report is the one the backend makes before it opens the model, with the request's
  // duration as the total.
  EXPECT_EQ(seen.front().processed, 0);
  EXPECT_EQ(seen.front().total, 60000);
  // The UI thread's own work between two ticks; wall gaps also hold the machine's load.
  EXPECT_LT(longestBusy, 50) << "longest wall gap " << longestGap << " ms";
  std::cout << "longest UI-thread gap " << longestGap << " ms, busiest " << longestBusy << " ms\n";

  // A second, different file with the same model must not open it again, so both runs together
  // account for a single opening.
  const QString shorter = loudWav("again.wav", 2);
  test::run(tiny.transcribe(request(shorter, 2000), context(&seen)));
  EXPECT_EQ(EmbeddedWhisperBackend::modelOpenings(), before + 1);  // the open model again
}

// The library variable is read once per process: a missing library runs in one of its own.
TEST(EmbeddedWhisperBackendLibrary, MissingLibraryMeansEngineUnavailable) {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(kSpeechLibraryVariable, "/nonexistent/cinderlux_whisper.so");
  // This marker lets the inner test run; in an ordinary run of the whole suite it is absent and
  // the inner test skips itself.
  env.insert("CDL_SPEECH_BACKEND_INNER", "1");
  const test::InnerTestRun run =
      test::runInnerTests("EmbeddedWhisperBackendLibraryInner.*", env, 60000);
  EXPECT_TRUE(run.passedOne()) << run.log.toStdString();
}

TEST(EmbeddedWhisperBackendLibraryInner, StatusAndTranscribe) {
  // Without the marker this process has the real library, and the expectations below would not
  // hold.
  if (qEnvironmentVariableIsEmpty("CDL_SPEECH_BACKEND_INNER")) GTEST_SKIP() << "inner half";
  QTemporaryDir dir(test::makeTempDir().path() + "-nolib");
  test::SpeechTestCatalogue catalogue(
      dir.path(), "",
      {{kTinyId, "ggml-tiny.bin", test::speechModelPath(test::SpeechModelKind::multilingual)}});
  AsrModelStore store(dir.filePath("asr_models"));
  EmbeddedWhisperBackend b(
      &store, [] { return kTinyId; }, EmbeddedWhisperBackend::sharedEngine());
  const AsrBackendStatus s = test::run(b.status());
  EXPECT_FALSE(s.available);
  // The store is empty too, yet the engine is named as the reason, because the status looks at the
  // library before it looks for the model.
  EXPECT_EQ(s.reason, "engine_unavailable");
  try {
    // The transcription must fail with the reason the status gave, and not as retryable, since the
    // library is read once per process.
    test::run(b.transcribe(TranscriptionRequest{"/x.wav", 1000, "", "auto"}, AsrTaskContext{}));
    ADD_FAILURE() << "transcribed without a library";
  } catch (const AsrBackendException& e) {
    EXPECT_EQ(e.code(), "engine_unavailable");
    EXPECT_FALSE(e.retryable());
    EXPECT_STREQ(e.what(), "AsrBackendException(engine_unavailable)");
  }
}

}  // namespace
}  // namespace cdl
