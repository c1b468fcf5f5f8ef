// The speech binding on the main loop, against the built speech library (and a fake one).
#include "packages/speech_binding/whisper_engine.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTimer>

#include "tests/support/speech_fixtures.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

const char* const kLibraryVariable = "CDL_WHISPER_LIBRARY";
const QString kBuiltLibrary = QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_whisper.so");

// The library beside the tests is the built one, unless an inner run chose another.
const bool kLibraryChosen = [] {
  // Runs during static initialization, before any test can trigger the single reading of the
  // variable. Inner runs arrive with it set, and their choice must stand.
  if (!qEnvironmentVariableIsSet(kLibraryVariable))
    qputenv(kLibraryVariable, kBuiltLibrary.toUtf8());
  return true;
}();

// Writes 16000 samples for each second, so 3 seconds are 48000 samples and come back as 3000 ms.
// An amplitude of 3000 against the 16-bit full scale of 32768 is about -21 dBFS, well above the
// request's default silence_dbfs of -55.
QString speechWavOf(const QString& dir, const QString& name, int seconds,
                    int16_t amplitude = 3000) {
  const QString path = dir + "/" + name;
  EXPECT_TRUE(
      test::writeFile(path, test::wavBytes(test::squareWave(int64_t(seconds) * 16000, amplitude))));
  return path;
}

// Window, overlap and silence level keep their defaults.
AsrRequest requestFor(const QString& wav) {
  AsrRequest r;
  r.input = wav;
  r.threads = 1;
  return r;
}

struct Recorded {
  std::vector<AsrProgress> progress;
  void attach(AsrJob* job) {
    // The slot writes into this object, which therefore has to live as long as the job can emit.
    // Attaching right after transcribe() misses nothing of a job that started, since its first
    // poll waits for the loop; the progress of one refused at creation is already past.
    QObject::connect(job, &AsrJob::progress, job,
                     [this](const AsrProgress& p) { progress.push_back(p); });
  }
  int count(AsrJobState state) const {
    int n = 0;
    for (const auto& p : progress) n += p.state == state;
    return n;
  }
};

class WhisperEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // Ten times as often as the default of 200 ms. It has to be set before a job is created,
    // because jobs copy the interval.
    engine_.setPollIntervalMs(20);
    model_ =
        test::run(engine_.openModel(test::speechModelPath(test::SpeechModelKind::multilingual)));
  }
  // Turns the loop for up to two minutes and gives false when the job is still not finished.
  bool waitFinished(AsrJob* job) {
    return test::waitUntil([job] { return job->isFinished(); }, 120000);
  }

  QTemporaryDir dir_{test::makeTempDir().path() + "-binding"};
  WhisperEngine engine_;
  std::shared_ptr<WhisperModel> model_;
};

TEST_F(WhisperEngineTest, ReportsTheLibraryItLoaded) {
  EXPECT_TRUE(engine_.libraryLoads());
  const AsrEngineInfo info = engine_.info();
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.engine, "whisper.cpp");
  EXPECT_EQ(info.engineVersion, "1.9.1");
  // The reason is cleared whenever the engine reports itself available.
  EXPECT_EQ(info.reason, "");
  EXPECT_EQ(AsrNative::libraryPath(), kBuiltLibrary);
}

TEST_F(WhisperEngineTest, OpensALargeModelOnAWorkerWhileTheLoopTurns) {
  const QString tiny = test::speechModelPath(test::SpeechModelKind::tiny);
  // The file must be big enough for its opening to span several ticks of the 5 ms timer; with a
  // small one the tick count below would prove nothing.
  ASSERT_GT(QFile(tiny).size(), 70'000'000);
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(5);
  std::shared_ptr<WhisperModel> model = test::run(engine_.openModel(tiny));
  EXPECT_TRUE(model->isOpen());
  // Had the opening blocked the main loop, the ticker could not have fired.
  EXPECT_GT(ticks, 0);
  model->close();
  EXPECT_FALSE(model->isOpen());
  // A second close must be harmless, as the destructor also calls close().
  model->close();

  try {
    // The error arises on the worker and has to reach the awaiting side with its code intact, not
    // as the general nativeFailure.
    test::run(engine_.openModel(dir_.filePath("none.bin")));
    ADD_FAILURE() << "opened a missing model";
  } catch (const AsrException& e) {
    EXPECT_EQ(e.code(), AsrErrorCode::modelUnavailable);
    EXPECT_STREQ(e.what(), "AsrException(modelUnavailable)");
  }
}

