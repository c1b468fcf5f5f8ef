/*
 * Plays through one inner engine at a time and replaces it when an address needs the other, or
 * when the first fails before playback has begun. prepare, open and the fallback take turns in a
 * queue of chained futures, and a generation number tells waiting work that a newer open or the
 * disposal has outdated it. Snapshots come up from the engine through forward, which may start the
 * fallback or turn them into errors. Commands go straight to the active engine without a turn, and
 * subtitle and picture settings are stored so that the next engine gets them.
 */
#include "packages/engine_router/routed_player_backend.h"

#include <QCoroFuture>
#include <QPointer>
#include <QPromise>
#include <QTimer>
#include <QVBoxLayout>

#include "core/util/logging.h"
#include "packages/mpv_engine/mpv_backend.h"
#include "packages/vlc_engine/lib_vlc_backend.h"

namespace cdl::media {

using namespace playback;

namespace {

// Shows the active engine's own view; every new engine instance gets a fresh one.
class RoutedVideoView : public QWidget {
 public:
  RoutedVideoView(RoutedPlayerBackend* backend, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(backend, &RoutedPlayerBackend::activeBackendChanged, this, &RoutedVideoView::show);
    // The signal reports later changes only, so an engine that is already active has to be shown
    // here.
    show(backend->activeEngine());
  }

 private:
  // The backend emits null before it closes an engine, so the old view is deleted while its engine
  // still exists.
  void show(PlayerBackend* engine) {
    delete child_.data();
    if (engine) {
      child_ = engine->buildVideo(this);
      if (child_) layout()->addWidget(child_);
    }
  }
  QPointer<QWidget> child_;
};

// The coroutine's frame owns the engine, which can therefore outlive the backend that gave it up.
// Queued work ends first, then the engine is closed. dispose does not await this task, so errors
// are logged here.
QCoro::Task<void> closeAfter(QFuture<void> tail, std::unique_ptr<PlayerBackend> engine) {
  try {
    if (!tail.isFinished()) co_await tail;
    if (engine) {
      auto close = engine->close();
      co_await std::move(close);
    }
  } catch (const std::exception& e) {
    CDL_DEBUG("playback") << "Could not close routed player: " << e.what();
  }
}

// For calls that are started and not awaited: an engine that refuses a setting costs a log line,
// not the switch.
QCoro::Task<void> quietly(QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception&) {
    CDL_DEBUG("playback") << "Routed player call failed:" << currentExceptionText();
  }
}

}  // namespace

std::unique_ptr<PlayerBackend> createMpvBackend() { return std::make_unique<MpvBackend>(); }
std::unique_ptr<PlayerBackend> createVlcBackend() { return std::make_unique<LibVlcBackend>(); }

// The queue begins with a finished future, so the first turn has something to follow. No engine is
// built until prepare or open asks for one.
RoutedPlayerBackend::RoutedPlayerBackend(EngineRouter router, BackendFactory mpvFactory,
                                         BackendFactory vlcFactory, QObject* parent)
    : PlayerBackend(parent),
      router_(std::move(router)),
      mpvFactory_(std::move(mpvFactory)),
      vlcFactory_(std::move(vlcFactory)),
      tail_(QtFuture::makeReadyFuture()) {}

RoutedPlayerBackend::~RoutedPlayerBackend() { dispose(); }

// Returns the future to wait for and the promise to finish; that promise's future becomes the new
// tail. Turns run in the order of these calls, so callers take theirs before their first wait.
std::pair<QFuture<void>, std::shared_ptr<QPromise<void>>> RoutedPlayerBackend::takeTurn() {
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  QFuture<void> previous = tail_;
  if (previous.isFinished()) {
    // Queued work starts on a later turn of the event loop even when the queue is empty, so an
    // open made right after another finds the first one outdated.
    auto turn = std::make_shared<QPromise<void>>();
    turn->start();
    previous = turn->future();
    // Bound to this backend: a turn still queued when it goes is dropped with it, not at the
    // application's end, where finishing the promise would wait on the event queue's own lock.
    QTimer::singleShot(0, this, [turn]() { turn->finish(); });
  }
  tail_ = done->future();
  return {previous, done};
}

