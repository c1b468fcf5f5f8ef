// What a speech job does on its thread: WAV reading, windows, the silence test, cancellation and
// the model lock, on generated WAVs.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <string>

#include "speech_library_fixture.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/test_support.h"

namespace cdl::test {
namespace {

struct Outcome {
  CdlAsrEvent event{};
  nlohmann::json result;  // null unless succeeded
};

// The tests of this suite share one multilingual model opened with the GPU off. start and finish
// split a job's life in two, so a test can act on the job while it runs; run does both in one go.
class SpeechJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir(makeTempDir().path() + "-speech-jobs");
    const std::string request =
        "{\"path\":" + jsonPath(speechModelPath(SpeechModelKind::multilingual)) + ",\"gpu\":false}";
    ASSERT_EQ(SpeechLibrary::get().cdl_asr_model_open(request.c_str(), &model_), 0);
  }
  static void TearDownTestSuite() {
    SpeechLibrary::get().cdl_asr_model_close(model_);
    delete dir_;
  }

  // extra is pasted in before the closing brace, so it must begin with a comma. The returned job
  // is already started and has to go through finish, since destroy ignores a started job that was
  // not joined.
  static CdlAsrJob* start(const QString& wav, const std::string& extra = "") {
    auto& l = SpeechLibrary::get();
    CdlAsrJob* job = nullptr;
    const std::string request = "{\"input\":" + jsonPath(wav) + ",\"threads\":1" + extra + "}";
    EXPECT_EQ(l.cdl_asr_job_create(model_, request.c_str(), &job), 0);
    EXPECT_EQ(l.cdl_asr_job_start(job), 0);
    return job;
  }

  // Keeps the order the library demands: wait for a final state, join, fetch the result, destroy.
  // Before the join, cdl_asr_job_result would answer 11 even for a job that succeeded.
  static Outcome finish(CdlAsrJob* job) {
    auto& l = SpeechLibrary::get();
    Outcome o;
    o.event = l.waitFinal(job);
    EXPECT_EQ(l.cdl_asr_job_join(job), 0);
    char* text = nullptr;
    const int32_t status = l.cdl_asr_job_result(job, &text);
    // State 4 must yield a result, and any other final state must refuse it with 11.
    EXPECT_EQ(status, o.event.state == 4 ? 0 : 11);
    if (status == 0) o.result = nlohmann::json::parse(l.take(text));
    l.cdl_asr_job_destroy(job);
    return o;
  }

  static Outcome run(const QString& wav, const std::string& extra = "") {
    return finish(start(wav, extra));
  }

  // Writing the same name again replaces the file, so loops may reuse a name once the earlier job
  // has finished.
  static QString file(const QString& name, const QByteArray& bytes) {
    const QString path = dir_->filePath(name);
    EXPECT_TRUE(writeFile(path, bytes));
    return path;
  }

  static inline QTemporaryDir* dir_ = nullptr;
  static inline CdlAsrModel* model_ = nullptr;
};

TEST_F(SpeechJobTest, OnlySixteenKilohertzMonoSixteenBitPcmIsRead) {
  const QString speech = espeakWav(dir_->path(), "ok.wav", "one two three");
  // Each entry departs from the accepted format in one respect: the sample rate, the channel count
  // or the sample encoding.
  const QStringList odd[] = {{"-ar", "44100"},
                             {"-ac", "2"},
                             {"-c:a", "pcm_u8"},
                             {"-c:a", "pcm_s24le"},
                             {"-c:a", "pcm_f32le"}};
  int i = 0;
  for (const QStringList& options : odd) {
    const QString wav = espeakWav(dir_->path(), QString("odd%1.wav").arg(i++), "one", 0, options);
    const Outcome o = run(wav);
    EXPECT_EQ(o.event.state, 5) << options.join(' ').toStdString();
    EXPECT_EQ(o.event.error, 3) << options.join(' ').toStdString();
    // The header was refused, so no length was ever published.
    EXPECT_EQ(o.event.total_ms, 0);
  }
  // Carries the RIFF and WAVE marks but no usable chunks. It counts as unsupported (3), as does a
  // file too short for a header, while a missing file is unavailable (2).
  EXPECT_EQ(run(file("text.wav", "RIFF....WAVEthis is no wav file")).event.error, 3);
  EXPECT_EQ(run(file("short.wav", "RIF")).event.error, 3);
  EXPECT_EQ(run(dir_->filePath("missing.wav")).event.error, 2);
  const Outcome o = run(speech);
  EXPECT_EQ(o.event.state, 4);
  EXPECT_GT(o.result["audio_ms"].get<int>(), 500);
}

