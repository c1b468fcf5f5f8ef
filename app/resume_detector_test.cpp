/*
 * Checks when ResumeDetector emits `resumed`, using hand-moved clocks instead of real waiting.
 * Each test reports activation changes and sleep checks between clock steps and counts the signal
 * with a spy; a sleep shows as `boot` running ahead of `awake`.
 */
#include "app/resume_detector.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace cdl {
namespace {

// Two fake clocks: `awake` stops while the system sleeps, `boot` runs on.
struct ResumeClocks {
  qint64 awake = 1'000'000, boot = 1'000'000;
  void pass(qint64 ms) {
    awake += ms;
    boot += ms;
  }
  void sleep(qint64 ms) { boot += ms; }
  ResumeDetector::Clocks clocks() {
    // Both lambdas capture `this`, so the clocks must stay in place and outlive the detector; each
    // test declares them first, so they are destroyed last.
    return {[this] { return awake; }, [this] { return boot; }};
  }
};

TEST(ResumeDetector, OnlyASleepOrALongAbsenceIsAResume) {
  struct Case {
    const char* what;
    qint64 awayMs;
    qint64 sleptMs;
    bool resumed;
  };
  // The rows bracket both limits: 14 minutes awake (840,000 ms) is no resume and 15 minutes
  // (900,000 ms) is; a boot lead of 500 ms is ignored and one of 60,000 ms counts.
  const Case cases[] = {
      {"focus back from a player window a moment later", 3000, 0, false},
      {"after a film in a player window, under the long absence", 14 * 60 * 1000, 0, false},
      {"after a long absence", 15 * 60 * 1000, 0, true},
      {"after the system slept a minute", 1000, 60 * 1000, true},
      {"a sleep too short to tell from clock noise", 1000, 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResumeClocks clock;
    ResumeDetector detector(clock.clocks());
    QSignalSpy resumed(&detector, &ResumeDetector::resumed);
    detector.activationChanged(true);  // the first activation after start-up
    EXPECT_EQ(resumed.count(), 0);
    detector.activationChanged(false);
    clock.pass(c.awayMs);
    clock.sleep(c.sleptMs);
    detector.activationChanged(true);
    EXPECT_EQ(resumed.count(), c.resumed ? 1 : 0);
    // The same return is not counted twice.
    detector.activationChanged(true);
    detector.checkSleep();
    EXPECT_EQ(resumed.count(), c.resumed ? 1 : 0);
  }
}

TEST(ResumeDetector, ASleepInTheForegroundIsSeenOnWaking) {
  ResumeClocks clock;
  ResumeDetector detector(clock.clocks());
  QSignalSpy resumed(&detector, &ResumeDetector::resumed);
  detector.activationChanged(true);
  clock.pass(10'000);
  detector.checkSleep();
  EXPECT_EQ(resumed.count(), 0);
  clock.sleep(3'600'000);
  detector.checkSleep();
  EXPECT_EQ(resumed.count(), 1);
  // A sleep seen while away waits for the return, and counts once.
  detector.activationChanged(false);
  clock.sleep(60'000);
  detector.checkSleep();
  EXPECT_EQ(resumed.count(), 1);
  clock.pass(1000);
  // The absence is far shorter than a long one, so this second signal can come only from the
  // sleep.
  detector.activationChanged(true);
  EXPECT_EQ(resumed.count(), 2);
}

}  // namespace
}  // namespace cdl