namespace {
// Ends the turn however the coroutine leaves, by return or by exception, so that the next in the
// queue can start.
struct FinishTurn {
  std::shared_ptr<QPromise<void>> promise;
  ~FinishTurn() { promise->finish(); }
};
}  // namespace

// Builds the default engine ahead of the first open. It reads the generation without raising it,
// so it outdates no open, while an open made in the meantime makes it give up.
QCoro::Task<void> RoutedPlayerBackend::prepare() {
  QPointer<RoutedPlayerBackend> self(this);
  const int generation = generation_;
  auto [previous, done] = takeTurn();
  FinishTurn finish{done};
  if (!previous.isFinished()) co_await previous;
  // The backend may have been destroyed during the wait, so self must be tested before any member
  // is read. The same order holds after the other waits below.
  if (!self || disposed_ || active_ || generation != generation_) co_return;
  if (!router_.engines().contains(EngineRouter::defaultEngine)) co_return;
  auto switching = switchTo(EngineRouter::defaultEngine);
  co_await std::move(switching);
}

// Raising the number before queueing outdates opens that still wait: the first of two carries n,
// finds n + 1 on its turn and returns without error or effect.
QCoro::Task<void> RoutedPlayerBackend::open(QUrl uri) {
  const int generation = ++generation_;
  auto task = openQueued(uri, generation);
  co_await std::move(task);
}

QCoro::Task<void> RoutedPlayerBackend::openQueued(QUrl uri, int generation) {
  QPointer<RoutedPlayerBackend> self(this);
  auto [previous, done] = takeTurn();
  FinishTurn finish{done};
  if (!previous.isFinished()) co_await previous;
  if (!self || disposed_ || generation != generation_) co_return;
  currentAddress_ = uri;
  // The new address gets its own single fallback, and an earlier failure no longer colours its
  // snapshots.
  started_ = fallbackTried_ = fallbackLeftIdle_ = failed_ = false;
  auto switching = switchTo(router_.engineFor(uri));
  co_await std::move(switching);
  // Closing the old engine may have taken a while, so a newer open can have arrived; without this
  // test the outdated address would still be opened.
  if (!self || disposed_ || generation != generation_ || !active_) co_return;
  auto opening = active_->open(uri);
  co_await std::move(opening);
}

// Carries the generation of the open that failed, so a newer open cancels it. Its task is not
// awaited, so a failure becomes an error snapshot instead of an exception.
QCoro::Task<void> RoutedPlayerBackend::fallbackQueued(MediaEngine engine, int generation) {
  QPointer<RoutedPlayerBackend> self(this);
  try {
    auto [previous, done] = takeTurn();
    FinishTurn finish{done};
    if (!previous.isFinished()) co_await previous;
    if (!self || disposed_ || generation != generation_) co_return;
    auto switching = switchTo(engine);
    co_await std::move(switching);
    if (!self || disposed_ || generation != generation_ || !active_ || !currentAddress_) co_return;
    auto opening = active_->open(*currentAddress_);
    co_await std::move(opening);
  } catch (const std::exception& e) {
    if (!self || disposed_ || generation != generation_) co_return;
    CDL_DEBUG("playback") << "Reopening on the other engine failed:" << e.what();
    // If the factory threw, there is no active engine whose snapshots could report the failure, so
    // it is published here.
    failed_ = true;
    publish(asError(snapshot()));
  }
}