TEST_F(WhisperEngineTest, RunsAJobToItsTranscriptWithOneFinalProgress) {
  const auto job = engine_.transcribe(model_, requestFor(speechWavOf(dir_.path(), "a.wav", 3)));
  Recorded seen;
  seen.attach(job.get());
  const AsrJobResult result = test::run(job->result());
  ASSERT_EQ(result.state, AsrJobState::succeeded);
  ASSERT_TRUE(result.transcript);
  EXPECT_EQ(result.transcript->audioMs, 3000);
  // 3 seconds fit into one window of the default 30000 ms.
  ASSERT_EQ(result.transcript->windows.size(), 1u);
  EXPECT_FALSE(result.transcript->windows[0].skipped);
  EXPECT_FALSE(result.code);
  ASSERT_FALSE(seen.progress.empty());
  EXPECT_EQ(seen.progress.back().state, AsrJobState::succeeded);
  EXPECT_EQ(seen.progress.back().totalMs, 3000);
  // Counts final states over the whole recording, as looking at the last entry alone would not
  // show an earlier final one.
  int finals = 0;
  for (const auto& p : seen.progress) finals += isFinal(p.state);
  EXPECT_EQ(finals, 1);
  job->cancel();  // after the end: nothing
  EXPECT_EQ(job->lastProgress().state, AsrJobState::succeeded);
}

TEST_F(WhisperEngineTest, FailuresMapTheLibraryCodes) {
  // A missing file fails in the job thread before any total is known.
  const auto missing = engine_.transcribe(model_, requestFor(dir_.filePath("missing.wav")));
  Recorded seen;
  seen.attach(missing.get());
  AsrJobResult result = test::run(missing->result());
  EXPECT_EQ(result.state, AsrJobState::failed);
  EXPECT_EQ(result.code, AsrErrorCode::inputUnavailable);
  ASSERT_FALSE(seen.progress.empty());
  EXPECT_EQ(seen.progress.back().state, AsrJobState::failed);
  // The library reported no total of at least 1 ms, so the field stays empty instead of showing 0.
  EXPECT_FALSE(seen.progress.back().totalMs);

  AsrRequest bad = requestFor(dir_.filePath("x.wav"));
  // A window of 1 ms is an argument the library refuses. result() must work here even if the job
  // finished inside transcribe(), where finished() was emitted before anyone could wait for it.
  bad.windowMs = 1;
  result = test::run(engine_.transcribe(model_, bad)->result());
  EXPECT_EQ(result.code, AsrErrorCode::invalidArgument);

  // Pairs of library code and expected error. 7, 10 and 99 have no case of their own in the switch
  // and take its default.
  struct Case {
    int32_t library;
    AsrErrorCode code;
  } cases[] = {{1, AsrErrorCode::invalidArgument},  {2, AsrErrorCode::inputUnavailable},
               {3, AsrErrorCode::inputUnsupported}, {4, AsrErrorCode::modelUnavailable},
               {5, AsrErrorCode::language},         {7, AsrErrorCode::nativeFailure},
               {9, AsrErrorCode::cancelled},        {10, AsrErrorCode::nativeFailure},
               {11, AsrErrorCode::badState},        {12, AsrErrorCode::noMemory},
               {13, AsrErrorCode::unavailable},     {99, AsrErrorCode::nativeFailure}};
  for (const auto& c : cases) EXPECT_EQ(asrErrorFromLibrary(c.library), c.code) << c.library;
  EXPECT_EQ(asrErrorCodeText(AsrErrorCode::noMemory), "AsrErrorCode.noMemory");
  EXPECT_EQ(asrJobStateText(AsrJobState::cancelling), "AsrJobState.cancelling");
}

