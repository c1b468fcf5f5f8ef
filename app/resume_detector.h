#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>

namespace cdl {

// Tells a real return of the program to the foreground from the window system's activation
// changes: after the system slept, or after a long absence. Focus moving between the program's
// own windows (a player window's process and back) is neither, and neither is the first
// activation after start-up. Main thread only.
class ResumeDetector : public QObject {
  Q_OBJECT
 public:
  struct Clocks {
    // Milliseconds of a clock that stops while the system sleeps.
    std::function<qint64()> awake;
    // Milliseconds of a clock that runs on while it sleeps.
    std::function<qint64()> sinceBoot;
  };
  // An absence at least this long counts as a resume.
  static constexpr qint64 kLongAbsenceMs = 15 * 60 * 1000;
  // The two clocks drifting apart by this much means the system slept.
  static constexpr qint64 kSleepGapMs = 2000;
  static constexpr int kSleepCheckMs = 5000;

  explicit ResumeDetector(Clocks clocks = {}, QObject* parent = nullptr);

  // The program left the foreground, or came back to it.
  void activationChanged(bool active);
  // Looks for a sleep since the last look (a timer does it every few seconds).
  void checkSleep();

 Q_SIGNALS:
  void resumed();

 private:
  qint64 sleepOffset() const;

  Clocks clocks_;
  QTimer timer_;
  bool active_ = false;
  std::optional<qint64> leftAt_;
  qint64 lastOffset_ = 0;
  bool sleptWhileAway_ = false;
};

}  // namespace cdl
