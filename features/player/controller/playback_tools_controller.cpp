/*
 * Implements the player tools on top of the engine backend: speed and boost, volume, sleep timer,
 * repeat, A-B loop, seeking and snapshots. Tool settings live in one state value that methods
 * copy, edit and store through set(), which announces the change. Engine reports enter through
 * onPlayback(), which settles a pending seek first and then lets the A-B loop jump. Boost changes
 * run one after another on a chain of futures, and setSpeed() waits for that chain before it calls
 * the engine. Coroutines that touch the controller after a suspension hold a QPointer, since it
 * may be gone by then.
 */
#include "features/player/controller/playback_tools_controller.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/util/logging.h"

namespace cdl::player {

using playback::Micros;
using playback::PlaybackStatus;
using namespace std::chrono_literals;

namespace {

// The timer starts at the first call, so only the difference between two readings means something.
qint64 steadyMs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer timer;
    timer.start();
    return timer;
  }();
  return clock.elapsed();
}

// Seeds the speed chain with a future that is already finished, so the first waiter does not wait
// for a change that was never queued.
QFuture<void> completedFuture() {
  QPromise<void> promise;
  promise.start();
  promise.finish();
  return promise.future();
}

Micros absDiff(Micros a, Micros b) { return a > b ? a - b : b - a; }

}  // namespace

PlaybackToolsController::PlaybackToolsController(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), speedChain_(completedFuture()) {
  if (!options_.now) options_.now = [] { return QDateTime::currentDateTime(); };
  if (!options_.nowMs) options_.nowMs = steadyMs;
  if (!options_.adjust) options_.adjust = quietAdjust();
  if (!options_.controlsEnabled) options_.controlsEnabled = [] { return true; };
  if (!options_.downloadsDir) {
    options_.downloadsDir = [] {
      return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    };
  }
  if (!options_.documentsDir) {
    options_.documentsDir = [] {
      return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    };
  }
}

PlaybackToolsController::~PlaybackToolsController() = default;

void PlaybackToolsController::set(PlaybackToolsState state) {
  // After dispose() the state is frozen, so late coroutine results are dropped here.
  if (disposed_) return;
  state_ = std::move(state);
  emit changed();
}

playback::SnapshotPtr PlaybackToolsController::snapshot() const {
  auto current = options_.backend->snapshot();
  return current ? current : playback::initialSnapshot();
}

void PlaybackToolsController::runCommand(QCoro::Task<void> task) {
  if (!options_.command) {
    detach(std::move(task), QStringLiteral("Player command"));
    return;
  }
  detach(options_.command(std::move(task)), QStringLiteral("Player command"));
}

Micros PlaybackToolsController::position() const {
  // Reports the target while the engine is still on its way, so the shown position does not jump
  // back right after a seek.
  if (pendingSeek_ && !pendingSeekExpired()) return *pendingSeek_;
  return snapshot()->position;
}

// Waits for the boost changes queued so far, then asks the engine. The state takes the clamped
// speed only once the engine call succeeded.
QCoro::Task<std::optional<double>> PlaybackToolsController::setSpeed(double speed) {
  QPointer<PlaybackToolsController> self(this);
  const double target = clampSpeed(speed);
  QFuture<void> chain = speedChain_;
  QCoro::Task<void> waiting = awaitFuture(chain);
  co_await std::move(waiting);
  // Tested after the wait, because the controls may have been disabled or the controller closed in
  // the meantime.
  if (!self || self->disposed_ || !self->options_.controlsEnabled()) co_return std::nullopt;
  auto adjust = self->options_.adjust;
  QCoro::Task<void> call = self->options_.backend->setSpeed(target);
  QCoro::Task<bool> adjusting = adjust(std::move(call));
  const bool ok = co_await std::move(adjusting);
  if (!ok || !self || self->disposed_) co_return std::nullopt;
  PlaybackToolsState next = self->state_;
  next.speed = target;
  self->set(next);
  co_return target;
}

// Stores the speed as given, without the clamp and the engine call of setSpeed().
void PlaybackToolsController::speedChanged(double speed) {
  PlaybackToolsState next = state_;
  next.speed = speed;
  set(next);
}

