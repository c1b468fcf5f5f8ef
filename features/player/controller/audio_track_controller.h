#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QTimer>
#include <optional>

#include "features/player/controller/player_adjust.h"
#include "packages/playback/player_backend.h"

namespace cdl::player {

struct AudioTrackState {
  QList<playback::PlayerAudioTrack> tracks;
  std::optional<int> selected;  // chosen through this controller
  playback::Micros delay{0};

  // The selected id, else the first track's.
  std::optional<int> current() const;
  // The track after current(), wrapping; the first when current() is not listed.
  std::optional<int> nextTrack() const;
};

// The audio tracks of the open media, the chosen track and the audio delay.
class AudioTrackController : public QObject {
  Q_OBJECT
 public:
  AudioTrackController(Adjust adjust, playback::PlayerBackend* backend, QObject* parent = nullptr);

  const AudioTrackState& state() const { return state_; }
  // Fails when the engine cannot list its tracks; the old list then stays.
  QCoro::Task<void> refresh();
  QCoro::Task<bool> select(int id);
  // False at once while the engine has no delays (no media open).
  QCoro::Task<bool> setDelay(playback::Micros delay);
  void reset();
  void dispose() { disposed_ = true; }

 signals:
  void changed();

 private:
  void set(AudioTrackState state);

  Adjust adjust_;
  playback::PlayerBackend* backend_;
  AudioTrackState state_;
  bool disposed_ = false;
};

struct MediaInfoState {
  std::optional<playback::PlayerMediaInfo> mediaInfo;
  std::optional<playback::PlayerStats> stats;
};

// The engine's media information, and its statistics sampled every second while shown.
class MediaInfoController : public QObject {
  Q_OBJECT
 public:
  explicit MediaInfoController(playback::PlayerBackend* backend, QObject* parent = nullptr);

  const MediaInfoState& state() const { return state_; }
  bool polling() const { return timer_ != nullptr; }
  // Never fails: a failure is logged and the state kept.
  QCoro::Task<void> load();
  void updatePolling(bool wanted);
  void reset();
  void dispose();

 signals:
  void changed();

 private:
  void set(MediaInfoState state);
  QCoro::Task<void> sample();
  void stopTimer();

  playback::PlayerBackend* backend_;
  MediaInfoState state_;
  bool disposed_ = false;
  QTimer* timer_ = nullptr;
};

}  // namespace cdl::player
