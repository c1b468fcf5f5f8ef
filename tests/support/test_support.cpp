#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

namespace cdl::test {

QTemporaryDir makeTempDir() {
  QString base = qEnvironmentVariable("CDL_TEST_TMP");
  if (base.isEmpty()) base = QDir::tempPath();
  QDir().mkpath(base);
  QTemporaryDir dir(base + QStringLiteral("/cdl-XXXXXX"));
  return dir;
}

int runProgram(const QString& program, const QStringList& arguments, QByteArray* out,
               const QByteArray& input) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForStarted(10000)) return -1;
  if (!input.isEmpty()) process.write(input);
  process.closeWriteChannel();
  process.waitForFinished(120000);
  if (out) *out = process.readAll();
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString artifactsDir() {
  QString dir = qEnvironmentVariable("CDL_TEST_ARTIFACTS");
  if (dir.isEmpty()) dir = QStringLiteral(CDL_BINARY_DIR "/test-artifacts");
  QDir().mkpath(dir);
  return dir;
}

void sqlite3Cli(const QString& path, const QString& sql) {
  QByteArray out;
  const int code = runProgram(QStringLiteral("sqlite3"), {path}, &out, sql.toUtf8());
  ASSERT_EQ(code, 0) << out.toStdString();
}

QString sqlite3CliQuery(const QString& path, const QString& sql) {
  QByteArray out;
  runProgram(QStringLiteral("sqlite3"), {path}, &out, sql.toUtf8());
  return QString::fromUtf8(out).trimmed();
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!pred()) {
    if (deadline.hasExpired()) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

bool InnerTestRun::passedOne() const {
  return finished && exitCode == 0 && log.contains(QStringLiteral("[  PASSED  ] 1 test"));
}

InnerTestRun runInnerTests(const QString& filter, const QProcessEnvironment& env, int timeoutMs) {
  InnerTestRun run;
  QProcess inner;
  inner.setProcessEnvironment(env);
  inner.setProcessChannelMode(QProcess::MergedChannels);
  inner.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=") + filter});
  if (!inner.waitForStarted(10000)) {
    run.log = inner.errorString();
    return run;
  }
  run.finished = waitUntil([&] { return inner.state() == QProcess::NotRunning; }, timeoutMs);
  if (!run.finished) {
    inner.kill();
    inner.waitForFinished(5000);
  }
  run.exitCode = inner.exitCode();
  run.log = QString::fromUtf8(inner.readAll());
  return run;
}

}  // namespace cdl::test
