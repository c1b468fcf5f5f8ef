#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <string>

namespace cdl::test {

class AccessibilityBus;
class ProgramHome;

// Where the build put the cinderlux program.
QString programPath();

// A one-minute clip (MPEG-4 video of one colour, AAC tone) at `path`, as the program's tests
// scan and play; false with ffmpeg's messages in `errors` when it was not made.
bool makeMinuteClip(const QString& path, QByteArray* errors);
// The same clip, `seconds` long.
bool makeClip(const QString& path, int seconds, QByteArray* errors);

// A Secret Service on the bus's session: gnome-keyring with its login keyring made and unlocked
// with an empty password, as a desktop session unlocks it at login, so that no prompt waits for a
// person; it ends with the bus. Empty, or why it did not start.
QString unlockSessionKeyring(const AccessibilityBus& bus);
// The same on the session bus at `busAddress`, the daemon started with `environment` (whose
// XDG_DATA_HOME keeps the keyring and XDG_RUNTIME_DIR its control socket).
QString unlockSessionKeyring(const QString& busAddress, QProcessEnvironment environment);

// What a window of the display shows now, and its copy in the test artifacts as `name`.png.
QImage grabProgramWindow(quint64 window);
void saveProgramShot(const QImage& shot, const QString& name);
// Whether two colours are alike as a screen shows them (within 24 per channel).
bool nearColour(QRgb a, QRgb b);
// Waits until more than `pixels` pixels of `area` of the display's screen differ from `before`
// (a copy of that area): something not in the accessibility tree, a menu, was drawn there.
bool waitUntilRedrawn(const QRect& area, const QImage& before, int pixels = 200);

// The position and session of a resource's progress in the library under this test's home, or
// nothing before the program has stored one.
QStringList programProgress(const QString& resource);

// The cinderlux program run on a test's own display (see own_display_run). Ending it, whichever
// way the test leaves, stops the program and waits for its windows to go.
class RunningProgram {
 public:
  explicit RunningProgram(QString display);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Starts the program on the xcb platform and waits (up to a minute) for its first window,
  // which it activates. False when the program did not start, ended, or showed no window.
  bool start();
  // Before start: the program puts its accessibility tree on `bus`, where accessibility_tree.h
  // finds its controls.
  void useAccessibility(const AccessibilityBus& bus);
  // Before start: the program runs in that home (after useAccessibility, whose session bus the
  // home's own replaces).
  void useHome(const ProgramHome& home);
  bool running() const;
  qint64 processId() const;
  // The main window, once `start` succeeded.
  quint64 window() const { return window_; }
  QByteArray output() const { return output_; }
  // The end of what the program printed, for a failure's message.
  std::string log() const;

 private:
  QString display_;
  QProcess process_;
  QList<QPair<QString, QString>> environment_;
  QByteArray output_;
  quint64 window_ = 0;
};

}  // namespace cdl::test
