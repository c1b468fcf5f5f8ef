#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace cdl::test {

namespace {

// Written last into a folder a media script made: what the script printed.
constexpr char kMediaScriptMarker[] = ".made";

// A check waits this many times its own length before it runs again, but no longer than the
// longest costly pause: a test that waits for a control and then clicks it must still find it
// before it hides again.
constexpr qint64 kWaitCheckShare = 2;
constexpr qint64 kWaitLongestPauseMs = 10;
constexpr qint64 kWaitLongestCostlyPauseMs = 100;

// Handles this thread's events as they come for `ms`, asleep between them; only sleeps on a
// thread without an event loop.
void waitForEvents(qint64 ms) {
  if (!QAbstractEventDispatcher::instance()) {
    QThread::msleep(static_cast<unsigned long>(std::max<qint64>(ms, 0)));
    return;
  }
  QTimer wake;
  wake.setTimerType(Qt::PreciseTimer);
  wake.setSingleShot(true);
  wake.start(static_cast<int>(std::max<qint64>(ms, 0)));
  while (wake.isActive()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace

QTemporaryDir makeTempDir() {
  QString base = qEnvironmentVariable("CDL_TEST_TMP");
  if (base.isEmpty()) base = QDir::tempPath();
  QDir().mkpath(base);
  QTemporaryDir dir(base + QStringLiteral("/cdl-XXXXXX"));
  return dir;
}

bool waitDatabasesClosed(const QString& folder, int timeoutMs, const QStringList& names) {
  QList<QRegularExpression> patterns;
  for (const QString& name : names)
    patterns << QRegularExpression(QRegularExpression::wildcardToRegularExpression(name));
  auto named = [&patterns](const QString& path) {
    const QString file = path.section(QLatin1Char('/'), -1);
    return std::any_of(patterns.begin(), patterns.end(),
                       [&file](const QRegularExpression& p) { return p.match(file).hasMatch(); });
  };
  const QString root = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
  // The files this process still holds open below the folder. A log left behind by two
  // connections closing at once (neither could take the lock that deletes it) is no open
  // connection, so the files' presence alone is not asked.
  auto left = [&named, root] {
    QStringList files;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return files;
    while (const dirent* entry = readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      char link[PATH_MAX];
      const std::string at = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t length = readlink(at.c_str(), link, sizeof link);
      if (length <= 0) continue;
      const QString target = QString::fromLocal8Bit(link, int(length));
      if (target.startsWith(root) && named(target) && !files.contains(target)) files << target;
    }
    closedir(fds);
    return files;
  };
  // Objects handed to deleteLater while the test wound down hold their connections until they
  // go; a wait outside an event loop never delivers their deletion by itself.
  auto closed = [&left] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return left().isEmpty();
  };
  if (waitUntil(closed, timeoutMs)) return true;
  // Which database is still open says whose connection outlived the test.
  qWarning().noquote() << "Still open:" << left().join(QStringLiteral(", "));
  return false;
}

int runProgram(const QString& program, const QStringList& arguments, QByteArray* out,
               const QByteArray& input) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForStarted(10000)) return -1;
  if (!input.isEmpty()) process.write(input);
  process.closeWriteChannel();
  // A program still running at the limit has not succeeded, whatever its exit code reads.
  const bool finished = process.waitForFinished(120000);
  if (out) *out = process.readAll();
  if (!finished) return -1;
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

namespace {

// Copies the files and folders below `from` into `to`, but the made-once marker.
bool copyMediaTree(const QString& from, const QString& to) {
  QDir().mkpath(to);
  QDirIterator entries(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
  while (entries.hasNext()) {
    const QString path = entries.next();
    const QString relative = QDir(from).relativeFilePath(path);
    if (relative == QLatin1String(kMediaScriptMarker)) continue;
    const QString target = to + QLatin1Char('/') + relative;
    if (entries.fileInfo().isDir()) {
      if (!QDir().mkpath(target)) return false;
    } else {
      QDir().mkpath(QFileInfo(target).path());
      QFile::remove(target);
      if (!QFile::copy(path, target)) return false;
    }
  }
  return true;
}

}  // namespace

int runMediaScript(const QString& script, const QString& dir, const QStringList& arguments,
                   QByteArray* out) {
  QFile source(script);
  if (!source.open(QIODevice::ReadOnly)) return -1;
  QCryptographicHash key(QCryptographicHash::Sha1);
  key.addData(source.readAll());
  key.addData(arguments.join(QChar(0)).toUtf8());
  QString base = qEnvironmentVariable("CDL_TEST_TMP");
  if (base.isEmpty()) base = QDir::tempPath();
  const QString made = base + QStringLiteral("/made-") + QFileInfo(script).completeBaseName() +
                       QLatin1Char('-') + QString::fromLatin1(key.result().toHex().left(16));
  const QString marker = made + QLatin1Char('/') + QLatin1String(kMediaScriptMarker);
  if (!QFileInfo::exists(marker)) {
    QDir().mkpath(base);
    QLockFile lock(made + QStringLiteral(".lock"));
    // Held only while the script runs; a holder that died frees it.
    lock.setStaleLockTime(0);
    if (!lock.lock()) return -1;
    if (!QFileInfo::exists(marker)) {
      const QString part = made + QStringLiteral(".part");
      QDir(part).removeRecursively();
      QDir(made).removeRecursively();
      QDir().mkpath(part);
      QByteArray output;
      const int code =
          runProgram(QStringLiteral("bash"), QStringList{script, part} + arguments, &output);
      if (code != 0) {
        if (out) *out = output;
        QDir(part).removeRecursively();
        return code;
      }
      QFile done(part + QLatin1Char('/') + QLatin1String(kMediaScriptMarker));
      if (!done.open(QIODevice::WriteOnly) || done.write(output) != output.size()) return -1;
      done.close();
      if (!QDir().rename(part, made)) return -1;
    }
  }
  QFile done(marker);
  if (!done.open(QIODevice::ReadOnly)) return -1;
  if (out) *out = done.readAll();
  return copyMediaTree(made, dir) ? 0 : -1;
}

QString artifactsDir() {
  QString dir = qEnvironmentVariable("CDL_TEST_ARTIFACTS");
  if (dir.isEmpty()) dir = QStringLiteral(CDL_BINARY_DIR "/test-artifacts");
  QDir().mkpath(dir);
  return dir;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush();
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
  QElapsedTimer checking;
  qint64 pauseMs = 1;
  for (;;) {
    checking.start();
    if (pred()) return true;
    const qint64 spentMs = checking.elapsed();
    if (deadline.hasExpired()) return false;
    // Soon at first, then less often, and a check up to 50 ms long takes no more than a third of
    // the time: one that runs a program or walks another program's accessibility tree would
    // otherwise keep a core (and that program) busy for the whole wait.
    qint64 gapMs =
        std::max(pauseMs, std::min(kWaitCheckShare * spentMs, kWaitLongestCostlyPauseMs));
    if (!deadline.isForever()) gapMs = std::min(gapMs, deadline.remainingTime());
    pauseMs = std::min(pauseMs * 2, kWaitLongestPauseMs);
    waitForEvents(gapMs);
  }
}

QList<qint64> strayOutputWriters() {
  struct ::stat outputs[2];
  bool piped[2];
  for (int fd = 1; fd <= 2; ++fd)
    piped[fd - 1] = ::fstat(fd, &outputs[fd - 1]) == 0 && S_ISFIFO(outputs[fd - 1].st_mode);
  if (!piped[0] && !piped[1]) return {};
  QSet<qint64> skipped{::getpid()};
  for (qint64 pid = ::getppid(); pid > 1 && !skipped.contains(pid);) {
    skipped.insert(pid);
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) break;
    const QByteArray text = stat.readAll();
    // The fields after the name in parentheses: state, then the parent's id.
    pid = text.mid(text.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
  }
  QList<qint64> writers;
  for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool numeric = false;
    const qint64 pid = name.toLongLong(&numeric);
    if (!numeric || skipped.contains(pid)) continue;
    const QString fdDir = QStringLiteral("/proc/%1/fd/").arg(pid);
    for (const QString& fd :
         QDir(fdDir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
      struct ::stat target;
      if (::stat(QFile::encodeName(fdDir + fd).constData(), &target) != 0) continue;
      bool same = false;
      for (int i = 0; i < 2; ++i)
        same = same || (piped[i] && target.st_dev == outputs[i].st_dev &&
                        target.st_ino == outputs[i].st_ino);
      if (!same) continue;
      QFile info(QStringLiteral("/proc/%1/fdinfo/%2").arg(pid).arg(fd));
      if (!info.open(QIODevice::ReadOnly)) continue;
      for (const QByteArray& line : info.readAll().split('\n')) {
        if (!line.startsWith("flags:")) continue;
        if ((line.mid(6).trimmed().toInt(nullptr, 8) & O_ACCMODE) != O_RDONLY) writers << pid;
      }
      if (!writers.isEmpty() && writers.last() == pid) break;
    }
  }
  return writers;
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
