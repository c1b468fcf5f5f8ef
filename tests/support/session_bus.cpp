/*
 * Runs a dbus-daemon of its own for a test and learns its address from what the daemon prints.
 * start() must succeed before the address is of use, and the destructor stops the daemon.
 */
#include "tests/support/session_bus.h"

#include <QDeadlineTimer>

namespace cdl::test {

SessionBus::~SessionBus() { stop(); }

bool SessionBus::start(const QProcessEnvironment& environment, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  daemon_.setProcessEnvironment(environment);
  // Standard output must carry the address alone, so the daemon's warnings stay on the other
  // channel and serve for the error text.
  daemon_.setProcessChannelMode(QProcess::SeparateChannels);
  daemon_.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"),
                 QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
  if (!daemon_.waitForStarted(10000)) {
    error_ = QStringLiteral("dbus-daemon did not start");
    return false;
  }
  QByteArray printed;
  // Reads in slices of at most 200 ms, so that a daemon that exits or a passed deadline is noticed
  // soon.
  while (!printed.contains('\n') && !deadline.hasExpired() &&
         daemon_.state() == QProcess::Running) {
    daemon_.waitForReadyRead(200);
    printed += daemon_.readAllStandardOutput();
  }
  address_ = QString::fromLocal8Bit(printed).section(QLatin1Char('\n'), 0, 0).trimmed();
  if (address_.isEmpty()) {
    error_ = QStringLiteral("dbus-daemon gave no address: ") +
             QString::fromLocal8Bit(daemon_.readAllStandardError());
    return false;
  }
  return true;
}

void SessionBus::stop() {
  if (daemon_.state() == QProcess::NotRunning) return;
  daemon_.terminate();
  if (!daemon_.waitForFinished(10000)) {
    daemon_.kill();
    daemon_.waitForFinished(5000);
  }
}

}  // namespace cdl::test
