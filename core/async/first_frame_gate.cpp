/*
 * Parks waiting coroutines on one shared promise, which exists only while the gate is held.
 * Opening the gate finishes that promise, whether the window or the time-out asks for it.
 */
#include "core/async/first_frame_gate.h"

#include <QCoreApplication>
#include <QFuture>
#include <QPromise>
#include <QTimer>
#include <memory>

#include "core/async/await_future.h"

namespace cdl {

namespace {

// Set while the gate is held; finished when it opens.
std::shared_ptr<QPromise<void>>& firstFrameHold() {
  static std::shared_ptr<QPromise<void>> hold;
  return hold;
}

}  // namespace

void holdUntilFirstFrame(std::chrono::milliseconds atMost) {
  // A second hold while one is in force changes nothing, so the first time limit stands.
  if (firstFrameHold()) return;
  auto hold = std::make_shared<QPromise<void>>();
  hold->start();
  firstFrameHold() = hold;
  QTimer::singleShot(atMost, QCoreApplication::instance(), [] { firstFrameShown(); });
}

void firstFrameShown() {
  // Taken out before it is finished, so the gate already reads as open to whatever resumes, and a
  // repeated call finds nothing to finish.
  std::shared_ptr<QPromise<void>> hold = std::move(firstFrameHold());
  firstFrameHold().reset();
  if (hold) hold->finish();
}

QCoro::Task<void> afterFirstFrame() {
  const std::shared_ptr<QPromise<void>> hold = firstFrameHold();
  if (!hold) co_return;
  FutureSettled opened(hold->future());  // g++ 12: see docs/ARCHITECTURE.md
  co_await opened;
}

}  // namespace cdl