QCoro::Task<void> PlaybackToolsController::chainStep(QFuture<void> previous, double speed,
                                                     std::shared_ptr<QPromise<void>> done) {
  QPointer<PlaybackToolsController> self(this);
  QCoro::Task<void> waiting = awaitFuture(previous);
  // A failed earlier link must not keep this later speed from being applied.
  try {
    co_await std::move(waiting);
  } catch (const std::exception&) {
  }
  if (self && !self->disposed_) {
    auto adjust = self->options_.adjust;
    QCoro::Task<void> call = self->options_.backend->setSpeed(speed);
    QCoro::Task<bool> adjusting = adjust(std::move(call));
    co_await std::move(adjusting);
  }
  // Reached also when the controller is gone or disposed, so the next link is not left waiting.
  done->finish();
}

void PlaybackToolsController::applyOnChain(double speed) {
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  QFuture<void> previous = speedChain_;
  // The tail is replaced before the step starts, so a boost that is released at once sends its
  // normal speed second.
  speedChain_ = done->future();
  detach(chainStep(previous, speed, done), QStringLiteral("Boost speed"));
}

bool PlaybackToolsController::startBoost() {
  if (!options_.controlsEnabled() || snapshot()->status != PlaybackStatus::playing) return false;
  PlaybackToolsState next = state_;
  next.boosting = true;
  set(next);
  // state_.speed stays at the normal speed during a boost, which is how endBoost() knows what to
  // return to.
  applyOnChain(boostSpeed(state_.speed));
  return true;
}

bool PlaybackToolsController::endBoost() {
  if (!state_.boosting) return false;
  PlaybackToolsState next = state_;
  next.boosting = false;
  set(next);
  applyOnChain(state_.speed);
  return true;
}

QCoro::Task<std::optional<int>> PlaybackToolsController::setVolume(int volume) {
  // A request for 130 is sent and answered as 100, one for -5 as 0.
  const int target = std::clamp(volume, 0, 100);
  auto adjust = options_.adjust;
  QCoro::Task<void> call = options_.backend->setVolume(target);
  QCoro::Task<bool> adjusting = adjust(std::move(call));
  const bool ok = co_await std::move(adjusting);
  if (!ok) co_return std::nullopt;
  co_return target;
}

QCoro::Task<std::optional<int>> PlaybackToolsController::toggleMute() {
  const int volume = snapshot()->volume;
  // At volume 40 this saves 40 and sends 0; the next call reads 0, keeps the saved value and sends
  // 40. If nothing was saved yet, unmuting goes to 100.
  if (volume > 0) savedVolume_ = std::clamp(volume, 1, 100);
  const int target = volume != 0 ? 0 : savedVolume_;
  auto adjust = options_.adjust;
  QCoro::Task<void> call = options_.backend->setVolume(target);
  QCoro::Task<bool> adjusting = adjust(std::move(call));
  const bool ok = co_await std::move(adjusting);
  if (!ok) co_return std::nullopt;
  co_return target;
}

void PlaybackToolsController::setSleep(std::optional<int> minutes) {
  // The earlier timer goes first, so a new choice replaces it. deleteLater() keeps the object
  // valid if this runs inside its own timeout.
  if (sleepTimer_) {
    sleepTimer_->stop();
    sleepTimer_->deleteLater();
    sleepTimer_ = nullptr;
  }
  std::optional<QDateTime> at;
  // With -1 no timer is made and onEnded() does the work. With 30, sleepAt is the wall-clock time
  // 30 minutes ahead, while the timer counts the same span itself.
  if (minutes && *minutes != -1) {
    at = options_.now().addSecs(static_cast<qint64>(*minutes) * 60);
    sleepTimer_ = new QTimer(this);
    sleepTimer_->setSingleShot(true);
    sleepTimer_->setInterval(std::chrono::minutes(*minutes));
    connect(sleepTimer_, &QTimer::timeout, this, &PlaybackToolsController::sleepNow);
    sleepTimer_->start();
  }
  PlaybackToolsState next = state_;
  next.sleepAt = at;
  next.sleepAtEnd = minutes == -1;
  set(next);
}

void PlaybackToolsController::sleepNow() {
  if (disposed_) return;
  PlaybackToolsState next = state_;
  next.sleepAt.reset();
  next.sleepAtEnd = false;
  set(next);
  runCommand(options_.backend->pause());
  if (options_.onSleepPaused) options_.onSleepPaused();
}