// Called only by holders of a turn, so two switches do not overlap. An active engine of the right
// kind is kept and reused.
QCoro::Task<void> RoutedPlayerBackend::switchTo(MediaEngine engine) {
  if (activeKind_ == engine && active_) co_return;
  QPointer<RoutedPlayerBackend> self(this);
  // Moved out before the wait, so commands that come meanwhile find no engine instead of one that
  // is closing.
  std::unique_ptr<PlayerBackend> old = std::move(active_);
  activeKind_.reset();
  Q_EMIT activeBackendChanged(nullptr);
  if (old) {
    disconnect(old.get(), nullptr, this, nullptr);
    auto close = old->close();
    co_await std::move(close);
    // Without this the old engine would live until the coroutine ends, next to the new one.
    old.reset();
  }
  if (!self || disposed_) co_return;
  active_ = engine == MediaEngine::mpv ? mpvFactory_() : vlcFactory_();
  activeKind_ = engine;
  connect(active_.get(), &PlayerBackend::changed, this, &RoutedPlayerBackend::forward);
  // Hands over the stored settings, leaving out neutral values (1.0, no aspect, 0). None is
  // awaited, so the switch does not depend on their success.
  if (subtitleScale_ != 1.0 && active_->supportsSubtitleScale())
    quietly(active_->setSubtitleScale(subtitleScale_));
  if (videoAspect_) quietly(active_->setVideoAspect(videoAspect_));
  if (videoRotation_ != 0) quietly(active_->setVideoRotation(videoRotation_));
  if (subtitleLift_ != 0) quietly(active_->setSubtitleLift(subtitleLift_));
  Q_EMIT activeBackendChanged(active_.get());
}

void RoutedPlayerBackend::forward() {
  if (disposed_ || !active_) return;
  const SnapshotPtr s = active_->snapshot();
  const PlaybackStatus t = s->status;
  // Status playing alone is not enough; the position must have left 0. From then on an error is
  // passed through and no fallback starts.
  if (t == PlaybackStatus::playing && s->position > Micros(0)) started_ = true;
  if (!started_ && !fallbackTried_ && (t == PlaybackStatus::error || t == PlaybackStatus::ended)) {
    const auto other = activeKind_ ? router_.fallbackFor(*activeKind_) : std::nullopt;
    if (other && currentAddress_) {
      // Set before the timer runs, so a second error signal in between starts no second fallback.
      fallbackTried_ = true;
      const int generation = generation_;
      const MediaEngine engine = *other;
      // Runs on a later turn of the event loop, outside the failing engine's own signal, because
      // the switch destroys that engine.
      QTimer::singleShot(0, this,
                         [this, engine, generation]() { fallbackQueued(engine, generation); });
      // The failing snapshot is held back, as the other engine may still play the address.
      return;
    }
  }
  if (fallbackTried_ && !started_) {
    // The second engine may report idle before it has begun. Idle counts as failure only after
    // another status was seen: idle alone does not, but idle, something else, idle does.
    if (t != PlaybackStatus::idle) fallbackLeftIdle_ = true;
    if (t == PlaybackStatus::ended || (t == PlaybackStatus::idle && fallbackLeftIdle_))
      failed_ = true;
  }
  publish(failed_ ? asError(s) : s);
}

// Works on a copy, since the snapshot is shared with its other holders. Fields not set here keep
// their values.
SnapshotPtr RoutedPlayerBackend::asError(const SnapshotPtr& s) {
  auto e = std::make_shared<PlayerSnapshot>(*s);
  e->status = PlaybackStatus::error;
  e->buffering = false;
  e->video = PlayerVideoOutput{};
  return e;
}

// Throws not only before the first open but also during a switch, while the old engine is closing.
PlayerBackend* RoutedPlayerBackend::requireActive() const {
  if (!active_) throw PlayerStateError(QStringLiteral("no media opened"));
  return active_.get();
}

// These commands take no turn, so a pause does not wait behind a queued open.
#define CDL_FORWARD_VOID(name, params, args)           \
  QCoro::Task<void> RoutedPlayerBackend::name params { \
    PlayerBackend* engine = requireActive();           \
    auto task = engine->name args;                     \
    co_await std::move(task);                          \
  }

