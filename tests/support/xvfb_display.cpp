#include "tests/support/xvfb_display.h"

#include <QDeadlineTimer>
#include <QStandardPaths>
#include <algorithm>

namespace cdl::test {

QString XvfbDisplay::unavailableReason() {
  return QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()
             ? QStringLiteral("Xvfb is not installed")
             : QString();
}

bool XvfbDisplay::start(int timeoutMs) {
  // "-displayfd 1": the display number comes on stdout when the server is ready.
  process_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                          QStringLiteral("-screen"), QStringLiteral("0"), screen_,
                                          QStringLiteral("-nolisten"), QStringLiteral("tcp")});
  if (!process_.waitForStarted(10000)) {
    error_ = QStringLiteral("Xvfb did not start");
    return false;
  }
  QDeadlineTimer deadline(timeoutMs);
  QByteArray out;
  while (!out.contains('\n')) {
    if (process_.state() != QProcess::Running || deadline.hasExpired()) {
      error_ = QStringLiteral("Xvfb gave no display: ") +
               QString::fromLocal8Bit(process_.readAllStandardError());
      return false;
    }
    process_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    out += process_.readAllStandardOutput();
  }
  display_ = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
  return true;
}

XvfbDisplay::~XvfbDisplay() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  if (!process_.waitForFinished(5000)) {
    process_.kill();
    process_.waitForFinished(2000);
  }
}

QProcessEnvironment XvfbDisplay::childEnvironment() const {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DISPLAY"), display_);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
#if defined(__SANITIZE_ADDRESS__)
  QString options = env.value(QStringLiteral("LSAN_OPTIONS"));
  if (!options.isEmpty()) options += QLatin1Char(':');
  env.insert(QStringLiteral("LSAN_OPTIONS"), options + QStringLiteral("detect_leaks=0"));
#endif
  return env;
}

}  // namespace cdl::test
