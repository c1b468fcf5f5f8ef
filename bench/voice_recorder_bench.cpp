// Dictation's recorder against a private PulseAudio whose null sink plays a spoken clip, looped:
// - the recorder alone (DeviceVoiceRecorder over the default input, the remapped monitor) taking
//   60 s, beside `parecord` of the same source at 16 kHz mono s16le into a WAV for the same 60 s,
//   both at once; the CPU time (user and system) of each process over its recording and their
//   ratio (goal: at most 1.3);
// - the recording bar over the real controller in a small window under Xvfb while it records
//   (its waveform fed by the real levels): the CPU of the whole process as a share of one core
//   (goal: under 5 %).
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench_stats.h"
#include "data/assistant/voice_config.h"
#include "data/configuration/configuration_database.h"
#include "features/assistant/chat/ai_chat_controller.h"
#include "features/assistant/voice/device_voice_recorder.h"
#include "features/assistant/voice/voice_input_controller.h"
#include "features/assistant/voice/voice_recording_bar.h"
#include "features/assistant/voice/voice_wav.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/pulse_audio_session.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"
#include "tests/support/xvfb_display.h"

extern char** environ;

namespace {

using namespace cdl;
using namespace cdl::assistant;

constexpr int kRecordMs = 60000;
constexpr int kBarWarmMs = 3000;
constexpr int kBarMeasureMs = 30000;

double voiceBenchCpuSeconds(const rusage& usage) {
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double voiceBenchSelfCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return voiceBenchCpuSeconds(usage);
}

// Runs the event loop (sleeping between events, so the waiting costs nothing measured) until
// `done` holds or `ms` passed.
void voiceBenchSpin(const std::function<bool()>& done, int ms) {
  QEventLoop loop;
  QDeadlineTimer deadline(ms);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done() || deadline.hasExpired()) loop.quit();
  });
  poll.start(20);
  if (!done()) loop.exec();
}

