#pragma once

#include <QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>

#include "features/player/controller/player_adjust.h"
#include "features/player/model/playback_tools_state.h"
#include "packages/playback/player_backend.h"

namespace cdl::player {

// The tools on top of the engine: speed and boost, A-B loop, sleep timer, repeat, volume, seeking
// with a memory of seeks the engine has not reached yet, and snapshots.
class PlaybackToolsController : public QObject {
  Q_OBJECT
 public:
  using Command = std::function<QCoro::Task<void>(QCoro::Task<void>)>;
  struct Options {
    Adjust adjust;
    playback::PlayerBackend* backend = nullptr;
    std::function<bool()> controlsEnabled;
    Command command;
    std::function<void()> onSleepPaused;
    std::function<playback::Micros(playback::Micros)> resumeAt;
    // Wall clock (local time) and a monotonic clock in ms; the system's when unset.
    std::function<QDateTime()> now;
    std::function<qint64()> nowMs;
    // Where snapshots go: the downloads folder, else documents; Screenshots inside documents.
    std::function<QString()> downloadsDir;
    std::function<QString()> documentsDir;
  };

  explicit PlaybackToolsController(Options options, QObject* parent = nullptr);
  ~PlaybackToolsController() override;

  const PlaybackToolsState& state() const { return state_; }
  // The position to show: a pending seek target while it has not expired.
  playback::Micros position() const;
  std::optional<playback::Micros> pendingSeek() const { return pendingSeek_; }
  // Settles once the speed changes asked for so far have been applied or refused.
  QFuture<void> pendingSpeedChange() const { return speedChain_; }

  QCoro::Task<std::optional<double>> setSpeed(double speed);
  void speedChanged(double speed);
  bool startBoost();
  bool endBoost();
  QCoro::Task<std::optional<int>> setVolume(int volume);
  QCoro::Task<std::optional<int>> toggleMute();
  // none: off; -1: at the end of the item; N: pause after N minutes.
  void setSleep(std::optional<int> minutes);
  void cancelSleep();
  bool toggleRepeat();
  void setRepeat(bool repeat);
  AbLoop advanceAb();
  void clearAb();
  QCoro::Task<void> seekAbsolute(playback::Micros target);
  QCoro::Task<bool> stopToStart(bool rewind);
  void playToggled();
  // Writes the current frame as "<stem>-YYYY-MM-DDTHH-MM-SS[-N].png"; every failure reaches the
  // caller.
  QCoro::Task<QString> saveSnapshot(bool toScreenshots, QString mediaName);

  void onPlayback(const playback::PlayerSnapshot& snapshot);
  void onEnded(bool hasMedia);
  void reset();
  void dispose();

  // The file name stem of a media name: one short extension off, reserved characters as "_".
  static QString snapshotStem(const QString& mediaName);

 signals:
  void changed();

 private:
  void set(PlaybackToolsState state);
  void applyOnChain(double speed);
  QCoro::Task<void> chainStep(QFuture<void> previous, double speed,
                              std::shared_ptr<QPromise<void>> done);
  bool pendingSeekExpired() const;
  void sleepNow();
  void runCommand(QCoro::Task<void> task);
  playback::SnapshotPtr snapshot() const;

  Options options_;
  PlaybackToolsState state_;
  bool disposed_ = false;
  QTimer* sleepTimer_ = nullptr;
  int savedVolume_ = 100;
  QFuture<void> speedChain_;
  std::optional<playback::Micros> pendingSeek_;
  std::optional<qint64> seekStamp_;
  QList<playback::Micros> seekTrail_;
};

}  // namespace cdl::player
