/*
 * Runs orientation requests strictly one after another by chaining futures. request makes its own
 * future the new tail and starts a detached step, which waits for the former tail, calls the
 * platform function and then settles that future. start and restore set the flags and wait for
 * their own request. The state is shared, so queued steps and waiting callers can go on after the
 * session object is destroyed.
 */
#include "capabilities/display/player_orientation_session.h"

#include <QPromise>

#include "core/async/await_future.h"
#include "core/async/detach.h"

namespace cdl {

QList<DeviceOrientation> allowedOrientations(PlayerScreenOrientation orientation) {
  switch (orientation) {
    case PlayerScreenOrientation::landscape:
      return {DeviceOrientation::landscapeLeft, DeviceOrientation::landscapeRight};
    case PlayerScreenOrientation::portrait:
      return {DeviceOrientation::portraitUp, DeviceOrientation::portraitDown};
    case PlayerScreenOrientation::system:
      break;
  }
  return {};
}

namespace {
// Gives the chain a finished first link, so the first request needs no special case.
QFuture<void> settledFuture() {
  QPromise<void> promise;
  promise.start();
  promise.finish();
  return promise.future();
}
}  // namespace

PlayerOrientationSession::PlayerOrientationSession(SetPreferred setPreferred)
    : state_(std::make_shared<State>()) {
  // Calling an empty std::function throws std::bad_function_call, so an absent one is replaced
  // here.
  if (!setPreferred) {
    setPreferred = [](QList<DeviceOrientation>) -> QCoro::Task<void> { co_return; };
  }
  state_->setPreferred = std::move(setPreferred);
  state_->tail = settledFuture();
}

QCoro::Task<void> PlayerOrientationSession::step(std::shared_ptr<State> state,
                                                 QFuture<void> previous,
                                                 QList<DeviceOrientation> list,
                                                 std::shared_ptr<QPromise<void>> done) {
  QCoro::Task<void> waiting = awaitFuture(previous);
  try {
    co_await std::move(waiting);
  } catch (const std::exception&) {
    // The earlier request failed towards its own caller; this one still runs.
  }
  // The copy stays in this frame during the call. A lambda coroutine reads its captures from the
  // function object, which must therefore outlive the wait.
  auto setPreferred = state->setPreferred;
  QCoro::Task<void> call = setPreferred(list);
  std::exception_ptr failure;
  try {
    co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) done->setException(failure);
  // Needed after a failure too: the next step waits on this future.
  done->finish();
}

QCoro::Task<void> PlayerOrientationSession::request(std::shared_ptr<State> state,
                                                    QList<DeviceOrientation> list) {
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  // The old tail must be read before it is replaced, or the step would wait for its own future.
  QFuture<void> previous = state->tail;
  QFuture<void> result = done->future();
  state->tail = result;
  detach(step(state, previous, list, done), QStringLiteral("Screen orientation"));
  QCoro::Task<void> waiting = awaitFuture(result);
  co_await std::move(waiting);
}

QCoro::Task<void> PlayerOrientationSession::start(PlayerScreenOrientation orientation,
                                                  bool followSystem) {
  auto state = state_;
  state->active = true;
  state->followSystem = followSystem;
  // Set before the request runs and kept if it fails, so a later restore still sends a release.
  state->applied = true;
  QCoro::Task<void> requesting = request(
      state, allowedOrientations(followSystem ? PlayerScreenOrientation::system : orientation));
  co_await std::move(requesting);
}

QCoro::Task<void> PlayerOrientationSession::restore() {
  auto state = state_;
  state->active = false;
  if (!state->applied) co_return;
  // Cleared before the wait, so a second restore meanwhile sends no duplicate; a failure sets it
  // again.
  state->applied = false;
  const QList<DeviceOrientation> none;
  QCoro::Task<void> releasing = request(state, none);
  std::exception_ptr failure;
  try {
    co_await std::move(releasing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    state->applied = true;
    std::rethrow_exception(failure);
  }
}

}  // namespace cdl
