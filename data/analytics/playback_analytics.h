#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "core/util/json.h"

namespace cdl {

// What playback analytics needs of one player snapshot; the player controller converts its
// snapshots into this.
struct PlaybackAnalyticsSnapshot {
  enum class Status { Idle, Opening, Playing, Paused, Ended, Error };
  Status status = Status::Idle;
  qint64 positionMs = 0;
  qint64 durationMs = 0;
  bool buffering = false;
};

// Turns the snapshots of one player into playback events: requested, started (with the
// start-up time), progress every minute, failed, and finished with playing and buffering time.
class PlaybackAnalytics {
 public:
  using Sink = std::function<void(const QString& event, const OrderedJson& properties)>;
  // nowUs: a monotonic clock in microseconds (a stopwatch started now by default).
  explicit PlaybackAnalytics(Sink sink, std::function<qint64()> nowUs = {});
  ~PlaybackAnalytics();

  void begin();
  void update(const PlaybackAnalyticsSnapshot& snapshot);
  void finish(bool completed = false);
  const std::optional<QString>& playbackId() const { return playbackId_; }

 private:
  void account(qint64 now);
  OrderedJson summary() const;

  Sink sink_;
  std::function<qint64()> nowUs_;
  std::optional<QString> playbackId_;
  qint64 beginUs_ = 0;
  std::optional<qint64> lastAccountUs_;
  qint64 lastProgressUs_ = 0;
  qint64 playingMs_ = 0;
  qint64 bufferingMs_ = 0;
  int bufferingCount_ = 0;
  bool started_ = false;
  PlaybackAnalyticsSnapshot last_;
};

}  // namespace cdl
