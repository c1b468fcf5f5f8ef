/*
 * Brings up a private D-Bus session bus, starts the AT-SPI launcher on it with a patched
 * environment, and then polls with dbus-send until the accessibility bus has an address and its
 * registry answers a ping. The address from the first poll is what the second poll connects to, so
 * the steps cannot be reordered. One deadline covers the session bus and both polls, and a failing
 * step leaves its reason in `error_` through `fail`. Programs under test join by taking the
 * variables of `programEnvironment`, which are useful once `start` has returned true.
 */
#include "tests/support/accessibility_bus.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>

namespace cdl::test {

namespace {

const char kBusLauncher[] = "/usr/libexec/at-spi-bus-launcher";
const char kRegistry[] = "/usr/libexec/at-spi2-registryd";

// Asks politely first, so that the process can end its own children, and kills it after 10 seconds
// without an exit. The wait after the kill lets QProcess collect the process before its object is
// destroyed. A process that was never started returns at once.
void stopBusProcess(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(10000)) {
    process.kill();
    process.waitForFinished(5000);
  }
}

}  // namespace

AccessibilityBus::AccessibilityBus(QString display) : display_(std::move(display)) {}

AccessibilityBus::~AccessibilityBus() {
  // The launcher takes its accessibility bus down with it, and the registry ends with that bus.
  stopBusProcess(launcher_);
  // Stopped after the launcher, which is a client of this bus and would otherwise lose its
  // connection while still shutting down.
  sessionBus_.stop();
}

QString AccessibilityBus::unavailableReason() {
  for (const char* tool : {"dbus-daemon", "dbus-send"}) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
      return QString::fromLatin1(tool) + QStringLiteral(" is not installed (scripts/bootstrap)");
  }
  for (const char* path : {kBusLauncher, kRegistry}) {
    if (!QFile::exists(QString::fromLatin1(path)))
      return QString::fromLatin1(path) +
             QStringLiteral(" is missing: at-spi2-core is not installed (scripts/bootstrap)");
  }
  return {};
}

bool AccessibilityBus::fail(const QString& why) {
  error_ = why;
  return false;
}

bool AccessibilityBus::start(int timeoutMs) {
  if (QString why = unavailableReason(); !why.isEmpty()) return fail(why);
  if (!runtime_.isValid()) return fail(QStringLiteral("no runtime folder for the buses"));
  // Shared by the steps below: if the session bus takes 15 of 60 seconds, the polls have 45 left.
  QDeadlineTimer deadline(timeoutMs);

  if (!sessionBus_.start(QProcessEnvironment::systemEnvironment(), int(deadline.remainingTime())))
    return fail(sessionBus_.error());

  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBus_.address());
  env.insert(QStringLiteral("DISPLAY"), display_);
  // The launcher puts its socket in the runtime folder: one of this bus's own, not the user's.
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
  // `connectAtspiClient` sets this variable in the test process itself, so a second bus started
  // later in the same process would otherwise hand the first one's address to its launcher.
  env.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
  launcher_.setProcessEnvironment(env);
  launcher_.setProcessChannelMode(QProcess::MergedChannels);
  launcher_.start(QString::fromLatin1(kBusLauncher), {QStringLiteral("--launch-immediately")});
  if (!launcher_.waitForStarted(10000))
    return fail(QStringLiteral("at-spi-bus-launcher did not start"));

  // Runs one dbus-send to its end and succeeds on a normal exit with code 0. `out` gets standard
  // error as well, so after a failed try it holds the reason that goes into the message of `fail`.
  auto dbusSend = [&](const QStringList& arguments, QByteArray* out) {
    QProcess send;
    send.setProcessEnvironment(env);
    send.start(QStringLiteral("dbus-send"), arguments);
    const bool ok = send.waitForFinished(20000) && send.exitStatus() == QProcess::NormalExit &&
                    send.exitCode() == 0;
    *out = send.readAllStandardOutput() + send.readAllStandardError();
    return ok;
  };
  QByteArray answer;
  while (a11yAddress_.isEmpty()) {
    if (dbusSend({QStringLiteral("--session"), QStringLiteral("--print-reply=literal"),
                  QStringLiteral("--dest=org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                  QStringLiteral("org.a11y.Bus.GetAddress")},
                 &answer)) {
      // The literal reply is the bare address with white space around it, which has to go before
      // the address is put behind `--bus=` below.
      a11yAddress_ = QString::fromLocal8Bit(answer).trimmed();
      break;
    }
    // Checked after a failed try, so at least one request is made even when the session bus used
    // up the time. A try may itself take up to 20 seconds, so `start` can return somewhat later
    // than `timeoutMs`. A launcher that has exited ends the loop early.
    if (deadline.hasExpired() || launcher_.state() != QProcess::Running)
      return fail(QStringLiteral("the AT-SPI bus gave no address: ") +
                  QString::fromLocal8Bit(answer + launcher_.readAll()));
    // Serves as the pause between tries: up to 200 ms, less when the launcher prints something.
    launcher_.waitForReadyRead(200);
  }
  // Asking the registry starts it (the accessibility bus activates it), so a program that comes
  // next finds it there.
  while (!dbusSend({QStringLiteral("--bus=") + a11yAddress_, QStringLiteral("--print-reply"),
                    QStringLiteral("--dest=org.a11y.atspi.Registry"),
                    QStringLiteral("/org/a11y/atspi/accessible/root"),
                    QStringLiteral("org.freedesktop.DBus.Peer.Ping")},
                   &answer)) {
    if (deadline.hasExpired() || launcher_.state() != QProcess::Running)
      return fail(QStringLiteral("the AT-SPI registry did not answer: ") +
                  QString::fromLocal8Bit(answer + launcher_.readAll()));
    launcher_.waitForReadyRead(200);
  }
  return true;
}

QList<QPair<QString, QString>> AccessibilityBus::programEnvironment() const {
  // Qt 6.4 asks the session bus for the accessibility bus; given its address directly it puts
  // no tree there, so an address this test process holds (accessibility_tree) is cleared.
  return {{QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBus_.address()},
          {QStringLiteral("AT_SPI_BUS_ADDRESS"), QString()},
          {QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1")},
          {QStringLiteral("QT_ACCESSIBILITY"), QStringLiteral("1")}};
}

}  // namespace cdl::test