TEST_F(SpeechJobTest, DataSizesAndChunksAreReadAsTheFileHoldsThem) {
  const std::vector<int16_t> quiet(16000, 0);  // 1 s, below the silence threshold
  struct Case {
    const char* name;
    WavLayout layout;
  } cases[] = {
      {"size0.wav", {1, 16000, 0, {}}},
      {"sizeffff.wav", {1, 16000, 0xFFFFFFFFll, {}}},
      {"oversize.wav", {1, 16000, 64000, {}}},
      {"oddchunk.wav", {1, 16000, -1, QByteArray("abc")}},  // 3 bytes and a pad byte
  };
  // The files hold 16000 samples, or 32000 bytes, which is 1000 ms. Declared sizes of 0,
  // 0xFFFFFFFF and 64000 must all give way to that, and the odd-sized chunk must not shift the
  // reading of the data.
  for (const auto& c : cases) {
    const Outcome o = run(file(c.name, wavBytes(quiet, c.layout)));
    ASSERT_EQ(o.event.state, 4) << c.name;
    EXPECT_EQ(o.result["audio_ms"], 1000) << c.name;
    EXPECT_EQ(o.event.total_ms, 1000) << c.name;
  }
  // A declared size below what the file holds is believed.
  const Outcome o = run(file("undersize.wav", wavBytes(quiet, {1, 16000, 16000, {}})));
  // 16000 declared bytes are 8000 samples, so 500 ms although the file holds a full second.
  EXPECT_EQ(o.result["audio_ms"], 500);
}

TEST_F(SpeechJobTest, NonAsciiPathsReachTheFileSystemAsUtf8) {
  const QString name = QString::fromUtf8("caf\xC3\xA9.wav");
  file(name, wavBytes(std::vector<int16_t>(16000, 0)));
  const std::string dir = dir_->path().toStdString();
  // The first path carries the two UTF-8 bytes themselves, the second a JSON escape that the
  // library has to decode to the same bytes. Both must open the one file written above.
  for (const std::string& input : {dir + "/caf\xC3\xA9.wav", dir + "/caf\\u00e9.wav"}) {
    auto& l = SpeechLibrary::get();
    CdlAsrJob* job = nullptr;
    const std::string request = "{\"input\":\"" + input + "\"}";
    ASSERT_EQ(l.cdl_asr_job_create(model_, request.c_str(), &job), 0);
    ASSERT_EQ(l.cdl_asr_job_start(job), 0);
    const Outcome o = finish(job);
    EXPECT_EQ(o.event.state, 4) << input;
    EXPECT_EQ(o.result["audio_ms"], 1000) << input;
  }
}

TEST_F(SpeechJobTest, WindowsStepByTheWindowAndReadTheOverlap) {
  // Windows start every 30000 ms and run 31000 ms, overlap included, cut at the end of the audio.
  // With 65 s the third spans 60000 to 65000; with 31.5 s the second has 1500 ms left. Audio
  // without samples gives no window, yet the job succeeds.
  struct Case {
    int64_t samples;
    std::vector<std::pair<int, int>> windows;  // offset, duration
  } cases[] = {
      {65 * 16000, {{0, 31000}, {30000, 31000}, {60000, 5000}}},
      {31500 * 16, {{0, 31000}, {30000, 1500}}},
      {0, {}},
  };
  for (const auto& c : cases) {
    const Outcome o = run(file("quiet.wav", wavBytes(std::vector<int16_t>(size_t(c.samples), 0))));
    ASSERT_EQ(o.event.state, 4);
    const auto& windows = o.result["windows"];
    ASSERT_EQ(windows.size(), c.windows.size());
    for (size_t i = 0; i < windows.size(); ++i) {
      EXPECT_EQ(windows[i]["offset_ms"], c.windows[i].first);
      EXPECT_EQ(windows[i]["duration_ms"], c.windows[i].second);
      EXPECT_EQ(windows[i]["skipped"], true);
      EXPECT_TRUE(windows[i]["segments"].empty());
    }
    EXPECT_EQ(o.result["language"], "auto");  // nothing recognised
    EXPECT_EQ(o.result["window_ms"], 30000);
    EXPECT_EQ(o.result["overlap_ms"], 1000);
  }
}

