/*
 * Keeps the state that playback engines share: the current snapshot and a disposed flag. An engine
 * passes each new state to publish(), which stores it and emits changed(); disposal makes later
 * publishes do nothing, while the last snapshot stays readable. Optional picture and subtitle
 * settings complete at once without effect unless an engine overrides them.
 */
#include "packages/playback/player_backend.h"

#include <QVBoxLayout>

namespace cdl::playback {

QString playbackStatusName(PlaybackStatus status) {
  switch (status) {
    case PlaybackStatus::idle:
      return QStringLiteral("idle");
    case PlaybackStatus::opening:
      return QStringLiteral("opening");
    case PlaybackStatus::playing:
      return QStringLiteral("playing");
    case PlaybackStatus::paused:
      return QStringLiteral("paused");
    case PlaybackStatus::ended:
      return QStringLiteral("ended");
    case PlaybackStatus::error:
      return QStringLiteral("error");
  }
  return {};
}

bool PlayerSnapshot::operator==(const PlayerSnapshot& o) const {
  return status == o.status && position == o.position && duration == o.duration &&
         canSeek == o.canSeek && videoSize == o.videoSize && buffering == o.buffering &&
         speed == o.speed && volume == o.volume && readSpeed == o.readSpeed;
}

SnapshotPtr initialSnapshot() {
  // One object for the whole process, so publishing it while it is already current emits nothing.
  static const SnapshotPtr initial = std::make_shared<const PlayerSnapshot>();
  return initial;
}

PlayerBackend::PlayerBackend(QObject* parent) : QObject(parent), snapshot_(initialSnapshot()) {}

PlayerBackend::~PlayerBackend() = default;

void PlayerBackend::publish(SnapshotPtr snapshot) {
  // Compares pointers, not contents: an equal copy still notifies. Storing comes before the signal
  // so that listeners reading snapshot() get the new state.
  if (disposed_ || !snapshot || snapshot == snapshot_) return;
  snapshot_ = std::move(snapshot);
  emit changed();
}

QCoro::Task<void> PlayerBackend::setSubtitleScale(double) { co_return; }
QCoro::Task<void> PlayerBackend::setVideoAspect(std::optional<double>) { co_return; }
QCoro::Task<void> PlayerBackend::setVideoRotation(int) { co_return; }
QCoro::Task<void> PlayerBackend::setSubtitleLift(int) { co_return; }

QCoro::Task<void> PlayerBackend::close() {
  // Virtual call: an engine's own dispose() runs here.
  dispose();
  co_return;
}

void PlayerBackend::dispose() { disposeValue(); }

PlayerVideoView::PlayerVideoView(PlayerBackend* backend, QWidget* parent)
    : QWidget(parent), backend_(backend) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (backend) {
    // buildVideo() may return null; the view then stays empty.
    if (QWidget* video = backend->buildVideo(this)) layout->addWidget(video);
  }
}

}  // namespace cdl::playback
