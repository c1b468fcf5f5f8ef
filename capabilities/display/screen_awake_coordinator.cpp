/*
 * Turns the votes of several players into one display setting. A session passes changes of its
 * playing state to update, which keeps the playing sessions in a set and queues a step wanting
 * "on" while that set is not empty. Steps wait for one another through the tail future and call
 * the platform only if the wanted value differs from the applied one.
 */
#include "capabilities/display/screen_awake_coordinator.h"

#include <QPromise>

#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "platform/channels/method_channel.h"
#include "platform/engine/engine.h"

namespace cdl {

ScreenAwakePlatform::ScreenAwakePlatform(platform::BinaryMessenger* messenger)
    : messenger_(messenger) {}

QCoro::Task<void> ScreenAwakePlatform::setEnabled(bool enabled) {
  platform::BinaryMessenger* messenger = messenger_;
  // Without a given messenger the engine is looked up on each call, so this object can be made
  // before the engine exists.
  if (!messenger) {
    auto* engine = platform::Engine::current();
    if (!engine) throw std::runtime_error("No engine for the screen-awake channel");
    messenger = engine->messenger();
  }
  platform::MethodChannel channel(QStringLiteral("cinderlux/screen_awake"), messenger);
  const QString method = QStringLiteral("setEnabled");
  const QVariant argument(enabled);
  QCoro::Task<QVariant> call = channel.invokeMethod(method, argument);
  co_await std::move(call);
}

namespace {
QFuture<void> finished() {
  QPromise<void> promise;
  promise.start();
  promise.finish();
  return promise.future();
}
}  // namespace

ScreenAwakeCoordinator::ScreenAwakeCoordinator(SetEnabled setEnabled)
    : state_(std::make_shared<State>()) {
  state_->setEnabled = std::move(setEnabled);
  state_->tail = finished();
}

ScreenAwakeCoordinator& ScreenAwakeCoordinator::shared() {
  // Both objects are never deleted, so sessions that end late still find their coordinator.
  static auto* platform = new ScreenAwakePlatform();
  static auto* coordinator =
      new ScreenAwakeCoordinator([](bool enabled) { return platform->setEnabled(enabled); });
  return *coordinator;
}

// The session keeps a reference and reports back from its destructor, so the coordinator must
// outlive it.
std::unique_ptr<ScreenAwakeSession> ScreenAwakeCoordinator::session() {
  return std::make_unique<ScreenAwakeSession>(*this);
}

void ScreenAwakeCoordinator::update(const ScreenAwakeSession* session, bool playing) {
  const qsizetype before = state_->sessions.size();
  if (playing) {
    state_->sessions.insert(session);
  } else {
    state_->sessions.remove(session);
  }
  // A second player starting changes the size from 1 to 2 and queues a step, which then finds
  // nothing to change. With applied empty, an unchanged size queues one too.
  if (state_->sessions.size() == before && state_->applied.has_value()) return;
  const bool wanted = !state_->sessions.isEmpty();
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  QFuture<void> previous = state_->tail;
  state_->tail = done->future();
  detach(step(state_, previous, wanted, done), QStringLiteral("Screen awake"));
}

QCoro::Task<void> ScreenAwakeCoordinator::step(std::shared_ptr<State> state, QFuture<void> previous,
                                               bool wanted, std::shared_ptr<QPromise<void>> done) {
  QCoro::Task<void> waiting = awaitFuture(previous);
  co_await std::move(waiting);
  // An empty applied, as at the start or after a failure, differs from both values and so forces a
  // call.
  if (state->applied != wanted) {
    auto setEnabled = state->setEnabled;
    QCoro::Task<void> call = setEnabled(wanted);
    bool ok = true;
    QString failure;
    try {
      co_await std::move(call);
    } catch (const std::exception& e) {
      ok = false;
      failure = QString::fromUtf8(e.what());
    }
    if (ok) {
      state->applied = wanted;
    } else {
      state->applied.reset();
      CDL_WARN("display") << "Unable to update playback screen wake lock: " << failure;
    }
  }
  done->finish();
}

void ScreenAwakeSession::setPlaying(bool playing) {
  // playing_ starts empty, so a first setPlaying(false) gets through and, with nothing applied
  // yet, switches the setting off explicitly.
  if (disposed_ || playing_ == playing) return;
  playing_ = playing;
  coordinator_.update(this, playing);
}

void ScreenAwakeSession::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // Takes this pointer out of the set before the object goes away.
  coordinator_.update(this, false);
}

}  // namespace cdl