CDL_FORWARD_VOID(play, (), ())
CDL_FORWARD_VOID(pause, (), ())
CDL_FORWARD_VOID(seek, (Micros position), (position))
CDL_FORWARD_VOID(setVolume, (int volume), (volume))
CDL_FORWARD_VOID(setSpeed, (double speed), (speed))
CDL_FORWARD_VOID(setAudioTrack, (int id), (id))
CDL_FORWARD_VOID(setSubtitleTrack, (int id), (id))
CDL_FORWARD_VOID(disableSubtitle, (), ())
CDL_FORWARD_VOID(addExternalSubtitle, (QUrl uri), (uri))
CDL_FORWARD_VOID(setSubtitleDelay, (Micros delay), (delay))
CDL_FORWARD_VOID(setAudioDelay, (Micros delay), (delay))
#undef CDL_FORWARD_VOID

QCoro::Task<void> RoutedPlayerBackend::stop() {
  // Unlike the commands above, stopping with no engine does nothing and does not throw.
  if (!active_) co_return;
  auto task = active_->stop();
  co_await std::move(task);
}

QCoro::Task<QList<PlayerAudioTrack>> RoutedPlayerBackend::getAudioTracks() {
  PlayerBackend* engine = requireActive();
  auto task = engine->getAudioTracks();
  co_return co_await std::move(task);
}

QCoro::Task<QList<PlayerSubtitleTrack>> RoutedPlayerBackend::getSubtitleTracks() {
  PlayerBackend* engine = requireActive();
  auto task = engine->getSubtitleTracks();
  co_return co_await std::move(task);
}

QCoro::Task<PlayerMediaInfo> RoutedPlayerBackend::getMediaInfo() {
  PlayerBackend* engine = requireActive();
  auto task = engine->getMediaInfo();
  co_return co_await std::move(task);
}

QCoro::Task<QByteArray> RoutedPlayerBackend::takeSnapshot() {
  PlayerBackend* engine = requireActive();
  auto task = engine->takeSnapshot();
  co_return co_await std::move(task);
}

QCoro::Task<std::optional<PlayerStats>> RoutedPlayerBackend::getStats() {
  if (!active_) co_return std::nullopt;
  auto task = active_->getStats();
  co_return co_await std::move(task);
}

// Stored before the engine is looked for, so a value set with nothing open reaches the next
// engine. The three setters below do the same.
QCoro::Task<void> RoutedPlayerBackend::setSubtitleScale(double scale) {
  subtitleScale_ = scale;
  if (!active_) co_return;
  auto task = active_->setSubtitleScale(scale);
  co_await std::move(task);
}

QCoro::Task<void> RoutedPlayerBackend::setVideoAspect(std::optional<double> ratio) {
  videoAspect_ = ratio;
  if (!active_) co_return;
  auto task = active_->setVideoAspect(ratio);
  co_await std::move(task);
}

QCoro::Task<void> RoutedPlayerBackend::setVideoRotation(int quarterTurns) {
  // C++ remainders keep the sign, hence the added 4: -1 becomes 3, and 5 becomes 1.
  videoRotation_ = ((quarterTurns % 4) + 4) % 4;
  if (!active_) co_return;
  auto task = active_->setVideoRotation(videoRotation_);
  co_await std::move(task);
}

QCoro::Task<void> RoutedPlayerBackend::setSubtitleLift(int pixels) {
  subtitleLift_ = std::max(0, pixels);
  if (!active_) co_return;
  auto task = active_->setSubtitleLift(subtitleLift_);
  co_await std::move(task);
}

QWidget* RoutedPlayerBackend::buildVideo(QWidget* parent) {
  return new RoutedVideoView(this, parent);
}

void RoutedPlayerBackend::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (active_) disconnect(active_.get(), nullptr, this, nullptr);
  ++generation_;
  activeKind_.reset();
  // Views drop their engine widget here, while the engine still exists.
  Q_EMIT activeBackendChanged(nullptr);
  // Ownership passes to a task that runs on by itself and first waits for the queue, whose
  // remaining work sees disposed_ and gives up.
  closeAfter(tail_, std::move(active_));
  PlayerBackend::dispose();
}

}  // namespace cdl::media
