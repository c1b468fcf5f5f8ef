#include "tests/support/event_loop_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>

namespace cdl::test {

int runProgramWithEvents(const QString& program, const QStringList& arguments, QByteArray* out, QByteArray* err,
                         int timeoutMs, const QProcessEnvironment& environment) {
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(program, arguments);
  if (!process.waitForStarted(10000)) return -1;
  process.closeWriteChannel();
  QDeadlineTimer deadline(timeoutMs);
  QByteArray stdoutBytes;
  QByteArray stderrBytes;
  while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    process.waitForFinished(5);
    stdoutBytes += process.readAllStandardOutput();
    stderrBytes += process.readAllStandardError();
  }
  if (process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished(2000);
    return -1;
  }
  stdoutBytes += process.readAllStandardOutput();
  stderrBytes += process.readAllStandardError();
  if (out) *out = stdoutBytes;
  if (err) *err = stderrBytes;
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

int curl(const QStringList& arguments, QByteArray* out, QByteArray* err) {
  return runProgramWithEvents(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-S")} + arguments,
                              out, err, 60000);
}

}  // namespace cdl::test
