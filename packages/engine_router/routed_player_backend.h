#pragma once

#include <QFuture>
#include <functional>

#include "packages/engine_router/engine_router.h"
#include "packages/playback/player_backend.h"

namespace cdl::media {

using BackendFactory = std::function<std::unique_ptr<playback::PlayerBackend>()>;

// The plain mpv engine.
std::unique_ptr<playback::PlayerBackend> createMpvBackend();
// The VLC engine with no extra libVLC options.
std::unique_ptr<playback::PlayerBackend> createVlcBackend();

// The backend the application holds: picks an engine per opened address, forwards every command
// to it, republishes its snapshots, and reopens an input once on the other engine when the first
// fails (or ends) before playback has started. Opens and fallbacks run one at a time in order;
// a newer open makes older queued work do nothing.
class RoutedPlayerBackend : public playback::PlayerBackend {
  Q_OBJECT
 public:
  explicit RoutedPlayerBackend(EngineRouter router, BackendFactory mpvFactory = createMpvBackend,
                               BackendFactory vlcFactory = createVlcBackend,
                               QObject* parent = nullptr);
  ~RoutedPlayerBackend() override;

  const EngineRouter& router() const { return router_; }
  playback::PlayerBackend* activeEngine() const { return active_.get(); }
  std::optional<playback::MediaEngine> activeKind() const { return activeKind_; }

  QCoro::Task<void> open(QUrl uri) override;
  QCoro::Task<void> play() override;
  QCoro::Task<void> pause() override;
  QCoro::Task<void> stop() override;
  QCoro::Task<void> seek(playback::Micros position) override;
  QCoro::Task<void> setVolume(int volume) override;
  QCoro::Task<void> setSpeed(double speed) override;
  QCoro::Task<QList<playback::PlayerAudioTrack>> getAudioTracks() override;
  QCoro::Task<void> setAudioTrack(int id) override;
  QCoro::Task<QList<playback::PlayerSubtitleTrack>> getSubtitleTracks() override;
  QCoro::Task<void> setSubtitleTrack(int id) override;
  QCoro::Task<void> disableSubtitle() override;
  QCoro::Task<void> addExternalSubtitle(QUrl uri) override;
  QCoro::Task<void> setSubtitleDelay(playback::Micros delay) override;
  QCoro::Task<void> setAudioDelay(playback::Micros delay) override;
  QCoro::Task<void> setSubtitleScale(double scale) override;
  // Kept for the engines to come, like the subtitle scale; never fails for want of an engine.
  QCoro::Task<void> setVideoAspect(std::optional<double> ratio) override;
  QCoro::Task<void> setVideoRotation(int quarterTurns) override;
  QCoro::Task<void> setSubtitleLift(int pixels) override;
  QCoro::Task<playback::PlayerMediaInfo> getMediaInfo() override;
  QCoro::Task<std::optional<playback::PlayerStats>> getStats() override;
  QCoro::Task<QByteArray> takeSnapshot() override;
  QWidget* buildVideo(QWidget* parent) override;
  void dispose() override;
  // Makes the engine most addresses play on, and its view, before anything is opened: the first
  // open then only loads the file. Queued like an open; does nothing once an engine is there.
  QCoro::Task<void> prepare();

  bool supportsSubtitleScale() const override {
    return active_ && active_->supportsSubtitleScale();
  }
  bool supportsMediaInfo() const override { return active_ && active_->supportsMediaInfo(); }
  bool supportsSnapshot() const override { return active_ && active_->supportsSnapshot(); }
  bool supportsDelays() const override { return active_ && active_->supportsDelays(); }
  bool supportsExternalSubtitles() const override {
    return active_ && active_->supportsExternalSubtitles();
  }

 Q_SIGNALS:
  // The engine whose view must be shown; null during a switch.
  void activeBackendChanged(playback::PlayerBackend* backend);

 private:
  playback::PlayerBackend* requireActive() const;
  QCoro::Task<void> openQueued(QUrl uri, int generation);
  QCoro::Task<void> fallbackQueued(playback::MediaEngine engine, int generation);
  QCoro::Task<void> switchTo(playback::MediaEngine engine);
  void forward();
  static playback::SnapshotPtr asError(const playback::SnapshotPtr& snapshot);
  // Takes the queue's turn: resolves once every earlier queued task has finished.
  std::pair<QFuture<void>, std::shared_ptr<QPromise<void>>> takeTurn();

  EngineRouter router_;
  BackendFactory mpvFactory_;
  BackendFactory vlcFactory_;
  std::unique_ptr<playback::PlayerBackend> active_;
  std::optional<playback::MediaEngine> activeKind_;
  std::optional<QUrl> currentAddress_;
  bool started_ = false;
  bool fallbackTried_ = false;
  bool fallbackLeftIdle_ = false;
  bool failed_ = false;
  bool disposed_ = false;
  QFuture<void> tail_;
  int generation_ = 0;
  double subtitleScale_ = 1.0;
  std::optional<double> videoAspect_;
  int videoRotation_ = 0;
  int subtitleLift_ = 0;
};

}  // namespace cdl::media
