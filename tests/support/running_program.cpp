/*
 * Runs the built program as a child process on a test's X display, and gives tests the means to
 * feed and observe it: clips, a keyring service, screen grabs and the stored progress. On a
 * RunningProgram, useAccessibility() and useHome() just collect variables that start() applies, so
 * calling them later does not change that run. What the program prints gathers in output_ through
 * a signal until the destructor cuts the connection, stops the process and waits for its windows
 * to go.
 */
#include "tests/support/running_program.h"

#include <QDir>
#include <QDirIterator>
#include <QGuiApplication>
#include <QPixmap>
#include <QProcessEnvironment>
#include <QScreen>
#include <csignal>
#include <cstdlib>

#include "tests/support/accessibility_bus.h"
#include "tests/support/program_home.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"

namespace cdl::test {

QString programPath() { return QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux"); }

// Both inputs get the same length, so picture and sound end together. At 5 frames a second, -g 5
// puts a keyframe at least once a second; 60 seconds make 300 frames. A file already at the path
// is overwritten (-y).
bool makeClip(const QString& path, int seconds, QByteArray* errors) {
  const QString length = QString::number(seconds);
  return runProgram("ffmpeg",
                    {"-nostdin",
                     "-hide_banner",
                     "-loglevel",
                     "error",
                     "-y",
                     "-f",
                     "lavfi",
                     "-i",
                     "color=c=0x405060:s=160x120:r=5:d=" + length,
                     "-f",
                     "lavfi",
                     "-i",
                     "sine=f=440:d=" + length + ":sample_rate=22050",
                     "-c:v",
                     "mpeg4",
                     "-q:v",
                     "8",
                     "-g",
                     "5",
                     "-c:a",
                     "aac",
                     "-b:a",
                     "32k",
                     path},
                    errors) == 0;
}

bool makeMinuteClip(const QString& path, QByteArray* errors) { return makeClip(path, 60, errors); }

QString unlockSessionKeyring(const AccessibilityBus& bus) {
  return unlockSessionKeyring(bus.sessionBusAddress(), QProcessEnvironment::systemEnvironment());
}

// The newline matters: without it gnome-keyring makes no login keyring.
QString unlockSessionKeyring(const QString& busAddress, QProcessEnvironment env) {
  QProcess keyring;
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
  keyring.setProcessEnvironment(env);
  keyring.start(QStringLiteral("gnome-keyring-daemon"),
                {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
  if (!keyring.waitForStarted(10000)) return keyring.errorString();
  keyring.write("\n");
  // The daemon sees end of input after the password line. The started process must then exit
  // within a minute, and exit code 0 counts as unlocked.
  keyring.closeWriteChannel();
  if (!keyring.waitForFinished(60000)) return QStringLiteral("gnome-keyring-daemon did not answer");
  if (keyring.exitCode() != 0) return QString::fromLocal8Bit(keyring.readAllStandardError());
  return QString();
}

QImage grabProgramWindow(quint64 window) {
  return QGuiApplication::primaryScreen()->grabWindow(WId(window)).toImage();
}

void saveProgramShot(const QImage& shot, const QString& name) {
  shot.save(artifactsDir() + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// The limit is strict and applies to each channel by itself: 64 and 87 are alike (23 apart), 64
// and 88 are not.
bool nearColour(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) < 24 && std::abs(qGreen(a) - qGreen(b)) < 24 &&
         std::abs(qBlue(a) - qBlue(b)) < 24;
}

bool waitUntilRedrawn(const QRect& area, const QImage& before, int pixels) {
  return waitUntil([&] {
    // Window 0 is the whole screen, so a menu in a window of its own is seen too. `before` must be
    // at least as large as the area, as its pixels are read at the same coordinates.
    const QImage now = grabProgramWindow(0).copy(area);
    int changed = 0;
    for (int y = 0; y < now.height(); ++y)
      for (int x = 0; x < now.width(); ++x)
        changed += nearColour(now.pixel(x, y), before.pixel(x, y)) ? 0 : 1;
    return changed > pixels;
  });
}

QStringList programProgress(const QString& resource) {
  QDirIterator files(QDir::homePath(), {"library.sqlite3"}, QDir::Files,
                     QDirIterator::Subdirectories);
  if (!files.hasNext()) return {};
  // LIMIT 1 holds for the whole UNION ALL, so the two tables together give at most one row. The
  // row "42 abc" becomes the list "42", "abc".
  const QString row = sqlite3CliQuery(
      files.next(), "SELECT position||' '||session FROM account_progress WHERE resource_id='" +
                        resource +
                        "' UNION ALL SELECT position||' '||session FROM progress "
                        "WHERE resource_id='" +
                        resource + "' LIMIT 1");
  return row.split(' ', Qt::SkipEmptyParts);
}

RunningProgram::RunningProgram(QString display) : display_(std::move(display)) {
  process_.setProcessChannelMode(QProcess::MergedChannels);
  QObject::connect(&process_, &QProcess::readyRead, [this] { output_ += process_.readAll(); });
}

RunningProgram::~RunningProgram() {
  // output_ is declared after process_ and so destroyed before it. Still connected, a readyRead
  // sent while QProcess is being destroyed would append to a dead array.
  QObject::disconnect(&process_, nullptr, nullptr, nullptr);
  if (process_.state() != QProcess::NotRunning) {
    process_.terminate();
    if (!process_.waitForFinished(30000)) {
      ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
      process_.waitForFinished(10000);
    }
  }
  waitUntil([&] { return xWindowsNamed(display_, "Cinderlux").isEmpty(); }, 30000);
}

bool RunningProgram::start() {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "xcb");
  // A later entry replaces an earlier one of the same name, so the order of the use...() calls
  // matters.
  for (const auto& [name, value] : environment_) env.insert(name, value);
  process_.setProcessEnvironment(env);
  process_.start(programPath(), {});
  if (!process_.waitForStarted(10000)) return false;
  QList<quint64> windows;
  // The wait also ends when the program does, so a crash at startup does not use up the minute.
  // `windows` keeps the result of the last look for the lines below.
  waitUntil(
      [&] { return !running() || !(windows = xProgramWindows(display_, processId())).isEmpty(); },
      60000);
  if (!running() || windows.isEmpty()) return false;
  window_ = windows.first();
  return xdotool(display_, {"windowactivate", "--sync", QString::number(window_)});
}

void RunningProgram::useAccessibility(const AccessibilityBus& bus) {
  environment_ += bus.programEnvironment();
}

void RunningProgram::useHome(const ProgramHome& home) { environment_ += home.environment(); }

bool RunningProgram::running() const { return process_.state() != QProcess::NotRunning; }

qint64 RunningProgram::processId() const { return process_.processId(); }

std::string RunningProgram::log() const { return output_.right(6000).toStdString(); }

}  // namespace cdl::test
