#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>

#include "packages/playback/media_input_error.h"

namespace cdl::playback {

using Micros = std::chrono::microseconds;

enum class PlaybackStatus { idle, opening, playing, paused, ended, error };
enum class MediaEngine { mpv, vlc };

QString playbackStatusName(PlaybackStatus status);

// Carries nothing: the picture comes from buildVideo().
struct PlayerVideoOutput {};

// One published state of an engine. Immutable; shared by pointer, so "the same snapshot" is the
// same object.
struct PlayerSnapshot {
  PlayerVideoOutput video;
  PlaybackStatus status = PlaybackStatus::idle;
  Micros position{0};
  Micros duration{0};
  bool canSeek = false;
  std::optional<QSizeF> videoSize;
  bool buffering = false;
  double speed = 1.0;
  int volume = 100;
  std::optional<double> readSpeed;  // MB/s

  bool operator==(const PlayerSnapshot& other) const;
};
using SnapshotPtr = std::shared_ptr<const PlayerSnapshot>;

// The state of every backend before its first open and after stop.
SnapshotPtr initialSnapshot();

struct PlayerAudioTrack {
  int id = 0;
  QString title;
  std::optional<QString> language;
};

struct PlayerSubtitleTrack {
  int id = 0;
  QString title;
  std::optional<QString> language;
  std::optional<bool> isDefault;
  std::optional<bool> forced;
  // The engine read the track from a subtitle file of its own (beside the media, or one handed
  // to addExternalSubtitle); absent when the engine does not say.
  std::optional<bool> external;
};

struct PlayerTrackInfo {
  QString type;  // "video", "audio", "subtitle", "unknown" (mpv)
  std::optional<QString> codec;
  std::optional<QString> language;
  std::optional<int> width;
  std::optional<int> height;
  std::optional<int> channels;
  std::optional<int> sampleRate;
};

struct PlayerMediaInfo {
  std::optional<QString> title;
  QList<PlayerTrackInfo> tracks;
};

struct PlayerStats {
  double inputBitrate = 0;  // kbit/s
  double demuxBitrate = 0;
  int displayedFrames = 0;
  int lostFrames = 0;
  int playedAudioBuffers = 0;
  int lostAudioBuffers = 0;
};

// The interface of every playback engine and of the router in front of them. It is an observable
// value: snapshot() is the current state and changed() fires whenever a different snapshot object
// is published. Everything lives on the UI thread.
class PlayerBackend : public QObject {
  Q_OBJECT
 public:
  explicit PlayerBackend(QObject* parent = nullptr);
  ~PlayerBackend() override;

  SnapshotPtr snapshot() const { return snapshot_; }
  bool isDisposed() const { return disposed_; }

  // Opens and starts the input; throws MediaInputUnsupported for an input the engine refuses.
  virtual QCoro::Task<void> open(QUrl uri) = 0;
  virtual QCoro::Task<void> play() = 0;
  virtual QCoro::Task<void> pause() = 0;
  virtual QCoro::Task<void> stop() = 0;
  virtual QCoro::Task<void> seek(Micros position) = 0;
  virtual QCoro::Task<void> setVolume(int volume) = 0;
  virtual QCoro::Task<void> setSpeed(double speed) = 0;
  virtual QCoro::Task<QList<PlayerAudioTrack>> getAudioTracks() = 0;
  virtual QCoro::Task<void> setAudioTrack(int id) = 0;
  virtual QCoro::Task<QList<PlayerSubtitleTrack>> getSubtitleTracks() = 0;
  virtual QCoro::Task<void> setSubtitleTrack(int id) = 0;
  virtual QCoro::Task<void> disableSubtitle() = 0;
  virtual QCoro::Task<void> addExternalSubtitle(QUrl uri) = 0;
  virtual QCoro::Task<void> setSubtitleDelay(Micros delay) = 0;
  virtual QCoro::Task<void> setAudioDelay(Micros delay) = 0;
  virtual QCoro::Task<void> setSubtitleScale(double scale);
  // The picture's shape from the player's picture settings: a forced display aspect (width /
  // height; none: the video's own) and a clockwise turn in quarter turns (0..3). An engine
  // without them does nothing and completes.
  virtual QCoro::Task<void> setVideoAspect(std::optional<double> ratio);
  virtual QCoro::Task<void> setVideoRotation(int quarterTurns);
  // Logical pixels by which subtitles rise above their own place at the bottom of the video
  // view, so that the player's controls do not cover them; 0 puts them back.
  virtual QCoro::Task<void> setSubtitleLift(int pixels);
  virtual QCoro::Task<PlayerMediaInfo> getMediaInfo() = 0;
  virtual QCoro::Task<std::optional<PlayerStats>> getStats() = 0;
  // PNG bytes of the current frame.
  virtual QCoro::Task<QByteArray> takeSnapshot() = 0;
  // The engine's video surface, parented to `parent`.
  virtual QWidget* buildVideo(QWidget* parent) = 0;
  // Disposes; engines that shut down asynchronously complete when that has finished.
  virtual QCoro::Task<void> close();
  // Releases everything; later calls do nothing. Synchronous.
  virtual void dispose();

  virtual bool supportsSubtitleScale() const { return false; }
  virtual bool supportsMediaInfo() const { return true; }
  virtual bool supportsSnapshot() const { return true; }
  virtual bool supportsDelays() const { return true; }
  virtual bool supportsExternalSubtitles() const { return true; }

 signals:
  void changed();

 protected:
  // Replaces the current snapshot; listeners hear of it only when it is another object.
  void publish(SnapshotPtr snapshot);
  // Marks the observable value as gone: nothing is published any more.
  void disposeValue() { disposed_ = true; }

 private:
  SnapshotPtr snapshot_;
  bool disposed_ = false;
};

// Shows whatever the backend's buildVideo gives, filling the view.
class PlayerVideoView : public QWidget {
  Q_OBJECT
 public:
  explicit PlayerVideoView(PlayerBackend* backend, QWidget* parent = nullptr);
  PlayerBackend* backend() const { return backend_; }

 private:
  QPointer<PlayerBackend> backend_;
};

}  // namespace cdl::playback