// Runs the event loop for `ms` with one timer: a polling one would add its own wake-ups to the
// CPU measured.
void voiceBenchWait(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// Child: the recorder alone for 60 s. Prints "recording" once the input hears, then
// "<cpu seconds> <data bytes> <peak sample>" of the recording.
int voiceBenchRunRecorder() {
  DeviceVoiceRecorder recorder;
  const double before = voiceBenchSelfCpu();
  try {
    QCoro::waitFor(recorder.start());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the recorder did not start: %s\n", e.what());
    return 1;
  }
  std::printf("recording\n");
  std::fflush(stdout);
  voiceBenchWait(kRecordMs);
  QByteArray wav;
  try {
    wav = QCoro::waitFor(recorder.stop());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the recorder did not stop: %s\n", e.what());
    return 1;
  }
  const double cpu = voiceBenchSelfCpu() - before;
  int peak = 0;
  const auto* samples = reinterpret_cast<const qint16*>(wav.constData() + kVoiceWavHeaderBytes);
  for (qsizetype i = 0; i < (wav.size() - kVoiceWavHeaderBytes) / 2; ++i)
    peak = std::max(peak, std::abs(int(samples[i])));
  std::printf("%.3f %lld %d\n", cpu, qlonglong(wav.size() - kVoiceWavHeaderBytes), peak);
  return 0;
}

// Child under Xvfb: the bar over the real controller while it records. Prints
// "<cpu seconds> <wall seconds> <highest level seen>".
int voiceBenchRunBar() {
  QTemporaryDir dir = test::makeTempDir();
  sql::Database db = ConfigurationDatabase::openAt(dir.path());
  platform::MemorySecureStorage secure;
  VoiceSettings settings(db, secure);
  // Never reached: the dictation is cancelled, not sent.
  QCoro::waitFor(settings.save(
      VoiceConfig{false, QStringLiteral("http://127.0.0.1:9/v1"), QStringLiteral("whisper-1")},
      QStringLiteral("sk-bench")));
  AiChatInput input;
  VoiceInputController controller([] { return QStringLiteral("conversation-1"); }, input, settings);
  double highest = 0;
  QObject::connect(&controller, &ChatVoiceInput::levelsChanged, [&] {
    const QList<double> levels = controller.levels();
    if (!levels.isEmpty()) highest = std::max(highest, levels.last());
  });
  {
    test::UiHost host(Brightness::Light);
    host.resize(560, 60);
    auto* bar = new VoiceRecordingBar(controller, {}, {});
    host.showPage(bar);
    QCoro::Task<void> toggling = controller.toggle();
    voiceBenchSpin([&] { return controller.state() != VoiceInputState::starting; }, 10000);
    QCoro::waitFor(std::move(toggling));
    if (controller.state() != VoiceInputState::recording || !bar->waveform()->isVisible()) {
      std::fprintf(stderr, "the bar is not recording (error %s)\n",
                   qPrintable(controller.error().value_or(QString())));
      return 1;
    }
    voiceBenchWait(kBarWarmMs);
    const double before = voiceBenchSelfCpu();
    QElapsedTimer clock;
    clock.start();
    voiceBenchWait(kBarMeasureMs);
    const double cpu = voiceBenchSelfCpu() - before;
    const double wall = double(clock.elapsed()) / 1000.0;
    const bool stillRecording = controller.state() == VoiceInputState::recording;
    QCoro::waitFor(controller.cancel());
    if (!stillRecording) {
      std::fprintf(stderr, "the recording ended early\n");
      return 1;
    }
    std::printf("%.3f %.3f %.3f\n", cpu, wall, highest);
  }
  controller.dispose();
  return 0;
}

// The clip, started again whenever it ends, until the object goes.
class VoiceBenchClip {
 public:
  VoiceBenchClip(const test::PulseAudioSession& session, QString wav)
      : session_(session), wav_(std::move(wav)) {
    restart();
  }
  ~VoiceBenchClip() {
    stopped_ = true;
    if (player_) {
      player_->kill();
      player_->waitForFinished(5000);
    }
  }

 private:
  void restart() {
    if (stopped_) return;
    player_ = session_.play(wav_);
    QObject::connect(player_.get(), &QProcess::finished, player_.get(),
                     [this] { QTimer::singleShot(0, [this] { restart(); }); });
  }
  const test::PulseAudioSession& session_;
  QString wav_;
  std::unique_ptr<QProcess> player_;
  bool stopped_ = false;
};

// parecord of the default source for the pulse session; its pid, or -1.
pid_t voiceBenchStartParecord(const test::PulseAudioSession& session, const QString& file) {
  const QStringList arguments{QStringLiteral("parecord"),          QStringLiteral("--rate=16000"),
                              QStringLiteral("--channels=1"),      QStringLiteral("--format=s16le"),
                              QStringLiteral("--file-format=wav"), file};
  std::vector<QByteArray> argBytes, envBytes;
  for (const QString& a : arguments) argBytes.push_back(a.toLocal8Bit());
  for (const QString& e : session.environment().toStringList()) envBytes.push_back(e.toLocal8Bit());
  std::vector<char*> argv, envp;
  for (QByteArray& a : argBytes) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (QByteArray& e : envBytes) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "parecord", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

struct VoiceBenchPair {
  double recorderCpu = -1;
  double recorderSeconds = 0;
  int recorderPeak = 0;
  double parecordCpu = -1;
  double parecordSeconds = 0;
};

// One 60 s recording by both at once.
VoiceBenchPair voiceBenchRecordPair(const test::PulseAudioSession& session, const QString& work) {
  VoiceBenchPair pair;
  QProcess child;
  QProcessEnvironment env = session.environment();
  env.insert(QStringLiteral("TMPDIR"), work);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::SeparateChannels);
  child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("recorder")});
  if (!test::waitUntil([&] { return child.canReadLine() || child.state() == QProcess::NotRunning; },
                       20000) ||
      !child.canReadLine()) {
    std::fprintf(stderr, "the recorder child did not start: %s\n",
                 child.readAllStandardError().constData());
    child.kill();
    child.waitForFinished(5000);
    return pair;
  }
  child.readLine();
  const QString file = work + QStringLiteral("/parecord.wav");
  const pid_t pid = voiceBenchStartParecord(session, file);
  if (pid < 0) {
    std::fprintf(stderr, "parecord did not start\n");
    child.kill();
    child.waitForFinished(5000);
    return pair;
  }
  voiceBenchWait(kRecordMs);
  ::kill(pid, SIGINT);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) == pid) pair.parecordCpu = voiceBenchCpuSeconds(usage);
  if (!child.waitForFinished(30000) || child.exitCode() != 0) {
    std::fprintf(stderr, "the recorder child failed: %s\n",
                 child.readAllStandardError().constData());
    child.kill();
    child.waitForFinished(5000);
    pair.recorderCpu = -1;
    return pair;
  }
  const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
  if (fields.size() == 3) {
    pair.recorderCpu = fields[0].toDouble();
    pair.recorderSeconds = fields[1].toDouble() / (kVoiceSampleRate * 2);
    pair.recorderPeak = fields[2].toInt();
  }
  // parecord's file: its data after the 44-byte header (a few more bytes when it adds chunks).
  pair.parecordSeconds =
      double(std::max<qint64>(0, QFileInfo(file).size() - kVoiceWavHeaderBytes)) /
      (kVoiceSampleRate * 2);
  return pair;
}

