#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include "packages/media_inputs/cdda.h"
#include "packages/playback/player_backend.h"
#include "packages/playback/read_speed_meter.h"
#include "packages/vlc_engine/vlc_player_controller.h"

namespace cdl::playback {

// The playback engine over the "vlc_player" plugin. It has a native player only while its video
// view (buildVideo) exists; before that open only holds the media.
class LibVlcBackend : public PlayerBackend {
  Q_OBJECT
 public:
  explicit LibVlcBackend(QStringList extraOptions = {},
                         platform::BinaryMessenger* messenger = nullptr, QObject* parent = nullptr);
  ~LibVlcBackend() override;

  // The libVLC instance options of an engine made with `extraOptions`.
  static QStringList instanceOptions(const QStringList& extraOptions);
  // ":demux=avformat" for mp3 and Ogg, whose own demuxers seek badly.
  static QStringList mediaOptionsFor(const QUrl& address);

  QCoro::Task<void> open(QUrl uri) override;
  QCoro::Task<void> play() override;
  QCoro::Task<void> pause() override;
  QCoro::Task<void> stop() override;
  QCoro::Task<void> seek(Micros position) override;
  QCoro::Task<void> setVolume(int volume) override;
  QCoro::Task<void> setSpeed(double speed) override;
  QCoro::Task<QList<PlayerAudioTrack>> getAudioTracks() override;
  QCoro::Task<void> setAudioTrack(int id) override;
  QCoro::Task<QList<PlayerSubtitleTrack>> getSubtitleTracks() override;
  QCoro::Task<void> setSubtitleTrack(int id) override;
  QCoro::Task<void> disableSubtitle() override;
  QCoro::Task<void> addExternalSubtitle(QUrl uri) override;
  QCoro::Task<void> setSubtitleDelay(Micros delay) override;
  QCoro::Task<void> setAudioDelay(Micros delay) override;
  QCoro::Task<void> setVideoAspect(std::optional<double> ratio) override;
  QCoro::Task<void> setVideoRotation(int quarterTurns) override;
  QCoro::Task<PlayerMediaInfo> getMediaInfo() override;
  QCoro::Task<std::optional<PlayerStats>> getStats() override;
  QCoro::Task<QByteArray> takeSnapshot() override;
  QWidget* buildVideo(QWidget* parent) override;
  void dispose() override;

  vlc::VlcPlayerController* controller() const { return controller_.get(); }
  // CD-audio drive lookups go here (tests); the system's by default.
  void setDriveTypeLookup(DriveTypeLookup lookup) { driveTypeLookup_ = std::move(lookup); }
  // Runs one read-speed sample now (tests); the timer does it every second.
  QCoro::Task<void> sampleReadSpeed();

 private:
  void onValue();
  void publishMapped();

  std::unique_ptr<vlc::VlcPlayerController> controller_;
  bool disposed_ = false;
  bool started_ = false;
  bool reachedEnd_ = false;
  PlaybackStatus lastActive_ = PlaybackStatus::playing;
  std::optional<QUrl> lastOpened_;
  QTimer statsTimer_;
  QElapsedTimer stopwatch_;
  ReadSpeedMeter meter_;
  bool sampling_ = false;
  int generation_ = 0;
  std::optional<double> readSpeed_;
  DriveTypeLookup driveTypeLookup_;
};

}  // namespace cdl::playback