void PlaybackToolsController::cancelSleep() {
  if (sleepTimer_) {
    sleepTimer_->stop();
    sleepTimer_->deleteLater();
    sleepTimer_ = nullptr;
  }
  PlaybackToolsState next = state_;
  next.sleepAt.reset();
  next.sleepAtEnd = false;
  set(next);
}

// Sleeping at the end wins over repeat: the flag is used up, the host is told and no restart is
// sent.
void PlaybackToolsController::onEnded(bool hasMedia) {
  if (state_.sleepAtEnd) {
    PlaybackToolsState next = state_;
    next.sleepAtEnd = false;
    set(next);
    if (options_.onSleepPaused) options_.onSleepPaused();
    return;
  }
  if (state_.repeatOne && hasMedia) runCommand(options_.backend->play());
}

bool PlaybackToolsController::toggleRepeat() {
  setRepeat(!state_.repeatOne);
  return state_.repeatOne;
}

void PlaybackToolsController::setRepeat(bool repeat) {
  PlaybackToolsState next = state_;
  next.repeatOne = repeat;
  set(next);
}

AbLoop PlaybackToolsController::advanceAb() {
  PlaybackToolsState next = state_;
  // Uses position(), so a mark set right after a seek takes the pending target and not the place
  // being left.
  next.ab = state_.ab.advance(position());
  set(next);
  return next.ab;
}

void PlaybackToolsController::clearAb() {
  PlaybackToolsState next = state_;
  next.ab = AbLoop{};
  set(next);
}

// In a 90 s item a target of 120 s becomes 90 s and -5 s becomes 0. A duration of 0 counts as
// unknown and sets no upper bound.
QCoro::Task<void> PlaybackToolsController::seekAbsolute(Micros target) {
  const auto current = snapshot();
  Micros to = std::max(target, Micros(0));
  if (current->duration.count() > 0 && to > current->duration) to = current->duration;
  if (current->status == PlaybackStatus::ended) {
    // Already there: restarting would only seek back to the start (a resume at the end is one).
    if (current->duration.count() > 0 && to >= current->duration) co_return;
    // An ended item is started with play() instead of a seek, so the target is handed over before
    // playback begins to report.
    if (options_.resumeAt) options_.resumeAt(to);
    pendingSeek_ = to;
    seekTrail_ = {current->position, to};
    seekStamp_ = options_.nowMs();
    emit changed();
    QCoro::Task<void> playing = options_.backend->play();
    if (options_.command) {
      QCoro::Task<void> commanded = options_.command(std::move(playing));
      co_await std::move(commanded);
    } else {
      co_await std::move(playing);
    }
    co_return;
  }
  // The trail lists places the engine may still report. Seeking from 10 s to 60 s and then to 90 s
  // gives 10, 60, 90, so a late report at 60 s does not cancel the seek to 90 s.
  if (!pendingSeek_) seekTrail_ = {current->position};
  seekTrail_ << to;
  pendingSeek_ = to;
  seekStamp_ = options_.nowMs();
  emit changed();
  QCoro::Task<void> seeking = options_.backend->seek(to);
  if (options_.command) {
    QCoro::Task<void> commanded = options_.command(std::move(seeking));
    co_await std::move(commanded);
  } else {
    co_await std::move(seeking);
  }
}

// A target is given up after more than 2000 ms, but not while paused: 2500 ms after the stamp it
// has expired during playback and still stands during a pause.
bool PlaybackToolsController::pendingSeekExpired() const {
  if (!seekStamp_) return true;
  if (snapshot()->status == PlaybackStatus::paused) return false;
  return options_.nowMs() - *seekStamp_ > 2000;
}

void PlaybackToolsController::playToggled() {
  // Time spent paused must not count, or a target set a minute ago would expire as soon as
  // playback resumes.
  if (pendingSeek_) seekStamp_ = options_.nowMs();
}

