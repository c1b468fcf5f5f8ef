/*
 * Adapts a VlcPlayerController to the PlayerBackend interface: commands go down to the controller,
 * and its value changes come back up as published snapshots. Both the valueChanged signal and a
 * one-second statistics timer end in publishMapped, which combines the controller's current value
 * with state remembered here: whether playback has started, whether it reached the end, the last
 * active status and the latest read speed. open, stop and dispose advance generation_, so a
 * statistics answer requested before them is dropped when it arrives. Once the end is reached,
 * play goes through open again instead of resuming.
 */
#include "packages/vlc_engine/lib_vlc_backend.h"

#include <QPointer>

#include "packages/vlc_engine/vlc_player.h"

namespace cdl::playback {

using vlc::VlcPlaybackState;

namespace {
QString lowerPath(const QUrl& address) { return address.path(QUrl::FullyDecoded).toLower(); }
}  // namespace

LibVlcBackend::LibVlcBackend(QStringList extraOptions, platform::BinaryMessenger* messenger,
                             QObject* parent)
    : PlayerBackend(parent) {
  controller_ =
      std::make_unique<vlc::VlcPlayerController>(instanceOptions(extraOptions), messenger);
  connect(controller_.get(), &vlc::VlcPlayerController::valueChanged, this,
          &LibVlcBackend::onValue);
  stopwatch_.start();
  statsTimer_.setInterval(1000);
  connect(&statsTimer_, &QTimer::timeout, this, [this]() { sampleReadSpeed(); });
  statsTimer_.start();
}

LibVlcBackend::~LibVlcBackend() { dispose(); }

QStringList LibVlcBackend::instanceOptions(const QStringList& extraOptions) {
  // --ignore-config keeps a user's own VLC settings from changing playback, and
  // --no-play-and-pause stops VLC from pausing on the last frame, which would hold back the ended
  // state.
  QStringList options{QStringLiteral("--ignore-config"), QStringLiteral("--no-play-and-pause")};
  options += extraOptions;
  return options;
}

QStringList LibVlcBackend::mediaOptionsFor(const QUrl& address) {
  const QString path = lowerPath(address);
  if (path.endsWith(QLatin1String(".mp3")) || path.endsWith(QLatin1String(".oga")) ||
      path.endsWith(QLatin1String(".ogg")))
    return {QStringLiteral(":demux=avformat")};
  return {};
}

QCoro::Task<void> LibVlcBackend::open(QUrl uri) {
  if (disposed_) throw vlc::VlcStateError(QStringLiteral("The controller has been disposed."));
  QStringList options = mediaOptionsFor(uri);
  QUrl media = uri;
  if (lowerPath(uri).endsWith(QLatin1String(".cda"))) {
    // Resolved before any state changes: if this throws, the generation, the flags and the
    // controller's current media stay as they were. The returned options replace those chosen by
    // extension.
    CdaMedia cd = resolveCdaReference(uri, driveTypeLookup_);
    media = cd.uri;
    options = cd.options;
  }
  ++generation_;
  meter_.reset();
  readSpeed_.reset();
  started_ = false;
  reachedEnd_ = false;
  lastActive_ = PlaybackStatus::playing;
  // Keeps the address as given, not the resolved disc one, so a replay from play resolves a .cda
  // reference afresh.
  lastOpened_ = uri;
  auto set = controller_->setMedia(vlc::VlcMediaSource(media, {}, options));
  co_await std::move(set);
}

QCoro::Task<void> LibVlcBackend::play() {
  // After the end, play reopens the last address, which starts it from the beginning and clears
  // reachedEnd_.
  if (reachedEnd_ && lastOpened_) {
    auto reopen = open(*lastOpened_);
    co_await std::move(reopen);
    co_return;
  }
  auto call = controller_->play();
  co_await std::move(call);
}

QCoro::Task<void> LibVlcBackend::pause() {
  // Pausing with no view attached does nothing, whereas seek passes straight to the controller,
  // which throws VlcStateError in that case.
  if (disposed_ || !controller_->isAttached()) co_return;
  auto call = controller_->pause();
  co_await std::move(call);
}

QCoro::Task<void> LibVlcBackend::stop() {
  // The backend may be destroyed while the controller's stop is awaited; the guard is checked on
  // resuming, before members are touched.
  QPointer<LibVlcBackend> self(this);
  ++generation_;
  if (!disposed_ && controller_->isAttached()) {
    auto call = controller_->stop();
    co_await std::move(call);
    if (!self) co_return;
  }
  lastOpened_.reset();
  started_ = false;
  // Must be cleared here, or a later stopped report from the controller would be mapped to ended
  // instead of idle.
  reachedEnd_ = false;
  meter_.reset();
  readSpeed_.reset();
  publish(initialSnapshot());
}

QCoro::Task<void> LibVlcBackend::seek(Micros position) { return controller_->seekTo(position); }
QCoro::Task<void> LibVlcBackend::setVolume(int volume) {
  // Out-of-range volumes are limited, not rejected: 150 becomes 100 and -5 becomes 0.
  return controller_->setVolume(std::clamp(volume, 0, 100));
}
QCoro::Task<void> LibVlcBackend::setSpeed(double speed) {
  return controller_->setPlaybackSpeed(speed);
}
QCoro::Task<void> LibVlcBackend::setAudioTrack(int id) { return controller_->setAudioTrack(id); }
QCoro::Task<void> LibVlcBackend::setSubtitleTrack(int id) {
  return controller_->setSubtitleTrack(id);
}
QCoro::Task<void> LibVlcBackend::disableSubtitle() { return controller_->disableSubtitle(); }
QCoro::Task<void> LibVlcBackend::addExternalSubtitle(QUrl uri) {
  return controller_->addSubtitle(uri);
}
QCoro::Task<void> LibVlcBackend::setSubtitleDelay(Micros delay) {
  return controller_->setSubtitleDelay(delay);
}
QCoro::Task<void> LibVlcBackend::setAudioDelay(Micros delay) {
  return controller_->setAudioDelay(delay);
}
QCoro::Task<void> LibVlcBackend::setVideoAspect(std::optional<double> ratio) {
  return controller_->setVideoAspect(ratio);
}
QCoro::Task<void> LibVlcBackend::setVideoRotation(int quarterTurns) {
  return controller_->setVideoRotation(quarterTurns);
}

QCoro::Task<QList<PlayerAudioTrack>> LibVlcBackend::getAudioTracks() {
  auto call = controller_->getAudioTracks();
  const auto tracks = co_await std::move(call);
  QList<PlayerAudioTrack> out;
  // libVLC can list a "Disable" entry with id -1 among the tracks; negative ids are not real
  // tracks and are left out.
  for (const auto& t : tracks)
    if (t.id >= 0) out << PlayerAudioTrack{t.id, t.name, t.language};
  co_return out;
}

QCoro::Task<QList<PlayerSubtitleTrack>> LibVlcBackend::getSubtitleTracks() {
  auto call = controller_->getSubtitleTracks();
  const auto tracks = co_await std::move(call);
  QList<PlayerSubtitleTrack> out;
  for (const auto& t : tracks)
    if (t.id >= 0) out << PlayerSubtitleTrack{t.id, t.name, t.language, std::nullopt, std::nullopt};
  co_return out;
}

QCoro::Task<PlayerMediaInfo> LibVlcBackend::getMediaInfo() {
  auto call = controller_->getMediaInfo();
  const vlc::VlcMediaInfo info = co_await std::move(call);
  PlayerMediaInfo out;
  out.title = info.title;
  for (const auto* list : {&info.videoTracks, &info.audioTracks, &info.subtitleTracks})
    for (const auto& t : *list)
      out.tracks << PlayerTrackInfo{t.type,   t.codec,    t.language,  t.width,
                                    t.height, t.channels, t.sampleRate};
  co_return out;
}

QCoro::Task<std::optional<PlayerStats>> LibVlcBackend::getStats() {
  auto call = controller_->getMediaStats();
  const vlc::VlcMediaStats s = co_await std::move(call);
  // No statistics yields an empty result, so callers can tell it from real counts of zero.
  if (!s.available) co_return std::nullopt;
  co_return PlayerStats{s.inputBitrate * 8000, s.demuxBitrate * 8000,     int(s.displayedPictures),
                        int(s.lostPictures),   int(s.playedAudioBuffers), int(s.lostAudioBuffers)};
}

QCoro::Task<QByteArray> LibVlcBackend::takeSnapshot() {
  const SnapshotPtr current = snapshot();
  // Audio-only media has no video size, and after the end there is no frame to take, so both are
  // refused before the controller is asked.
  if (!controller_->isAttached() || !current->videoSize ||
      (current->status != PlaybackStatus::playing && current->status != PlaybackStatus::paused))
    throw PlayerStateError(QStringLiteral("No video frame to snapshot"));
  auto call = controller_->takeSnapshot();
  co_return co_await std::move(call);
}

QWidget* LibVlcBackend::buildVideo(QWidget* parent) {
  return new vlc::VlcPlayer(controller_.get(), Qt::black, vlc::VlcVideoFit::contain, parent);
}

QCoro::Task<void> LibVlcBackend::sampleReadSpeed() {
  // sampling_ allows one request at a time; without it, an answer slower than the timer's second
  // would let requests pile up.
  if (disposed_ || sampling_ || !controller_->isAttached()) co_return;
  const PlaybackStatus status = snapshot()->status;
  if (status != PlaybackStatus::opening && status != PlaybackStatus::playing &&
      status != PlaybackStatus::paused)
    co_return;
  QPointer<LibVlcBackend> self(this);
  const int generation = generation_;
  sampling_ = true;
  try {
    auto call = controller_->getMediaStats();
    const vlc::VlcMediaStats stats = co_await std::move(call);
    if (!self) co_return;
    // Cleared before the generation check: if an outdated sample returned with the flag still set,
    // no later sample would run.
    sampling_ = false;
    if (disposed_ || generation != generation_) co_return;
    if (stats.available) {
      // The meter takes microseconds, so 1,500,000,000 ns is passed as 1,500,000.
      readSpeed_ = meter_.sample(stats.readBytes, Micros(stopwatch_.nsecsElapsed() / 1000));
    } else {
      meter_.reset();
      readSpeed_.reset();
    }
    publishMapped();
  } catch (const std::exception&) {
    if (!self) co_return;
    sampling_ = false;
    if (disposed_ || generation != generation_) co_return;
    // A failed request counts as having no reading: the old speed is dropped and the meter starts
    // over, while the timer keeps running.
    meter_.reset();
    readSpeed_.reset();
    publishMapped();
  }
}

void LibVlcBackend::onValue() {
  if (disposed_) return;
  publishMapped();
}

void LibVlcBackend::publishMapped() {
  const vlc::VlcPlayerValue& v = controller_->value();
  switch (v.state) {
    case VlcPlaybackState::playing:
      started_ = true;
      lastActive_ = PlaybackStatus::playing;
      break;
    case VlcPlaybackState::paused:
      lastActive_ = PlaybackStatus::paused;
      break;
    case VlcPlaybackState::ended:
      // Stays set until open or stop, so it outlasts the ended state itself.
      reachedEnd_ = true;
      break;
    default:
      break;
  }
  if (v.state == VlcPlaybackState::idle || v.state == VlcPlaybackState::stopped ||
      v.state == VlcPlaybackState::ended || v.state == VlcPlaybackState::error) {
    meter_.reset();
    readSpeed_.reset();
  }
  PlaybackStatus status = PlaybackStatus::idle;
  switch (v.state) {
    case VlcPlaybackState::idle:
    case VlcPlaybackState::stopped:
      // A stopped or idle report that follows the end still shows as ended.
      status = reachedEnd_ ? PlaybackStatus::ended : PlaybackStatus::idle;
      break;
    case VlcPlaybackState::opening:
      status = PlaybackStatus::opening;
      break;
    case VlcPlaybackState::buffering:
      // Buffering before the first playing report shows as opening; later it keeps the last active
      // status. Paused then buffering, for instance, stays paused, with the snapshot's separate
      // buffering flag set.
      status = started_ ? lastActive_ : PlaybackStatus::opening;
      break;
    case VlcPlaybackState::playing:
      status = PlaybackStatus::playing;
      break;
    case VlcPlaybackState::paused:
      status = PlaybackStatus::paused;
      break;
    case VlcPlaybackState::ended:
      status = PlaybackStatus::ended;
      break;
    case VlcPlaybackState::error:
      status = PlaybackStatus::error;
      break;
  }
  auto s = std::make_shared<PlayerSnapshot>();
  s->status = status;
  s->position = v.position;
  s->duration = v.duration;
  s->canSeek = v.isSeekable;
  s->videoSize = v.videoSize;
  s->buffering = v.state == VlcPlaybackState::buffering;
  s->speed = v.playbackSpeed;
  s->volume = v.volume;
  s->readSpeed = readSpeed_;
  publish(std::move(s));
}

void LibVlcBackend::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  statsTimer_.stop();
  stopwatch_.invalidate();
  // Disconnected before the controller is disposed, so a value change during its disposal no
  // longer reaches onValue.
  disconnect(controller_.get(), nullptr, this, nullptr);
  controller_->dispose();
  PlayerBackend::dispose();
}

}  // namespace cdl::playback
