/*
 * Runs child programs without blocking the servers that live on the calling thread, and builds a
 * curl helper on top. runProgramWithEvents() alternates between the Qt event loop and short waits
 * on the process; curl() adds its standard flags, and curlFetch() gathers status, headers and body
 * from one call.
 */
#include "tests/support/event_loop_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>

namespace cdl::test {

int runProgramWithEvents(const QString& program, const QStringList& arguments, QByteArray* out,
                         QByteArray* err, int timeoutMs, const QProcessEnvironment& environment) {
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(program, arguments);
  if (!process.waitForStarted(10000)) return -1;
  // A program that reads standard input sees its end at once instead of waiting.
  process.closeWriteChannel();
  QDeadlineTimer deadline(timeoutMs);
  QByteArray stdoutBytes;
  QByteArray stderrBytes;
  while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The wait is short so that the event loop soon gets its next turn. Both pipes are drained in
    // every round, which keeps the child from stalling on a full one.
    process.waitForFinished(5);
    stdoutBytes += process.readAllStandardOutput();
    stderrBytes += process.readAllStandardError();
  }
  // On a timeout *out and *err are left untouched.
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
  return runProgramWithEvents(QStringLiteral("curl"),
                              QStringList{QStringLiteral("-s"), QStringLiteral("-S")} + arguments,
                              out, err, 60000);
}

QByteArray CurlFetch::header(const QByteArray& name) const {
  for (const QByteArray& line : headers.split('\n')) {
    // The stored headers are lower-cased, so name must be lower case. The first match wins, and
    // trimmed() also drops the carriage return.
    if (line.startsWith(name + ':')) return line.mid(name.size() + 1).trimmed();
  }
  return "(none)";
}

CurlFetch curlFetch(const QString& url, const QStringList& extra, const QString& dir) {
  CurlFetch r;
  const QString bodyPath = dir + "/body";
  const QString headPath = dir + "/head";
  // Files from an earlier fetch in the same dir would otherwise pass for this one's answer if curl
  // writes nothing.
  QFile::remove(bodyPath);
  QFile::remove(headPath);
  QByteArray out;
  // The body goes to a file, which leaves only the status code from -w on standard output.
  r.exit = curl(
      extra + QStringList{"-g", "-o", bodyPath, "-D", headPath, "-w", "%{http_code}", url}, &out);
  r.status = QString::fromLatin1(out);
  QFile body(bodyPath);
  if (body.open(QIODevice::ReadOnly)) r.body = body.readAll();
  QFile head(headPath);
  if (head.open(QIODevice::ReadOnly)) r.headers = head.readAll().toLower();
  return r;
}

}  // namespace cdl::test