void PlaybackToolsController::onPlayback(const playback::PlayerSnapshot& snapshot) {
  if (pendingSeek_) {
    const bool hadSeek = true;
    // For a target of 60 s, a report of 59.2 s settles the seek. Otherwise a report within 1.5 s
    // of a trail entry keeps the target until it expires, and a position elsewhere drops it at
    // once.
    if (absDiff(snapshot.position, *pendingSeek_) < 1s) {
      pendingSeek_.reset();
    } else {
      bool onTrail = false;
      for (const Micros& entry : seekTrail_) {
        if (absDiff(snapshot.position, entry) < 1500ms) onTrail = true;
      }
      if (!onTrail || pendingSeekExpired()) pendingSeek_.reset();
    }
    if (hadSeek && !pendingSeek_) emit changed();
  }
  // The loop waits for a pending seek, including its own, so repeated reports past the end mark do
  // not send the same jump again.
  if (!pendingSeek_) {
    const auto jump = state_.ab.jumpFor(snapshot.position);
    if (jump && snapshot.status == PlaybackStatus::playing) {
      detach(seekAbsolute(*jump), QStringLiteral("A-B loop"));
    }
  }
}

// Answers true only after the rewind has been awaited; a plain pause answers false.
QCoro::Task<bool> PlaybackToolsController::stopToStart(bool rewind) {
  QPointer<PlaybackToolsController> self(this);
  auto command = options_.command;
  QCoro::Task<void> pausing = options_.backend->pause();
  QCoro::Task<void> paused = command(std::move(pausing));
  co_await std::move(paused);
  if (!rewind || !self) co_return false;
  QCoro::Task<void> seeking = self->options_.backend->seek(Micros(0));
  QCoro::Task<void> sought = command(std::move(seeking));
  co_await std::move(sought);
  co_return true;
}

// "a/b: c?.mp4" becomes "a_b_ c_", and "talk.part.mkv" keeps "talk.part" because the pattern
// matches at the end of the name.
QString PlaybackToolsController::snapshotStem(const QString& mediaName) {
  static const QRegularExpression extension(QStringLiteral("\\.[A-Za-z0-9]{2,4}$"));
  static const QRegularExpression reserved(QStringLiteral("[\\\\/:*?\"<>|]"));
  QString stem = mediaName;
  stem.remove(extension);
  stem.replace(reserved, QStringLiteral("_"));
  return stem;
}

QCoro::Task<QString> PlaybackToolsController::saveSnapshot(bool toScreenshots, QString mediaName) {
  QPointer<PlaybackToolsController> self(this);
  const QString name = mediaName;
  QCoro::Task<QByteArray> taking = options_.backend->takeSnapshot();
  const QByteArray png = co_await std::move(taking);
  if (!self) throw std::runtime_error("Player is closed");
  if (png.isEmpty()) throw std::runtime_error("No video frame to snapshot");
  QString directory;
  if (toScreenshots) {
    directory = self->options_.documentsDir() + QStringLiteral("/Screenshots");
  } else {
    directory = self->options_.downloadsDir();
    if (directory.isEmpty()) directory = self->options_.documentsDir();
  }
  if (directory.isEmpty()) throw std::runtime_error("No folder for snapshots");
  if (!QDir().mkpath(directory)) throw std::runtime_error("Could not create the snapshot folder");
  QString stamp = self->options_.now().toString(Qt::ISODateWithMs);
  stamp.replace(u':', u'-').replace(u'.', u'-');
  // The first 19 characters end at the seconds, so a time of 07:08:09.123 is written as 07-08-09.
  stamp = stamp.left(19);
  const QString base = directory + u'/' + snapshotStem(name) + u'-' + stamp;
  // A second snapshot within the same second gets "-2", "-3", ... instead of replacing the first.
  QString path = base + QStringLiteral(".png");
  for (int n = 2; QFileInfo::exists(path); ++n) {
    path = base + u'-' + QString::number(n) + QStringLiteral(".png");
  }
  // QSaveFile puts the file in place on commit(), so a failed write leaves no partial picture
  // under the final name.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit()) {
    throw std::runtime_error(("Could not write " + path).toStdString());
  }
  co_return path;
}

// Drops what belongs to the old timeline, the pending seek and the loop marks; speed, repeat and
// the sleep timer carry over to the next media.
void PlaybackToolsController::reset() {
  pendingSeek_.reset();
  seekStamp_.reset();
  seekTrail_.clear();
  PlaybackToolsState next = state_;
  next.ab = AbLoop{};
  set(next);
}

void PlaybackToolsController::dispose() {
  disposed_ = true;
  // A timer left running would outlast the closed player until the object is destroyed.
  if (sleepTimer_) {
    sleepTimer_->stop();
    sleepTimer_->deleteLater();
    sleepTimer_ = nullptr;
  }
}

}  // namespace cdl::player
