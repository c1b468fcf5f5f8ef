/*
 * Keeps what the player shows about audio tracks, audio delay, media information and statistics.
 * Each controller asks the engine, waits, and then replaces its state as a whole through set(),
 * which announces it with changed(). Because a controller can be deleted during a wait, the
 * coroutines hold a QPointer to it and check that before touching members. After dispose() the
 * state no longer changes, though engine calls already started still run to their end.
 */
#include "features/player/controller/audio_track_controller.h"

#include <QPointer>

#include "core/async/detach.h"
#include "core/util/logging.h"

namespace cdl::player {

std::optional<int> AudioTrackState::current() const {
  if (selected) return selected;
  if (tracks.isEmpty()) return std::nullopt;
  return tracks.first().id;
}

// With ids 1, 2, 3 and 3 current, the index is 2 and (2 + 1) % 3 is 0, so the answer is 1. A
// single track answers itself.
std::optional<int> AudioTrackState::nextTrack() const {
  if (tracks.isEmpty()) return std::nullopt;
  const auto now = current();
  for (int i = 0; i < tracks.size(); ++i) {
    if (tracks[i].id == now) return tracks[(i + 1) % tracks.size()].id;
  }
  return tracks.first().id;
}

// An empty adjust is replaced here, so select() and setDelay() can call it unchecked.
AudioTrackController::AudioTrackController(Adjust adjust, playback::PlayerBackend* backend,
                                           QObject* parent)
    : QObject(parent), adjust_(adjust ? std::move(adjust) : quietAdjust()), backend_(backend) {}

void AudioTrackController::set(AudioTrackState state) {
  if (disposed_) return;
  state_ = std::move(state);
  emit changed();
}

QCoro::Task<void> AudioTrackController::refresh() {
  QPointer<AudioTrackController> self(this);
  QCoro::Task<QList<playback::PlayerAudioTrack>> listing = backend_->getAudioTracks();
  auto tracks = co_await std::move(listing);
  if (!self) co_return;
  // Copied after the wait, so a track or delay chosen meanwhile survives the new list.
  AudioTrackState next = self->state_;
  next.tracks = tracks;
  self->set(next);
}

QCoro::Task<bool> AudioTrackController::select(int id) {
  QPointer<AudioTrackController> self(this);
  // A local copy keeps the callable alive through the wait even if the controller is deleted.
  auto adjust = adjust_;
  QCoro::Task<void> call = backend_->setAudioTrack(id);
  QCoro::Task<bool> adjusting = adjust(std::move(call));
  const bool ok = co_await std::move(adjusting);
  // False does not prove that the engine refused: it is also the answer when the controller went
  // away or was disposed meanwhile.
  if (!ok || !self || self->disposed_) co_return false;
  AudioTrackState next = self->state_;
  next.selected = id;
  self->set(next);
  co_return true;
}

QCoro::Task<bool> AudioTrackController::setDelay(playback::Micros delay) {
  if (!backend_->supportsDelays()) co_return false;
  QPointer<AudioTrackController> self(this);
  auto adjust = adjust_;
  QCoro::Task<void> call = backend_->setAudioDelay(delay);
  QCoro::Task<bool> adjusting = adjust(std::move(call));
  const bool ok = co_await std::move(adjusting);
  if (!ok || !self || self->disposed_) co_return false;
  AudioTrackState next = self->state_;
  next.delay = delay;
  self->set(next);
  co_return true;
}

void AudioTrackController::reset() { set(AudioTrackState{}); }

MediaInfoController::MediaInfoController(playback::PlayerBackend* backend, QObject* parent)
    : QObject(parent), backend_(backend) {}

void MediaInfoController::set(MediaInfoState state) {
  if (disposed_) return;
  state_ = std::move(state);
  emit changed();
}

QCoro::Task<void> MediaInfoController::load() {
  if (!backend_->supportsMediaInfo()) co_return;
  QPointer<MediaInfoController> self(this);
  QCoro::Task<playback::PlayerMediaInfo> loading = backend_->getMediaInfo();
  std::optional<playback::PlayerMediaInfo> info;
  try {
    info = co_await std::move(loading);
  } catch (const std::exception&) {
    CDL_WARN("playback") << "Media info failed:" << currentExceptionText();
  }
  if (!self || !info) co_return;
  // The statistics are read after the wait, so a sample that arrived during the load is kept.
  self->set(MediaInfoState{info, self->state_.stats});
}

QCoro::Task<void> MediaInfoController::sample() {
  QPointer<MediaInfoController> self(this);
  QCoro::Task<std::optional<playback::PlayerStats>> sampling = backend_->getStats();
  std::optional<playback::PlayerStats> stats;
  // A separate flag is needed because an empty result is a valid answer that clears the old
  // statistics, while a failure keeps them.
  bool ok = true;
  try {
    stats = co_await std::move(sampling);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!self || !ok) co_return;
  self->set(MediaInfoState{self->state_.mediaInfo, stats});
}

void MediaInfoController::stopTimer() {
  if (!timer_) return;
  timer_->stop();
  // Deleted later, since this may run while the timer's own signal is being delivered; clearing
  // the pointer ends polling() at once.
  timer_->deleteLater();
  timer_ = nullptr;
}

void MediaInfoController::updatePolling(bool wanted) {
  if (!wanted || !backend_->supportsMediaInfo() || disposed_) {
    stopTimer();
    return;
  }
  // Repeated calls leave the running timer and its rhythm alone.
  if (timer_) return;
  timer_ = new QTimer(this);
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this,
          [this] { detach(sample(), QStringLiteral("Statistics sample")); });
  timer_->start();
  // The first sample is taken now, not after the first second.
  detach(sample(), QStringLiteral("Statistics sample"));
}

void MediaInfoController::reset() { set(MediaInfoState{}); }

void MediaInfoController::dispose() {
  disposed_ = true;
  stopTimer();
}

}  // namespace cdl::player