QList<double> voiceBenchBar(const test::PulseAudioSession& session, const test::XvfbDisplay& xvfb,
                            const QString& work) {
  QProcess child;
  QProcessEnvironment env = xvfb.childEnvironment();
  const QProcessEnvironment pulse = session.environment();
  for (const QString& key :
       {QStringLiteral("PULSE_SERVER"), QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("HOME")})
    env.insert(key, pulse.value(key));
  env.insert(QStringLiteral("TMPDIR"), work);
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("bar")});
  if (!child.waitForFinished(kBarWarmMs + kBarMeasureMs + 60000) || child.exitCode() != 0) {
    std::fprintf(stderr, "the bar child failed: %s\n", child.readAllStandardError().constData());
    child.kill();
    child.waitForFinished(5000);
    return {};
  }
  QList<double> figures;
  for (const QByteArray& field :
       child.readAllStandardOutput().trimmed().split('\n').last().split(' '))
    figures << field.toDouble();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  // The audio input module is built beside the program, not beside the benchmarks.
  if (!qEnvironmentVariableIsSet(cdl::assistant::kAudioInputLibraryVariable))
    qputenv(cdl::assistant::kAudioInputLibraryVariable,
            CDL_BINARY_DIR "/bin/cinderlux_audio_input.so");
  if (argc == 2 && QByteArray(argv[1]) == "recorder") {
    QCoreApplication app(argc, argv);
    return voiceBenchRunRecorder();
  }
  if (argc == 2 && QByteArray(argv[1]) == "bar") {
    QApplication app(argc, argv);
    return voiceBenchRunBar();
  }
  QCoreApplication app(argc, argv);
  for (const char* program : {"pulseaudio", "parecord", "paplay", "espeak-ng"})
    if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
      std::printf("skipped: %s is not installed\n", program);
      return 0;
    }
  QTemporaryDir work = test::makeTempDir();
  const QString clip = work.filePath(QStringLiteral("speech.wav"));
  QString text;
  for (int i = 0; i < 30; ++i) text += QStringLiteral("play the next episode. ");
  if (!test::speakToWav(text, clip)) {
    std::fprintf(stderr, "espeak-ng did not write the clip\n");
    return 1;
  }
  test::PulseAudioSession session;
  if (!session.error().isEmpty()) {
    std::fprintf(stderr, "PulseAudio: %s\n", qPrintable(session.error()));
    return 1;
  }
  VoiceBenchClip playing(session, clip);

  // CDL_VOICE_BENCH_ROUNDS 60 s pairs (3 unless set); the goal is on the median ratio.
  const int rounds = std::max(1, qEnvironmentVariableIntValue("CDL_VOICE_BENCH_ROUNDS") > 0
                                     ? qEnvironmentVariableIntValue("CDL_VOICE_BENCH_ROUNDS")
                                     : 3);
  std::vector<double> ratios, recorderCpu, parecordCpu;
  for (int round = 0; round < rounds; ++round) {
    const VoiceBenchPair pair = voiceBenchRecordPair(session, work.path());
    if (pair.recorderCpu <= 0 || pair.parecordCpu <= 0) return 1;
    if (std::abs(pair.recorderSeconds - kRecordMs / 1000.0) > 1.0 ||
        std::abs(pair.parecordSeconds - kRecordMs / 1000.0) > 1.0) {
      std::fprintf(stderr, "the files hold %.2f s (recorder) and %.2f s (parecord), not %d s\n",
                   pair.recorderSeconds, pair.parecordSeconds, kRecordMs / 1000);
      return 1;
    }
    // The clip is heard: louder than -20 dBFS somewhere, not a silent file of the right length.
    const double peakDb = 20.0 * std::log10(std::max(1, pair.recorderPeak) / 32768.0);
    if (peakDb < -20.0) {
      std::fprintf(stderr, "the recorder's file is silent (peak %.1f dBFS)\n", peakDb);
      return 1;
    }
    std::printf(
        "round %d: parecord %.3f s CPU (%.2f s recorded), recorder %.3f s CPU (%.2f s "
        "recorded, peak %.1f dBFS), ratio %.2f\n",
        round + 1, pair.parecordCpu, pair.parecordSeconds, pair.recorderCpu, pair.recorderSeconds,
        peakDb, pair.recorderCpu / pair.parecordCpu);
    std::fflush(stdout);
    ratios.push_back(pair.recorderCpu / pair.parecordCpu);
    recorderCpu.push_back(pair.recorderCpu);
    parecordCpu.push_back(pair.parecordCpu);
  }
  std::printf(
      "CPU over %d s of the playing clip, both recording at once: parecord %.3f s, recorder "
      "%.3f s (medians of %d)\n",
      kRecordMs / 1000, bench::median(parecordCpu), bench::median(recorderCpu), rounds);
  std::printf("ratio recorder/parecord: %.2f (median; goal: at most 1.30)\n",
              bench::median(ratios));
  std::fflush(stdout);

  const QString reason = test::XvfbDisplay::unavailableReason();
  if (!reason.isEmpty()) {
    std::printf("bar skipped: %s\n", qPrintable(reason));
    return 0;
  }
  test::XvfbDisplay xvfb(QStringLiteral("1280x800x24"));
  if (!xvfb.start()) {
    std::fprintf(stderr, "Xvfb: %s\n", qPrintable(xvfb.error()));
    return 1;
  }
  const QList<double> bar = voiceBenchBar(session, xvfb, work.path());
  if (bar.size() != 3 || bar[1] <= 0) return 1;
  if (bar[2] < 0.5) {
    std::fprintf(stderr, "the waveform never rose past 0.5 (highest %.2f)\n", bar[2]);
    return 1;
  }
  std::printf(
      "the recording bar over the real controller under Xvfb, recording the clip: %.3f s CPU "
      "in %.1f s = %.2f %% of one core (goal: under 5 %%)\n",
      bar[0], bar[1], 100.0 * bar[0] / bar[1]);
  return 0;
}
