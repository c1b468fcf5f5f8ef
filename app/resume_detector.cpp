#include "app/resume_detector.h"

#include <QElapsedTimer>

#ifdef __linux__
#include <time.h>
#endif

namespace cdl {

namespace {

#ifdef __linux__
qint64 resumeClockMs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
#endif

ResumeDetector::Clocks systemResumeClocks() {
#ifdef __linux__
  return {[] { return resumeClockMs(CLOCK_MONOTONIC); },
          [] { return resumeClockMs(CLOCK_BOOTTIME); }};
#else
  // Without a clock that counts sleep, only a long absence is seen.
  auto awake = [] {
    static QElapsedTimer started = [] {
      QElapsedTimer t;
      t.start();
      return t;
    }();
    return started.elapsed();
  };
  return {awake, awake};
#endif
}

}  // namespace

ResumeDetector::ResumeDetector(Clocks clocks, QObject* parent)
    : QObject(parent), clocks_(std::move(clocks)) {
  const Clocks system = systemResumeClocks();
  if (!clocks_.awake) clocks_.awake = system.awake;
  if (!clocks_.sinceBoot) clocks_.sinceBoot = system.sinceBoot;
  lastOffset_ = sleepOffset();
  timer_.setInterval(kSleepCheckMs);
  connect(&timer_, &QTimer::timeout, this, &ResumeDetector::checkSleep);
  timer_.start();
}

qint64 ResumeDetector::sleepOffset() const { return clocks_.sinceBoot() - clocks_.awake(); }

void ResumeDetector::activationChanged(bool active) {
  if (active == active_) return;
  // A sleep not yet seen belongs to the state the program was in.
  checkSleep();
  active_ = active;
  if (!active) {
    leftAt_ = clocks_.sinceBoot();
    sleptWhileAway_ = false;
    return;
  }
  const bool counted =
      leftAt_ && (sleptWhileAway_ || clocks_.sinceBoot() - *leftAt_ >= kLongAbsenceMs);
  leftAt_.reset();
  sleptWhileAway_ = false;
  if (counted) Q_EMIT resumed();
}

void ResumeDetector::checkSleep() {
  const qint64 offset = sleepOffset();
  const bool slept = offset - lastOffset_ >= kSleepGapMs;
  lastOffset_ = offset;
  if (!slept) return;
  // Asleep in the foreground: the wake is the resume. In the background it waits for the return.
  if (active_)
    Q_EMIT resumed();
  else
    sleptWhileAway_ = true;
}

}  // namespace cdl