TEST_F(SpeechJobTest, QuietAndShortWindowsAreSkipped) {
  // Loud enough at the default -55 dBFS: amplitude 59 (-54.9 dBFS) is read, 58 (-55.0x) is not.
  ASSERT_GT(squareLevel(59), -55.0);
  // These two checks pin the test's own level arithmetic, so that a failure below points at the
  // library and not at the amplitudes chosen.
  ASSERT_LT(squareLevel(58), -55.0);
  // Reaching the threshold is enough to be read: -32768 is full scale and equals 0 dBFS, while
  // -32767 lies just under it. Length is a separate test: 1599 samples are 99.9 ms and skipped
  // however loud, 1600 are 100 ms and read.
  struct Case {
    std::vector<int16_t> samples;
    std::string extra;
    bool skipped;
  } cases[] = {
      {squareWave(16000, 59), "", false},
      {squareWave(16000, 58), "", true},
      {std::vector<int16_t>(16000, -32768), ",\"silence_dbfs\":0", false},  // exactly 0 dBFS
      {std::vector<int16_t>(16000, -32767), ",\"silence_dbfs\":0", true},
      {squareWave(1599, 20000), "", true},  // under 100 ms
      {squareWave(1600, 20000), "", false},
  };
  for (const auto& c : cases) {
    const Outcome o = run(file("level.wav", wavBytes(c.samples)), c.extra);
    ASSERT_EQ(o.event.state, 4);
    EXPECT_EQ(o.result["windows"][0]["skipped"], c.skipped) << c.samples.size() << c.extra;
  }
  // 30050 ms: the second window holds 50 ms of loud audio and is skipped all the same.
  const Outcome o =
      run(file("tail.wav", wavBytes(squareWave(30050 * 16, 3000))), ",\"overlap_ms\":0");
  ASSERT_EQ(o.event.state, 4);
  // Without overlap the windows are 0 to 30000 and 30000 to 30050.
  ASSERT_EQ(o.result["windows"].size(), 2u);
  EXPECT_EQ(o.result["windows"][0]["skipped"], false);
  EXPECT_EQ(o.result["windows"][1]["duration_ms"], 50);
  EXPECT_EQ(o.result["windows"][1]["skipped"], true);
}

TEST_F(SpeechJobTest, RecognisedWindowsCarrySegmentsInAudioTime) {
  // Speech that starts 1.5 s into the second window: its input starts at 1.3 s of that window.
  std::vector<int16_t> samples(size_t(40000 * 16), 0);
  const std::vector<int16_t> loud = squareWave(3 * 16000, 3000);
  // The loud part runs from 31.5 s to 34.5 s. The first window ends at 31 s and hears none of it;
  // the second starts at 30 s.
  std::copy(loud.begin(), loud.end(), samples.begin() + 31500 * 16);
  const Outcome o = run(file("late.wav", wavBytes(samples)), ",\"language\":\"auto\"");
  ASSERT_EQ(o.event.state, 4);
  const auto& windows = o.result["windows"];
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0]["skipped"], true);  // ends at 31 s, before the speech
  ASSERT_FALSE(windows[1]["segments"].empty());
  for (const auto& window : windows) {
    const int offset = window["offset_ms"];
    for (const auto& segment : window["segments"]) {
      // Segment times count from the start of the file, not of the window, hence the offset in
      // both bounds.
      EXPECT_GE(segment["start_ms"].get<int>(), offset);
      EXPECT_LE(segment["end_ms"].get<int>(), offset + window["duration_ms"].get<int>());
      EXPECT_LE(segment["start_ms"].get<int>(), segment["end_ms"].get<int>());
      EXPECT_TRUE(segment["text"].is_string());
      EXPECT_GE(segment["no_speech_prob"].get<double>(), 0.0);
    }
  }
  // The input begins 200 ms before the sound: 31500 - 200 = 31300.
  EXPECT_EQ(windows[1]["segments"][0]["start_ms"], 30000 + 1300);
  EXPECT_NE(o.result["language"], "auto");  // detected in the first window and kept
}

