/*
 * Runs a private PulseAudio daemon whose null sink stands in for a microphone: play() feeds a WAV
 * file into it and recorders of the default source hear it. The constructor writes the daemon's
 * script, starts the daemon, waits until it answers, starts a recorder that stays on and last of
 * all points PULSE_SERVER at the daemon. A step that fails sets error_ and ends the construction
 * there. The daemon and its clients all start with environment(), which leads them to the same
 * socket.
 */
#include "tests/support/pulse_audio_session.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <csignal>

#include "tests/support/test_support.h"

namespace cdl::test {

PulseAudioSession::PulseAudioSession() {
  if (!dir_.isValid()) {
    error_ = QStringLiteral("no temporary directory");
    return;
  }
  // environment() names this folder as HOME, so it has to exist before the daemon starts.
  QDir(dir_.path()).mkpath(QStringLiteral("home"));
  QFile script(dir_.filePath(QStringLiteral("default.pa")));
  if (!script.open(QIODevice::WriteOnly)) {
    error_ = QStringLiteral("the daemon's script did not write");
    return;
  }
  // The order matters: the remapped source names the sink's monitor as its master, and the default
  // source names the remapped one. auth-anonymous lets clients connect without a cookie.
  script.write("load-module module-native-protocol-unix socket=" +
               dir_.filePath(QStringLiteral("native")).toUtf8() +
               " auth-anonymous=1\n"
               "load-module module-null-sink sink_name=cdl_mic\n"
               "load-module module-remap-source master=cdl_mic.monitor source_name=cdl_mic_in\n"
               "set-default-source cdl_mic_in\n");
  script.close();
  daemon_.setProcessEnvironment(environment());
  daemon_.setStandardOutputFile(QProcess::nullDevice());
  daemon_.setStandardErrorFile(QProcess::nullDevice());
  // -n skips the default script, so only the one given with -F is loaded. --daemonize=no keeps the
  // daemon a direct child, whose pid the destructor can signal, and the idle time of -1 keeps it
  // up without clients.
  daemon_.start(QStringLiteral("pulseaudio"),
                {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                 QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                 QStringLiteral("-F"), script.fileName()});
  if (!daemon_.waitForStarted(10000)) {
    error_ = QStringLiteral("pulseaudio did not start: ") + daemon_.errorString();
    return;
  }
  // A started process may not listen yet, so pactl is asked until it gets an answer. A daemon that
  // exits also ends the wait, which is why its state is checked again below.
  const bool up = waitUntil(
      [this] {
        return daemon_.state() != QProcess::Running ||
               run(QStringLiteral("pactl"), {QStringLiteral("info")}) == 0;
      },
      20000);
  if (!up || daemon_.state() != QProcess::Running) {
    error_ = QStringLiteral("pulseaudio did not answer on its socket");
    return;
  }
  // A null sink renders in blocks as long as its clients allow; a low-latency reader of its
  // monitor keeps them short, as a microphone's are, so a recorder hears within milliseconds.
  const int before = recordStreams();
  keeper_.setProcessEnvironment(environment());
  keeper_.setStandardOutputFile(QProcess::nullDevice());
  keeper_.setStandardErrorFile(QProcess::nullDevice());
  keeper_.start(QStringLiteral("parec"),
                {QStringLiteral("--latency-msec=10"), QStringLiteral("-d"),
                 QStringLiteral("cdl_mic.monitor"), QStringLiteral("--raw")});
  keeper_.waitForStarted(10000);
  // Its stream counts among the daemon's from the start: a test that counts them first must not
  // see it arrive later.
  if (!waitUntil([&] { return keeper_.state() != QProcess::Running || recordStreams() > before; },
                 20000) ||
      keeper_.state() != QProcess::Running) {
    error_ = QStringLiteral("parec did not start recording the null sink");
    return;
  }
  // qgetenv returns an empty value for an unset variable too, so the flag tells the two apart for
  // the destructor. The variable is changed only after everything else worked, so a failed session
  // leaves it untouched.
  hadServer_ = qEnvironmentVariableIsSet("PULSE_SERVER");
  previousServer_ = qgetenv("PULSE_SERVER");
  qputenv("PULSE_SERVER", server().toUtf8());
}

PulseAudioSession::~PulseAudioSession() {
  // An error means the constructor returned before it changed PULSE_SERVER, so there is nothing to
  // restore.
  if (error_.isEmpty()) {
    if (hadServer_)
      qputenv("PULSE_SERVER", previousServer_);
    else
      qunsetenv("PULSE_SERVER");
  }
  // The recorder is a client of the daemon, so it is stopped first.
  if (keeper_.state() != QProcess::NotRunning) {
    ::kill(pid_t(keeper_.processId()), SIGTERM);
    if (!keeper_.waitForFinished(5000)) keeper_.kill();
    keeper_.waitForFinished(5000);
  }
  if (daemon_.state() != QProcess::NotRunning) {
    ::kill(pid_t(daemon_.processId()), SIGTERM);
    // SIGTERM leaves the daemon time to shut down by itself; SIGKILL follows after 10 seconds.
    if (!daemon_.waitForFinished(10000)) {
      ::kill(pid_t(daemon_.processId()), SIGKILL);
      daemon_.waitForFinished(5000);
    }
  }
}

PulseAudioSession& PulseAudioSession::shared() {
  static std::unique_ptr<PulseAudioSession> session;
  if (!session) {
    session = std::make_unique<PulseAudioSession>();
    // Runs while the application object is being destroyed, earlier than the static pointer's own
    // destruction, which then finds it empty.
    qAddPostRoutine([] { session.reset(); });
  }
  return *session;
}

// Must name the same socket file as the script written in the constructor.
QString PulseAudioSession::server() const {
  return QStringLiteral("unix:") + dir_.filePath(QStringLiteral("native"));
}

// Built on the system environment, with this session's PULSE_SERVER in place of an inherited one.
// Without the D-Bus address, children are not pointed at the caller's session bus.
QProcessEnvironment PulseAudioSession::environment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
  env.insert(QStringLiteral("HOME"), dir_.filePath(QStringLiteral("home")));
  env.insert(QStringLiteral("PULSE_SERVER"), server());
  env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  return env;
}

