/*
 * Drives dictation end to end: speech played into a PulseAudio session's default input is
 * recorded, uploaded to a fake server, and the answer lands in the input field. The helpers reduce
 * WAV data to a loudness curve and correlate two curves, so the upload can be matched to the clip
 * without comparing samples. Both tests use one shared audio session, so they note the number of
 * open record streams first and compare with that count instead of zero. They also check that the
 * temporary recording directory is gone after success, failure and cancel.
 */
#include "features/assistant/voice/device_voice_recorder.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <cmath>

#include "data/storage/server_environment.h"
#include "features/assistant/voice/voice_recording_bar.h"
#include "tests/support/pulse_audio_session.h"
#include "tests/support/ui_host.h"
#include "tests/support/voice_fixture.h"

namespace cdl::assistant {
namespace {

using VS = VoiceInputState;

struct VoicePcm {
  int rate = 0;
  int channels = 0;
  std::vector<qint16> samples;
};

// The PCM of a 16-bit WAV, walking its chunks.
VoicePcm voicePcmOf(const QByteArray& wav) {
  VoicePcm pcm;
  // The first chunk starts at 12, behind "RIFF", the file size and "WAVE".
  qsizetype at = 12;
  while (at + 8 <= wav.size()) {
    const QByteArray id = wav.mid(at, 4);
    const quint32 size = qFromLittleEndian<quint32>(wav.constData() + at + 4);
    if (id == "fmt ") {
      // The chunk body starts at +8, behind id and size: a 2-byte format tag, the channels at +10,
      // the rate at +12.
      pcm.channels = qFromLittleEndian<quint16>(wav.constData() + at + 10);
      pcm.rate = int(qFromLittleEndian<quint32>(wav.constData() + at + 12));
    } else if (id == "data") {
      // The declared size may exceed the bytes present, so the copy is cut to what the array
      // holds.
      const qsizetype bytes = std::min<qsizetype>(size, wav.size() - at - 8);
      pcm.samples.resize(bytes / 2);
      memcpy(pcm.samples.data(), wav.constData() + at + 8, pcm.samples.size() * 2);
      break;
    }
    // Chunks are padded to an even length: one of 5 bytes advances 8 + 5 + 1 = 14.
    at += 8 + size + (size % 2);
  }
  return pcm;
}

// RMS of 20 ms windows (first channel).
std::vector<double> voiceEnvelope(const VoicePcm& pcm) {
  std::vector<double> out;
  // Counted in frames: 320 at 16,000 Hz. Windows last equally long at any rate, so curves of
  // recordings with different rates can be compared. A partial window at the end is dropped.
  const int window = pcm.rate / 50;
  const int step = std::max(1, pcm.channels);
  const size_t frames = pcm.samples.size() / step;
  for (size_t start = 0; start + window <= frames; start += window) {
    double sum = 0;
    for (int i = 0; i < window; ++i) {
      const double v = pcm.samples[(start + i) * step] / 32768.0;
      sum += v * v;
    }
    out.push_back(std::sqrt(sum / window));
  }
  return out;
}

// Pearson correlation of a with the stretch of b that starts at lag; the caller must keep lag +
// a.size() within b.size(). Means and variances cancel offset and gain, so a quieter recording of
// the same speech still scores high. A flat curve has no variance and gives 0 instead of a
// division by zero.
double voicePearson(const std::vector<double>& a, const std::vector<double>& b, size_t lag) {
  const size_t n = a.size();
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) ma += a[i], mb += b[i + lag];
  ma /= n;
  mb /= n;
  double cov = 0, va = 0, vb = 0;
  for (size_t i = 0; i < n; ++i) {
    cov += (a[i] - ma) * (b[i + lag] - mb);
    va += (a[i] - ma) * (a[i] - ma);
    vb += (b[i + lag] - mb) * (b[i + lag] - mb);
  }
  return va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0;
}

class DeviceVoiceRecorderTest : public test::VoiceFixture {
 protected:
  // Peak of the levels the controller holds now, 0 when there are none. Starting a recording
  // empties the list, so an earlier recording does not count.
  double loudest() const {
    double top = 0;
    for (double level : controller->levels()) top = std::max(top, level);
    return top;
  }
  // Needs a recording in progress: the bar must show its waveform and an enabled stop button, with
  // the busy indicator hidden. Renders four images, one for each pair of locale and brightness.
  void screenshots() {
    for (const char* locale : {"en", "zh_Hant"}) {
      for (Brightness brightness : {Brightness::Light, Brightness::Dark}) {
        test::ScopedLocale language(QString::fromLatin1(locale));
        test::UiHost host(brightness, QString::fromLatin1(locale));
        host.resize(560, 60);
        auto* bar = new VoiceRecordingBar(*controller, {}, {});
        host.showPage(bar);
        EXPECT_TRUE(bar->waveform()->isVisible());
        EXPECT_FALSE(bar->findChild<QWidget*>("ai-composer-voice-busy")->isVisible());
        EXPECT_TRUE(bar->findChild<QWidget*>("ai-composer-voice-stop")->isEnabled());
        EXPECT_EQ(bar->findChild<QWidget*>("ai-composer-voice-send")->accessibleName(),
                  QString::fromLatin1(locale) == "en" ? "Transcribe and send" : "轉寫並傳送");
        EXPECT_TRUE(test::controlsWithoutNames(&host).isEmpty())
            << test::controlsWithoutNames(&host).join("\n").toStdString();
        EXPECT_TRUE(
            test::screenshot(&host, QStringLiteral("voice-bar-recording-%1-%2")
                                        .arg(QLatin1String(locale))
                                        .arg(brightness == Brightness::Light ? "light" : "dark")));
      }
    }
  }
};

TEST_F(DeviceVoiceRecorderTest, RecordsTheSpeechPlayedIntoTheDefaultInput) {
  test::PulseAudioSession& pulse = test::PulseAudioSession::shared();
  ASSERT_TRUE(pulse.error().isEmpty()) << pulse.error().toStdString();
  const QString clip = dir.filePath(QStringLiteral("speech.wav"));
  ASSERT_TRUE(test::speakToWav(QStringLiteral("play the next episode"), clip));
  storeLocal();
  makeController(true);
  const int idleStreams = pulse.recordStreams();

  test::run(controller->toggle());
  ASSERT_EQ(controller->state(), VS::recording) << controller->error().value_or("").toStdString();
  EXPECT_EQ(pulse.recordStreams(), idleStreams + 1);
  EXPECT_EQ(test::voiceDirectories().size(), 1);
  // Silence before the clip, once the input delivers samples.
  const QString recording = QDir::tempPath() + QLatin1Char('/') +
                            test::voiceDirectories().value(0) + QStringLiteral("/voice.wav");
  // 8,000 bytes behind the 44-byte header are a quarter of a second at 32,000 bytes per second.
  ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(recording).size() > 44 + 8000; }, 10000));
  ASSERT_TRUE(test::waitUntil([&] { return controller->levels().size() >= 8; }, 10000));
  // The quiet level has to lie well under the 0.5 awaited below, or that wait would say nothing
  // about the clip.
  EXPECT_LT(loudest(), 0.1);
  std::unique_ptr<QProcess> player = pulse.play(clip);
  ASSERT_TRUE(test::waitUntil([&] { return loudest() > 0.5; }, 20000)) << loudest();
  ASSERT_TRUE(test::waitUntil([&] { return player->state() == QProcess::NotRunning; }, 30000));
  EXPECT_EQ(player->exitCode(), 0);
  // A little silence after it, as a person pauses before Stop.
  const qint64 played = controller->elapsedMs();
  ASSERT_TRUE(test::waitUntil([&] { return controller->elapsedMs() > played + 400; }));

  QCoro::Task<bool> stopping = controller->stop();
  // The task runs to its first suspension as soon as stop() is called, so the stopwatch is already
  // frozen and this is the recorded length, without the time for transcribing.
  const qint64 stopwatch = controller->elapsedMs();
  EXPECT_TRUE(test::run(std::move(stopping)));
  EXPECT_EQ(input.text(), "play the next episode");
  EXPECT_TRUE(test::voiceDirectories().isEmpty());
  EXPECT_TRUE(test::waitUntil([&] { return pulse.recordStreams() == idleStreams; }))
      << pulse.recordStreamsText().toStdString();

  ASSERT_EQ(server.uploads().size(), 1);
  const QByteArray wav = server.uploads()[0].part("file")->body;
  // Kept with the screenshots, to listen to when the envelope check fails.
  const QString uploaded = test::artifactsDir() + QStringLiteral("/voice-upload.wav");
  QFile::remove(uploaded);
  QFile::copy(clip, test::artifactsDir() + QStringLiteral("/voice-clip.wav"));
  QFile out(uploaded);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(wav);
  out.close();
  QByteArray probe;
  ASSERT_EQ(
      test::runProgram("ffprobe",
                       {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
                        "-of", "default=nw=1", uploaded},
                       &probe),
      0);
  EXPECT_EQ(probe.trimmed(), "codec_name=pcm_s16le\nsample_rate=16000\nchannels=1");
  // 16,000 samples of 2 bytes make 32,000 bytes per second: an upload of 96,044 bytes lasts 3.0 s.
  const double seconds = (wav.size() - 44) / 32000.0;
  EXPECT_NEAR(seconds, stopwatch / 1000.0, 0.2);

  QFile source(clip);
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  const std::vector<double> spoken = voiceEnvelope(voicePcmOf(source.readAll()));
  const std::vector<double> heard = voiceEnvelope(voicePcmOf(wav));
  ASSERT_GT(spoken.size(), 20u);
  // The pauses around the clip make the recording longer, which also gives the loop below at least
  // two lags to try.
  ASSERT_GT(heard.size(), spoken.size());
  double best = -1;
  // Playback begins at an unknown point of the recording, so each offset in steps of 20 ms is
  // tried and the best match counts.
  for (size_t lag = 0; lag + spoken.size() <= heard.size(); ++lag)
    best = std::max(best, voicePearson(spoken, heard, lag));
  EXPECT_GE(best, 0.8);

  // The bar while the clip plays again, its waveform from the live levels.
  test::run(controller->toggle());
  ASSERT_EQ(controller->state(), VS::recording);
  std::unique_ptr<QProcess> again = pulse.play(clip);
  ASSERT_TRUE(test::waitUntil([&] { return loudest() > 0.5; }, 20000));
  ASSERT_TRUE(test::waitUntil([&] { return again->state() == QProcess::NotRunning; }, 30000));
  screenshots();
  test::run(controller->cancel());
  EXPECT_TRUE(test::voiceDirectories().isEmpty());
}

