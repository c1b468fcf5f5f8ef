// The screen-awake road end to end: players' votes, the coordinator, the window's channel and the
// freedesktop ScreenSaver of a private session bus (python3-dbusmock). It sets the session bus
// address, so it needs a process of its own (ctest runs every case alone).
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

#include "capabilities/display/screen_awake_coordinator.h"
#include "core/async/await_future.h"
#include "runner/screen_awake_channel.h"
#include "tests/support/test_support.h"

using namespace cdl;

namespace {

// A dbus-daemon of its own with a mocked ScreenSaver whose first Inhibit fails.
struct MockScreenSaver {
  QProcess bus;
  QProcess mock;
  QString address;

  bool start() {
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--nofork"),
               QStringLiteral("--print-address")});
    if (!bus.waitForStarted() || !test::waitUntil([&] { return bus.canReadLine(); })) return false;
    address = QString::fromUtf8(bus.readLine()).trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    mock.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    mock.start(QStringLiteral("/usr/bin/python3"),  // Debian's, where python3-dbusmock lives
               {QStringLiteral("-m"), QStringLiteral("dbusmock"),
                QStringLiteral("org.freedesktop.ScreenSaver"),
                QStringLiteral("/org/freedesktop/ScreenSaver"),
                QStringLiteral("org.freedesktop.ScreenSaver")});
    if (!mock.waitForStarted()) return false;
    if (!test::waitUntil([&] {
          return gdbus({"introspect", "--session", "--dest", "org.freedesktop.ScreenSaver",
                        "--object-path", "/org/freedesktop/ScreenSaver"}) == 0;
        })) {
      return false;
    }
    const QString inhibit = QStringLiteral(
        "self.inhibits = getattr(self, 'inhibits', 0) + 1\n"
        "if self.inhibits == 1: raise dbus.exceptions.DBusException('busy', "
        "name='org.freedesktop.DBus.Error.Failed')\n"
        "ret = dbus.UInt32(7)");
    return addMethod("Inhibit", "ss", "u", inhibit) && addMethod("UnInhibit", "u", "", "");
  }
  bool addMethod(const QString& name, const QString& in, const QString& out, const QString& code) {
    return gdbus({"call", "--session", "--dest", "org.freedesktop.ScreenSaver", "--object-path",
                  "/org/freedesktop/ScreenSaver", "--method", "org.freedesktop.DBus.Mock.AddMethod",
                  "", name, in, out, code}) == 0;
  }
  // The methods the mock was called with, in order.
  QStringList calls() {
    QByteArray out;
    gdbus({"call", "--session", "--dest", "org.freedesktop.ScreenSaver", "--object-path",
           "/org/freedesktop/ScreenSaver", "--method", "org.freedesktop.DBus.Mock.GetCalls"},
          &out);
    QStringList names;
    static const QRegularExpression method(QStringLiteral("'(Inhibit|UnInhibit)'"));
    for (auto it = method.globalMatch(QString::fromUtf8(out)); it.hasNext();) {
      names << it.next().captured(1);
    }
    return names;
  }
  int gdbus(const QStringList& args, QByteArray* out = nullptr) {
    return test::runProgram(QStringLiteral("gdbus"), args, out);
  }
  ~MockScreenSaver() {
    mock.kill();
    mock.waitForFinished();
    bus.kill();
    bus.waitForFinished();
  }
};

}  // namespace

TEST(ScreenAwakeOnTheSessionBus, TwoPlayersOneInhibitAndARetryAfterAFailure) {
  MockScreenSaver saver;
  ASSERT_TRUE(saver.start());
  platform::BinaryMessenger messenger;
  int window = 0;
  runner::ScreenAwakeTable::instance().attach(&window, &messenger);
  ScreenAwakePlatform platform(&messenger);
  ScreenAwakeCoordinator coordinator([&](bool enabled) { return platform.setEnabled(enabled); });
  auto settle = [&] { test::run(awaitFuture(coordinator.idle())); };

  auto first = coordinator.session();
  auto second = coordinator.session();
  first->setPlaying(true);  // the ScreenSaver refuses this one
  settle();
  EXPECT_EQ(coordinator.applied(), std::nullopt);
  second->setPlaying(true);  // the next change tries again
  settle();
  EXPECT_EQ(coordinator.applied(), true);
  first->setPlaying(false);  // the other still plays: nothing to tell
  settle();
  second->setPlaying(false);
  settle();
  EXPECT_EQ(coordinator.applied(), false);
  EXPECT_EQ(saver.calls(), (QStringList{"Inhibit", "Inhibit", "UnInhibit"}));
  runner::ScreenAwakeTable::instance().clear();
}