// Gives -1 when the program did not start, crashed or took over 20 seconds, so 0 means a normal,
// successful exit. `out` is filled after a nonzero exit as well, but not after a timeout.
int PulseAudioSession::run(const QString& program, const QStringList& arguments,
                           QByteArray* out) const {
  QProcess process;
  process.setProcessEnvironment(environment());
  process.setStandardErrorFile(QProcess::nullDevice());
  process.start(program, arguments);
  if (!process.waitForFinished(20000)) {
    process.kill();
    process.waitForFinished(5000);
    return -1;
  }
  if (out) *out = process.readAllStandardOutput();
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// The caller owns the process and has to keep it until the sound has played, since destroying a
// running QProcess kills it.
std::unique_ptr<QProcess> PulseAudioSession::play(const QString& wavPath) const {
  auto process = std::make_unique<QProcess>();
  process->setProcessEnvironment(environment());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  process->start(QStringLiteral("paplay"),
                 {QStringLiteral("-d"), QStringLiteral("cdl_mic"), wavPath});
  return process;
}

int PulseAudioSession::recordStreams() const {
  QByteArray out;
  if (run(QStringLiteral("pactl"),
          {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")},
          &out) != 0)
    return -1;
  // One line per stream: trimming "a\nb\n" before the split gives 2, not 3. Empty text would still
  // split into one part, hence its own case.
  return int(out.trimmed().isEmpty() ? 0 : out.trimmed().split('\n').size());
}

QString PulseAudioSession::recordStreamsText() const {
  QByteArray out;
  run(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("source-outputs")}, &out);
  return QString::fromUtf8(out);
}

// With -w the speech goes into the file instead of to an audio device, so this needs no session.
bool speakToWav(const QString& text, const QString& path) {
  return runProgram(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), path, text}) == 0;
}

}  // namespace cdl::test