TEST_F(DeviceVoiceRecorderTest, NothingStaysOnDiskAfterAFailureOrACancel) {
  test::PulseAudioSession& pulse = test::PulseAudioSession::shared();
  ASSERT_TRUE(pulse.error().isEmpty()) << pulse.error().toStdString();
  storeLocal();
  makeController(true);
  const int idleStreams = pulse.recordStreams();
  // Status 500 has no failure code of its own, so the controller reports its fallback,
  // "transcription".
  server.enqueue(test::VoiceAnswer::refused(500));
  test::run(controller->toggle());
  ASSERT_EQ(controller->state(), VS::recording) << controller->error().value_or("").toStdString();
  ASSERT_TRUE(test::waitUntil([&] { return controller->levels().size() >= 3; }, 10000));
  EXPECT_FALSE(test::run(controller->stop()));
  EXPECT_EQ(controller->error().value_or(""), "transcription");
  EXPECT_TRUE(test::voiceDirectories().isEmpty());

  // The failed stop left the controller idle, so this toggle starts a new recording and resets the
  // error.
  test::run(controller->toggle());
  ASSERT_EQ(controller->state(), VS::recording);
  EXPECT_EQ(test::voiceDirectories().size(), 1);
  test::run(controller->cancel());
  EXPECT_EQ(controller->state(), VS::idle);
  EXPECT_FALSE(controller->error());
  EXPECT_TRUE(test::voiceDirectories().isEmpty());
  EXPECT_TRUE(test::waitUntil([&] { return pulse.recordStreams() == idleStreams; }));

  // A local configuration without a key fails before the input opens.
  ConfigurationDatabase::writeSetting(
      db, "assistant", "voice",
      Json{{"usePlatform", false}, {"endpoint", server.url().toStdString()}, {"model", "w"}});
  // With the platform off and the key removed, the settings check throws before the recorder is
  // started, so the stream count needs no waiting below.
  test::run(secure.remove(ServerEnvironment::secureKey(VoiceSettings::kKeyEntry)));
  test::run(controller->toggle());
  EXPECT_EQ(controller->error().value_or(""), "settings");
  EXPECT_EQ(pulse.recordStreams(), idleStreams);
  EXPECT_TRUE(test::voiceDirectories().isEmpty());
}

}  // namespace
}  // namespace cdl::assistant
