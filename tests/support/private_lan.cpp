/*
 * Runs the current test a second time in a child under unshare, with a variable in its environment
 * that tells the child it is inside. runInPrivateLan() adds the shell commands that set up the
 * network there.
 */
#include "tests/support/private_lan.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

namespace cdl::test {

bool inPrivateLan() { return qEnvironmentVariableIsSet("CDL_IN_PRIVATE_LAN"); }

int runTestInNamespace(const QStringList& unshareArgs, const QString& setup, const char* marker,
                       QByteArray* out) {
  // Null outside a running test, so call this from a test body only.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const QString filter = QString::fromLatin1(info->test_suite_name()) + QLatin1Char('.') +
                         QString::fromLatin1(info->name());
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QString::fromLatin1(marker), QStringLiteral("1"));
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::MergedChannels);
  // The program and its filter reach the shell as $0 and $1, so spaces in the path need no
  // escaping. exec puts the test in the shell's place, so its exit code comes back; if the setup
  // fails, the test does not run.
  process.start(QStringLiteral("unshare"),
                unshareArgs + QStringList{"sh", "-c", setup + " && exec \"$0\" \"$1\"",
                                          QCoreApplication::applicationFilePath(),
                                          "--gtest_filter=" + filter});
  if (!process.waitForStarted()) return -1;
  process.waitForFinished(280'000);
  if (out) *out = process.readAll();
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

int runInPrivateLan(QByteArray* out) {
  QString addresses;
  for (int i = 0; i < kLanPeers; ++i)
    addresses += QStringLiteral(" && ip addr add 192.168.77.%1/24 dev cdl0").arg(2 + i);
  // Both ends are brought up because a veth end has no carrier while its peer is down.
  return runTestInNamespace({"-n"},
                            "ip link set lo up && ip link add cdl0 type veth peer name cdl1" +
                                addresses + " && ip link set cdl1 up && ip link set cdl0 up",
                            "CDL_IN_PRIVATE_LAN", out);
}

}  // namespace cdl::test