// The first job holds the current slot, so the second has no native handle yet. Its cancel must
// take it off the queue and finish it within the call, without a turn of the loop and without
// touching the first.
TEST_F(WhisperEngineTest, CancellingTheSecondQueuedJobLeavesTheFirst) {
  const auto first = engine_.transcribe(model_, requestFor(speechWavOf(dir_.path(), "a.wav", 3)));
  const auto second = engine_.transcribe(model_, requestFor(speechWavOf(dir_.path(), "b.wav", 3)));
  Recorded seen;
  seen.attach(second.get());
  second->cancel();
  ASSERT_TRUE(second->isFinished());  // at once
  EXPECT_EQ(second->finalResult().state, AsrJobState::cancelled);
  EXPECT_EQ(second->finalResult().code, AsrErrorCode::cancelled);
  // One entry only: a queued job goes straight to cancelled and never reports cancelling.
  ASSERT_EQ(seen.progress.size(), 1u);
  EXPECT_EQ(seen.progress[0].state, AsrJobState::cancelled);
  EXPECT_EQ(test::run(first->result()).state, AsrJobState::succeeded);
}

TEST_F(WhisperEngineTest, CancellingARunningJobReportsCancellingUntilItEnds) {
  // 90 seconds are three times the default window, which leaves time to catch the job while it
  // runs.
  const auto job = engine_.transcribe(model_, requestFor(speechWavOf(dir_.path(), "long.wav", 90)));
  Recorded seen;
  seen.attach(job.get());
  // Also stops on a finished job, so that a quick failure does not use up the whole wait.
  ASSERT_TRUE(test::waitUntil(
      [&] { return job->lastProgress().state == AsrJobState::running || job->isFinished(); }));
  job->cancel();
  // cancel() emits this progress itself, so it is visible before the next poll.
  EXPECT_EQ(job->lastProgress().state, AsrJobState::cancelling);
  job->cancel();  // a second request changes nothing
  ASSERT_TRUE(waitFinished(job.get()));
  const AsrJobState end = job->finalResult().state;
  // The cancel races with the native thread: the job may complete before it takes notice, and both
  // ends are valid.
  EXPECT_TRUE(end == AsrJobState::cancelled || end == AsrJobState::succeeded);
  bool afterCancel = false;
  // Once cancelling was seen, a final state is the sole thing that may replace it; a return to
  // running fails here.
  for (const auto& p : seen.progress) {
    if (p.state == AsrJobState::cancelling) afterCancel = true;
    if (afterCancel && !isFinal(p.state)) {
      EXPECT_EQ(p.state, AsrJobState::cancelling);
    }
  }
  EXPECT_TRUE(afterCancel);
  if (end == AsrJobState::cancelled) {
    EXPECT_EQ(job->finalResult().code, AsrErrorCode::cancelled);
    EXPECT_TRUE(isRetryable(AsrErrorCode::cancelled));
  }
}

TEST_F(WhisperEngineTest, ClosedModelsRefuseJobs) {
  // A model of its own, so that closing it leaves the running job's model alone.
  std::shared_ptr<WhisperModel> model =
      test::run(engine_.openModel(test::speechModelPath(test::SpeechModelKind::englishOnly)));
  // Occupies the slot, which keeps the next job queued until after the close.
  const auto running = engine_.transcribe(model_, requestFor(speechWavOf(dir_.path(), "a.wav", 3)));
  const auto queued = engine_.transcribe(model, requestFor(speechWavOf(dir_.path(), "b.wav", 1)));
  model->close();  // before the queued job reaches the library
  // This failure comes from the check in run(), when the job's turn comes.
  EXPECT_EQ(test::run(queued->result()).code, AsrErrorCode::badState);
  // Here transcribe() itself throws, before the path is used, so the file need not exist.
  EXPECT_THROW(engine_.transcribe(model, requestFor("/x.wav")), AsrException);
  EXPECT_EQ(test::run(running->result()).state, AsrJobState::succeeded);
}

