#include "tests/support/running_program.h"

#include <QProcessEnvironment>
#include <csignal>

#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"

namespace cdl::test {

QString programPath() { return QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux"); }

RunningProgram::RunningProgram(QString display) : display_(std::move(display)) {
  process_.setProcessChannelMode(QProcess::MergedChannels);
  QObject::connect(&process_, &QProcess::readyRead, [this] { output_ += process_.readAll(); });
}

RunningProgram::~RunningProgram() {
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
  process_.setProcessEnvironment(env);
  process_.start(programPath(), {});
  if (!process_.waitForStarted(10000)) return false;
  QList<quint64> windows;
  waitUntil(
      [&] { return !running() || !(windows = xProgramWindows(display_, processId())).isEmpty(); },
      60000);
  if (!running() || windows.isEmpty()) return false;
  window_ = windows.first();
  return xdotool(display_, {"windowactivate", "--sync", QString::number(window_)});
}

bool RunningProgram::running() const { return process_.state() != QProcess::NotRunning; }

qint64 RunningProgram::processId() const { return process_.processId(); }

std::string RunningProgram::log() const { return output_.right(6000).toStdString(); }

}  // namespace cdl::test
