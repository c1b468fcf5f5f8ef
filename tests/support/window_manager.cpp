#include "tests/support/window_manager.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <optional>

namespace cdl::test {

namespace {

QByteArray xToolOutput(const QString& display, const QString& program, const QStringList& args) {
  QProcess tool;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DISPLAY"), display);
  tool.setProcessEnvironment(env);
  tool.start(program, args);
  if (!tool.waitForFinished(20000) || tool.exitCode() != 0) return {};
  return tool.readAllStandardOutput();
}

}  // namespace

QString WindowManager::unavailableReason() {
  for (const char* tool : {"openbox", "xprop", "xwininfo", "xdotool"}) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
      return QString::fromLatin1(tool) + QStringLiteral(" is not installed (scripts/bootstrap)");
  }
  return {};
}

bool WindowManager::start(int timeoutMs) {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DISPLAY"), display_);
  process_.setProcessEnvironment(env);
  process_.setProcessChannelMode(QProcess::MergedChannels);
  process_.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
  if (!process_.waitForStarted(10000)) {
    error_ = QStringLiteral("openbox did not start");
    return false;
  }
  // A manager that runs has put its check window on the root.
  QDeadlineTimer deadline(timeoutMs);
  QByteArray said;
  bool again = true;
  while (!deadline.hasExpired()) {
    const QByteArray out =
        xToolOutput(display_, QStringLiteral("xprop"),
                    {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
    if (out.contains("window id")) return settleKeyBindings(deadline);
    if (process_.state() != QProcess::Running) {
      said += process_.readAll();
      // Seen once on a busy machine: openbox found no display a moment after the server gave
      // its number. It gets one more start once the display answers a client.
      if (!again || !said.contains("Failed to open the display")) break;
      again = false;
      while (!deadline.hasExpired() &&
             xToolOutput(display_, QStringLiteral("xprop"), {QStringLiteral("-root")}).isEmpty())
        QThread::yieldCurrentThread();
      process_.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
      if (!process_.waitForStarted(10000)) break;
      continue;
    }
    process_.waitForReadyRead(100);  // also lets openbox's output drain
  }
  error_ = QStringLiteral("openbox did not take the display: ") +
           QString::fromLocal8Bit(said + process_.readAll());
  return false;
}

// The display's first synthetic key switches the server's keyboard, which tells every client the
// key map changed; openbox then drops and retakes all its key bindings, and a press that reaches
// the server in between (a test's alt+F4) goes to the focused window as a plain key. So a harmless
// key goes first, followed by a request openbox answers only after everything sent before it.
bool WindowManager::settleKeyBindings(const QDeadlineTimer& deadline) {
  auto desktops = [&] {
    const QByteArray out =
        xToolOutput(display_, QStringLiteral("xprop"),
                    {QStringLiteral("-root"), QStringLiteral("_NET_NUMBER_OF_DESKTOPS")});
    const qsizetype at = out.indexOf('=');
    return at < 0 ? -1 : out.mid(at + 1).trimmed().toInt();
  };
  // A manager that has just announced itself may not have set the count, or may not take
  // requests yet: it is asked again until it answers.
  int count = -1;
  while ((count = desktops()) <= 0 && !deadline.hasExpired()) process_.waitForReadyRead(20);
  xToolOutput(display_, QStringLiteral("xdotool"),
              {QStringLiteral("key"), QStringLiteral("shift")});
  for (const int target : {count + 1, count}) {
    while (count > 0 && desktops() != target) {
      if (deadline.hasExpired()) {
        error_ = QStringLiteral("openbox did not answer after the first key: ") +
                 QString::fromLocal8Bit(process_.readAll());
        return false;
      }
      xToolOutput(display_, QStringLiteral("xdotool"),
                  {QStringLiteral("set_num_desktops"), QString::number(target)});
      process_.waitForReadyRead(20);
    }
  }
  if (count > 0) return true;
  error_ = QStringLiteral("openbox never said how many desktops it has");
  return false;
}

WindowManager::~WindowManager() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  if (!process_.waitForFinished(5000)) {
    process_.kill();
    process_.waitForFinished(2000);
  }
}

QRect xWindowGeometry(const QString& display, quint64 window) {
  const QString out = QString::fromLocal8Bit(xToolOutput(
      display, QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)}));
  auto number = [&](const char* label) -> std::optional<int> {
    const QRegularExpression pattern(QString::fromLatin1(label) + QStringLiteral(":\\s*(-?\\d+)"));
    const auto match = pattern.match(out);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1).toInt();
  };
  const auto x = number("Absolute upper-left X"), y = number("Absolute upper-left Y");
  const auto w = number("Width"), h = number("Height");
  if (!x || !y || !w || !h) return {};
  return QRect(*x, *y, *w, *h);
}

QStringList xWindowStates(const QString& display, quint64 window) {
  const QString out = QString::fromLocal8Bit(xToolOutput(
      display, QStringLiteral("xprop"),
      {QStringLiteral("-id"), QString::number(window), QStringLiteral("_NET_WM_STATE")}));
  const int equals = out.indexOf(QLatin1Char('='));
  if (equals < 0) return {};
  QStringList states;
  for (const QString& part : out.mid(equals + 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
    states << part.trimmed();
  return states;
}

QList<quint64> xWindowsNamed(const QString& display, const QString& name) {
  const QString out = QString::fromLocal8Bit(xToolOutput(
      display, QStringLiteral("xdotool"),
      {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
       QStringLiteral("^") + QRegularExpression::escape(name) + QStringLiteral("$")}));
  QList<quint64> ids;
  for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
    ids << line.trimmed().toULongLong();
  return ids;
}

bool xdotool(const QString& display, const QStringList& arguments) {
  QProcess tool;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DISPLAY"), display);
  tool.setProcessEnvironment(env);
  tool.start(QStringLiteral("xdotool"), arguments);
  return tool.waitForFinished(20000) && tool.exitCode() == 0;
}

QList<quint64> xProgramWindows(const QString& display, qint64 pid) {
  const QByteArray out =
      xToolOutput(display, QStringLiteral("xdotool"),
                  {QStringLiteral("search"), QStringLiteral("--all"),
                   QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid),
                   QStringLiteral("--name"), QStringLiteral("^Cinderlux$")});
  QList<quint64> ids;
  for (const QByteArray& line : out.split('\n'))
    if (!line.trimmed().isEmpty()) ids << line.trimmed().toULongLong();
  return ids;
}

}  // namespace cdl::test