// The listener's exception travels through the emit into poll(), which fails the job at once but
// leaves the native side to end by later polls. The second job shows that the queue still moves on
// afterwards.
TEST_F(WhisperEngineTest, AnErrorOfOursFailsTheJobWithoutWaitingOnTheLoop) {
  const auto job = engine_.transcribe(model_, requestFor(speechWavOf(dir_.path(), "long.wav", 90)));
  const auto next = engine_.transcribe(model_, requestFor(speechWavOf(dir_.path(), "b.wav", 1)));
  QObject::connect(job.get(), &AsrJob::progress, job.get(), [](const AsrProgress& p) {
    // Throws on running only; the failed progress that follows is emitted by finish() and has to
    // get through.
    if (p.state == AsrJobState::running) throw std::runtime_error("listener failed");
  });
  ASSERT_TRUE(waitFinished(job.get()));
  EXPECT_EQ(job->finalResult().state, AsrJobState::failed);
  EXPECT_EQ(job->finalResult().code, AsrErrorCode::nativeFailure);
  // The native job was cancelled and is left to end through the polls; the next job follows it.
  EXPECT_FALSE(next->isFinished());
  EXPECT_EQ(test::run(next->result()).state, AsrJobState::succeeded);
}

TEST(AsrTypes, RequestJsonAndTranscriptReading) {
  AsrRequest r;
  // The two escaped bytes are one UTF-8 letter; the request must carry them unchanged, not as a
  // JSON escape.
  r.input = QString::fromUtf8("/m/\xC3\xA9.wav");
  r.language = "de";
  r.threads = 2;
  EXPECT_EQ(r.toJson(),
            "{\"input\":\"/m/\xC3\xA9.wav\",\"language\":\"de\",\"threads\":2,\"window_ms\":30000,"
            "\"overlap_ms\":1000,\"silence_dbfs\":-55,\"translate\":false}");

  // An object without keys is valid and gives the defaults.
  const RawTranscript empty = RawTranscript::fromJson(nlohmann::json::object());
  EXPECT_EQ(empty.language, "auto");
  EXPECT_EQ(empty.windowMs, 30000);
  EXPECT_EQ(empty.audioMs, 0);
  // Nulls at all three levels must read as absent: window_ms falls back to 30000, skipped to false
  // and text to an empty string.
  const RawTranscript t = RawTranscript::fromJson(nlohmann::json::parse(
      R"({"audio_ms":5,"overlap_ms":2500,"window_ms":null,"windows":[{"offset_ms":0,"duration_ms":5,"skipped":null,"segments":[{"start_ms":1,"end_ms":2,"text":null}]}]})"));
  EXPECT_EQ(t.overlapMs, 2500);
  EXPECT_EQ(t.windowMs, 30000);
  ASSERT_EQ(t.windows.size(), 1u);
  EXPECT_FALSE(t.windows[0].skipped);
  EXPECT_EQ(t.windows[0].segments[0].text, "");
  EXPECT_EQ(t.windows[0].segments[0].noSpeechProb, 0);
  // Wrong types, fractions where integers are required, missing or null times, and
  // 18446744073709551615, which fits 64 bits unsigned but not signed.
  const char* bad[] = {
      R"({"language":1})",
      R"({"audio_ms":1.5})",
      R"({"overlap_ms":2.5})",
      R"({"audio_ms":18446744073709551615})",
      R"({"windows":{}})",
      R"({"windows":[{"offset_ms":0}]})",
      R"({"windows":[{"offset_ms":null,"duration_ms":1}]})",
      R"({"windows":[{"offset_ms":0,"duration_ms":1,"skipped":1}]})",
      R"({"windows":[{"offset_ms":0,"duration_ms":1,"segments":[{"start_ms":0,"end_ms":1,"text":2}]}]})"};
  for (const char* json : bad)
    EXPECT_THROW(RawTranscript::fromJson(nlohmann::json::parse(json)), std::invalid_argument)
        << json;
}

