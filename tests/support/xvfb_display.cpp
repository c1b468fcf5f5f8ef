#include "tests/support/xvfb_display.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace cdl::test {

QString XvfbDisplay::unavailableReason() {
  return QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()
             ? QStringLiteral("Xvfb is not installed")
             : QString();
}

namespace {

constexpr int kFirstDisplay = 300;
constexpr int kDisplayRange = 600;

// Holds display `number` for this process until the descriptor closes (or the process dies): an
// flock on a file in /tmp, which every namespace of the machine shares.
int lockDisplay(int number) {
  const QString dir = QStringLiteral("/tmp/cdl-xvfb");
  QDir().mkpath(dir);
  const QByteArray path = QFile::encodeName(dir + QStringLiteral("/%1.lock").arg(number));
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  // Another user's X server (not ours, so not locked) may hold the number too.
  if (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool XvfbDisplay::start(int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  const int offset = int(QRandomGenerator::global()->bounded(kDisplayRange));
  for (int attempt = 0; attempt < 40 && !deadline.hasExpired(); ++attempt) {
    const int number = kFirstDisplay + (offset + attempt) % kDisplayRange;
    const int fd = lockDisplay(number);
    if (fd < 0) continue;
    // "-displayfd 1": the number comes back on stdout once the server accepts clients.
    // "-noreset": without it the server resets whenever its last client leaves (a probe such as
    // xprop), and a client connecting meanwhile is refused.
    process_.start(QStringLiteral("Xvfb"),
                   {QStringLiteral(":%1").arg(number), QStringLiteral("-displayfd"),
                    QStringLiteral("1"), QStringLiteral("-noreset"), QStringLiteral("-screen"),
                    QStringLiteral("0"), screen_, QStringLiteral("-nolisten"),
                    QStringLiteral("tcp")});
    if (!process_.waitForStarted(10000)) {
      ::close(fd);
      error_ = QStringLiteral("Xvfb did not start");
      return false;
    }
    QByteArray out;
    while (!out.contains('\n') && process_.state() == QProcess::Running && !deadline.hasExpired()) {
      process_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
      out += process_.readAllStandardOutput();
    }
    if (out.contains('\n')) {
      lockFd_ = fd;
      display_ = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
      return true;
    }
    error_ = QStringLiteral("Xvfb gave no display: ") +
             QString::fromLocal8Bit(process_.readAllStandardError());
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(2000);
    }
    ::close(fd);
    // A server that exited at once most likely found the number taken: try the next one.
  }
  if (error_.isEmpty()) error_ = QStringLiteral("Xvfb found no free display number");
  return false;
}

XvfbDisplay::~XvfbDisplay() {
  if (process_.state() != QProcess::NotRunning) {
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(2000);
    }
  }
  if (lockFd_ >= 0) ::close(lockFd_);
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
