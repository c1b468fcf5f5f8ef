/*
 * Runs a real minidlnad for discovery tests, confined to a network namespace of its own. A test
 * outside the namespace starts its own binary again inside one through runInNetworkNamespace();
 * the environment mark set there is what lets start() go ahead in the child. The constructor only
 * lays out the directories, so media can be put in place before start() launches the daemon and
 * waits for its scan.
 */
#include "tests/support/minidlna_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "tests/support/test_support.h"

namespace cdl::test {

// Only the presence of the variable counts, not its value.
bool inNetworkNamespace() { return qEnvironmentVariableIsSet("CDL_IN_NETNS"); }

int runInNetworkNamespace(const QString& gtestFilter, QByteArray* out) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("CDL_IN_NETNS"), QStringLiteral("1"));
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::MergedChannels);
  // A new namespace has loopback down and no multicast route, so both are set up first. The shell
  // gets the test binary as $0 and the filter as $1, which spares quoting, and exec makes the
  // binary's exit code the process's own.
  process.start(QStringLiteral("unshare"),
                {"-n", "sh", "-c",
                 "ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo && exec \"$0\" "
                 "\"$1\"",
                 QCoreApplication::applicationFilePath(), "--gtest_filter=" + gtestFilter});
  if (!process.waitForStarted()) return -1;
  process.waitForFinished(240'000);
  if (out) *out = process.readAll();
  // A crash gives -1, the same as a failure to start, so it cannot pass for a test result.
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

MinidlnaServer::MinidlnaServer() : dir_(QDir::tempPath() + QStringLiteral("/cdl-minidlna-XXXXXX")) {
  QDir(dir_.path()).mkpath(QStringLiteral("media"));
  QDir(dir_.path()).mkpath(QStringLiteral("db"));
  QDir(dir_.path()).mkpath(QStringLiteral("log"));
}

MinidlnaServer::~MinidlnaServer() {
  if (process_) {
    process_->terminate();
    // Asked to stop first and killed only after five seconds; the second wait reaps the process
    // before the QProcess is destroyed.
    if (!process_->waitForFinished(5000)) process_->kill();
    process_->waitForFinished(5000);
  }
}

QString MinidlnaServer::mediaDir() const { return dir_.path() + QStringLiteral("/media"); }

bool MinidlnaServer::start() {
  if (!inNetworkNamespace()) {
    error_ = QStringLiteral("minidlna runs only inside a network namespace");
    return false;
  }
  const QString d = dir_.path();
  QFile conf(d + QStringLiteral("/minidlna.conf"));
  if (!conf.open(QIODevice::WriteOnly)) return false;
  // With inotify off the daemon does not notice later files, so the media has to be there before
  // start().
  conf.write(QStringLiteral("port=8200\nnetwork_interface=lo\nmedia_dir=V,%1/media\n"
                            "db_dir=%1/db\nlog_dir=%1/log\ninotify=no\nroot_container=.\n"
                            "friendly_name=%2\nuuid=4d696e69-444c-164e-9d41-001122334455\n")
                 .arg(d, QString::fromLatin1(kFriendlyName))
                 .toUtf8());
  conf.close();
  process_ = std::make_unique<QProcess>();
  process_->setProcessChannelMode(QProcess::MergedChannels);
  process_->start(QStringLiteral("minidlnad"),
                  {"-S", "-f", conf.fileName(), "-P", d + QStringLiteral("/minidlna.pid")});
  if (!process_->waitForStarted()) {
    error_ = QStringLiteral("minidlnad did not start");
    return false;
  }
  // The log is read from the beginning at each poll, and the scan counts as done once "finished"
  // appears in it.
  const bool scanned = waitUntil([&] {
    QFile log(d + QStringLiteral("/log/minidlna.log"));
    return log.open(QIODevice::ReadOnly) && log.readAll().contains("finished");
  });
  // The daemon's merged output becomes the error text, since the log did not show an end of the
  // scan.
  if (!scanned) error_ = QString::fromUtf8(process_->readAll());
  return scanned;
}

}  // namespace cdl::test