// The library variable is read once per process, so these run in a process of their own.
const char* const kInnerVariable = "CDL_SPEECH_BINDING_INNER";

// Starts each inner test in a new process with its own environment, since this process has already
// settled on its library.
TEST(SpeechLibraryChoice, AnotherVersionStaysUnavailableAndAnEmptyPathMeansTheDefault) {
  QTemporaryDir dir(test::makeTempDir().path() + "-fake");
  const QString fake = dir.filePath("speech.so");
  // A copy, because the inner test deletes the file and puts another in its place.
  ASSERT_TRUE(QFile::copy(CDL_BINARY_DIR "/tests/fake_cinderlux_whisper.so", fake));
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(kInnerVariable, "fake");
  env.insert(kLibraryVariable, fake);
  env.insert("CDL_SPEECH_REAL_LIBRARY", kBuiltLibrary);
  test::InnerTestRun run = test::runInnerTests("SpeechLibraryChoiceInner.FakeVersion", env, 60000);
  EXPECT_TRUE(run.passedOne()) << run.log.toStdString();

  // The same environment is used again with both variables replaced, so the second run does not
  // see the fake library.
  env.insert(kInnerVariable, "empty");
  env.insert(kLibraryVariable, "");
  run = test::runInnerTests("SpeechLibraryChoiceInner.EmptyVariable", env, 60000);
  EXPECT_TRUE(run.passedOne()) << run.log.toStdString();
}

TEST(SpeechLibraryChoiceInner, FakeVersion) {
  // In an ordinary run the variable is not set to this value and the test skips itself.
  if (qEnvironmentVariable(kInnerVariable) != "fake") GTEST_SKIP() << "inner half";
  WhisperEngine engine;
  EXPECT_FALSE(engine.libraryLoads());
  EXPECT_FALSE(engine.available());
  // A failed load gives this reason whatever caused it; here the file exists but is refused.
  EXPECT_EQ(engine.info().reason, "library_missing");
  // The file is replaced by the real library: the failure is remembered all the same.
  const QString path = *AsrNative::libraryPath();
  // QFile::copy does not overwrite an existing file, so the old one has to go first.
  ASSERT_TRUE(QFile::remove(path));
  ASSERT_TRUE(QFile::copy(qEnvironmentVariable("CDL_SPEECH_REAL_LIBRARY"), path));
  // A new engine has no cached information of its own, so its failure shows that the process
  // remembers the first load.
  WhisperEngine later;
  EXPECT_FALSE(later.libraryLoads());
  EXPECT_FALSE(later.available());
  // openModel() refuses because the engine is unavailable, before it looks at the path.
  EXPECT_THROW(test::run(later.openModel("/x.bin")), AsrException);
}

TEST(SpeechLibraryChoiceInner, EmptyVariable) {
  if (qEnvironmentVariable(kInnerVariable) != "empty") GTEST_SKIP() << "inner half";
  // The optional must hold a value: none would not compare equal to a QString.
  EXPECT_EQ(AsrNative::libraryPath(), QString());
  EXPECT_EQ(AsrNative::defaultLibraryFile(),
            QCoreApplication::applicationDirPath() + "/cinderlux_whisper.so");
  // No library sits beside the test program, so the default file is what was tried.
  ASSERT_FALSE(QFile::exists(AsrNative::defaultLibraryFile()));
  EXPECT_FALSE(WhisperEngine().libraryLoads());
}

}  // namespace
}  // namespace cdl
