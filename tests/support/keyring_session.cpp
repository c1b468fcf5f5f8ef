/*
 * Runs the current test program a second time as a child inside a private D-Bus session, with an
 * unlocked keyring and its own home directories. An environment variable marks the child, and a
 * test asks for that mark to decide whether to start the child or run its own body. Without the
 * mark the child would start another child in turn.
 */
#include "tests/support/keyring_session.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

namespace cdl::test {

bool inKeyringSession() {
  return qEnvironmentVariable("CDL_KEYRING_SESSION") == QLatin1String("1");
}

int runInKeyringSession(const QString& gtestFilter, QByteArray* output) {
  // Holds the child's home and runtime directories, so it has to outlive the process started
  // below.
  QTemporaryDir dir = makeTempDir();
  const QString root = dir.path();
  QDir(root).mkpath(QStringLiteral("home/.local/share"));
  QDir(root).mkpath(QStringLiteral("home/.config"));
  QDir(root).mkpath(QStringLiteral("home/.cache"));
  QDir(root).mkpath(QStringLiteral("run"));
  // The XDG rules require the runtime directory to be accessible to its owner alone (mode 0700).
  QFile::setPermissions(root + QStringLiteral("/run"),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
  env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/home/.local/share"));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/home/.config"));
  env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/home/.cache"));
  env.insert(QStringLiteral("DISPLAY"), QString());
  env.insert(QStringLiteral("WAYLAND_DISPLAY"), QString());
  // The inherited address would point at the user's own bus instead of the private one.
  env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  env.insert(QStringLiteral("CDL_KEYRING_SESSION"), QStringLiteral("1"));

  // The newline matters: gnome-keyring reads the (empty) login password from stdin, and without
  // it no login keyring is created.
  const QString script = QStringLiteral(
      "printf '\\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
      "\"$@\"");
  QProcess process;
  process.setProcessEnvironment(env);
  process.setProcessChannelMode(QProcess::MergedChannels);
  // With sh -c, the first argument after the script becomes $0 and the rest $@, so exec starts
  // this test program with the filter.
  process.start(
      QStringLiteral("dbus-run-session"),
      {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script,
       QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_filter=") + gtestFilter});
  if (!process.waitForStarted(10000)) {
    if (output) *output = process.errorString().toUtf8();
    return -1;
  }
  process.closeWriteChannel();
  bool finished = process.waitForFinished(120000);
  // Read before the timeout check, so a run that hangs still hands over what it printed so far.
  if (output) *output = process.readAll();
  if (!finished) {
    process.kill();
    process.waitForFinished(5000);
    return -1;
  }
  // A crash has no meaningful exit code and is reported as -1, like a failed start or a timeout.
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool reranInKeyringSession() {
  if (inKeyringSession()) return false;
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  const QString filter =
      QString::fromLatin1(info->test_suite_name()) + QLatin1Char('.') + info->name();
  QByteArray output;
  EXPECT_EQ(runInKeyringSession(filter, &output), 0) << output.toStdString();
  // The exit code alone is not enough: a filter that matches nothing also exits with 0, and so
  // does a skipped test.
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  return true;
}

}  // namespace cdl::test