TEST_F(SpeechJobTest, CancelDuringAWindowEndsCancelledWithoutResult) {
  auto& l = SpeechLibrary::get();
  // 90 s make three windows, which leaves work to interrupt once the job is seen running.
  CdlAsrJob* job = start(file("long.wav", wavBytes(squareWave(90 * 16000, 3000))));
  CdlAsrEvent e{};
  ASSERT_TRUE(waitUntil([&] {
    l.cdl_asr_job_poll(job, &e);
    return e.state == 2 || e.state >= 4;
  }));
  // The wait also ends on a final state, so a job that finished or failed too early is caught
  // here.
  ASSERT_EQ(e.state, 2);
  EXPECT_EQ(l.cdl_asr_job_cancel(job), 0);
  const Outcome o = finish(job);
  EXPECT_EQ(o.event.state, 6);
  EXPECT_EQ(o.event.error, 9);
  EXPECT_LT(o.event.processed_ms, 90000);
  EXPECT_TRUE(o.result.is_null());

  // Cancelled before start: the thread stops once it holds the model lock.
  CdlAsrJob* early = nullptr;
  const std::string request = "{\"input\":" + jsonPath(dir_->filePath("long.wav")) + "}";
  ASSERT_EQ(l.cdl_asr_job_create(model_, request.c_str(), &early), 0);
  l.cdl_asr_job_cancel(early);
  // Cancelling sets a flag and leaves seq alone, so the poll reports no change and the state is
  // still queued.
  ASSERT_EQ(l.cdl_asr_job_poll(early, &e), 0);
  EXPECT_EQ(e.state, 0);
  ASSERT_EQ(l.cdl_asr_job_start(early), 0);
  const Outcome late = finish(early);
  EXPECT_EQ(late.event.state, 6);
  // The length is known although nothing was transcribed: the header is read before the
  // cancellation takes effect.
  EXPECT_EQ(late.event.total_ms, 90000);
}

TEST_F(SpeechJobTest, SecondJobOnOneModelWaitsForTheFirst) {
  auto& l = SpeechLibrary::get();
  const QString wav = file("pair.wav", wavBytes(squareWave(8 * 16000, 3000)));
  CdlAsrJob* first = start(wav);
  CdlAsrEvent a{}, b{};
  ASSERT_TRUE(waitUntil([&] {
    l.cdl_asr_job_poll(first, &a);
    return a.state == 2 || a.state >= 4;
  }));
  // Started once the first job has been seen running, so the first already holds the model.
  CdlAsrJob* second = start(wav);
  bool sawWaiting = false;
  for (;;) {
    l.cdl_asr_job_poll(second, &b);  // second first: a running first job was running before
    l.cdl_asr_job_poll(first, &a);
    if (a.state >= 4) break;
    // b was taken before a, so if the first job is still unfinished now, the second cannot have
    // been running then. With the polls swapped, the first could end in between and a correct run
    // would fail.
    EXPECT_LE(b.state, 1);
    sawWaiting = sawWaiting || b.state == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(sawWaiting);
  // The waiting job had already read its header: 8 s of audio.
  EXPECT_EQ(b.total_ms, 8000);
  EXPECT_EQ(finish(first).event.state, 4);
  EXPECT_EQ(finish(second).event.state, 4);
}

}  // namespace
}  // namespace cdl::test
