/*
 * Starts a Python script as a child process and reads its standard output line by line while the
 * caller's event loop keeps turning. Output gathers in a buffer that successive reads share, so a
 * line that arrives in pieces is completed by a later pass. The memory helpers below parse
 * /proc/self/status, which ties them to Linux.
 */
#include "tests/support/hostile_script.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

namespace cdl::test {

HostileScript::HostileScript(const QString& script, const QStringList& arguments)
    : process_(std::make_unique<QProcess>()) {
  QStringList all{QStringLiteral(CDL_SOURCE_DIR "/tests/support/hostile/") + script +
                  QStringLiteral(".py")};
  all += arguments;
  process_->setProcessChannelMode(QProcess::SeparateChannels);
  process_->start(QStringLiteral("python3"), all);
  process_->waitForStarted(30000);
}

HostileScript::~HostileScript() {
  if (process_->state() != QProcess::NotRunning) {
    process_->kill();
    process_->waitForFinished(30000);
  }
}

std::optional<QByteArray> HostileScript::line(const QByteArray& prefix, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (true) {
    pending_ += process_->readAllStandardOutput();
    qsizetype end;
    while ((end = pending_.indexOf('\n')) >= 0) {
      const QByteArray current = pending_.left(end).trimmed();
      pending_.remove(0, end + 1);
      // Lines that do not match have already left the buffer and are lost to later calls, so ask
      // for lines in the order the script prints them.
      if (current.startsWith(prefix)) return current;
    }
    if (deadline.hasExpired()) return std::nullopt;
    // A script that has ended can still have unread output, so the wait ends early only when both
    // are exhausted.
    if (process_->state() == QProcess::NotRunning && process_->bytesAvailable() == 0)
      return std::nullopt;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    process_->waitForReadyRead(5);
  }
}

quint16 HostileScript::port() {
  if (port_ == 0) {
    // "PORT 40123" gives 40123; the stored value spares later calls a wait for a line that was
    // already consumed.
    if (const auto first = line("PORT ")) port_ = quint16(first->mid(5).toUInt());
  }
  return port_;
}

void HostileScript::finish() {
  process_->closeWriteChannel();
  QDeadlineTimer deadline(30000);
  while (process_->state() != QProcess::NotRunning && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    process_->waitForFinished(5);
  }
}

QByteArray HostileScript::errors() { return process_->readAllStandardError(); }

namespace {

qint64 statusBytes(const QByteArray& field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  // A row "VmRSS:   2048 kB" gives 2048 * 1024 = 2097152 bytes; -1 means the row or the file could
  // not be read.
  for (const QByteArray& row : status.readAll().split('\n')) {
    if (row.startsWith(field))
      return row.mid(field.size()).trimmed().split(' ').first().toLongLong() * 1024;
  }
  return -1;
}

}  // namespace

qint64 peakResidentBytes() { return statusBytes("VmHWM:"); }

qint64 residentBytes() { return statusBytes("VmRSS:"); }

bool sanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

}  // namespace cdl::test
