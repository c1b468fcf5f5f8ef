/*
 * Turns player snapshots into events by charging the time between them to the state that held
 * during it. begin() opens a session by setting the playback id, update() feeds it, and finish()
 * reports the totals and clears the id, so snapshots without an open session are ignored. update()
 * must account for elapsed time before it replaces last_, because last_ names the state that time
 * belongs to.
 */
#include "data/analytics/playback_analytics.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <algorithm>
#include <memory>

namespace cdl {

namespace {
// Keeps ids apart when two sessions begin in the same millisecond.
int g_sequence = 0;
constexpr qint64 kProgressEveryUs = 60000000;
}  // namespace

PlaybackAnalytics::PlaybackAnalytics(Sink sink, std::function<qint64()> nowUs)
    : sink_(std::move(sink)), nowUs_(std::move(nowUs)) {
  if (!nowUs_) {
    // Shared ownership keeps the stopwatch alive after the constructor and lets std::function copy
    // the lambda.
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    nowUs_ = [clock] { return clock->nsecsElapsed() / 1000; };
  }
}

PlaybackAnalytics::~PlaybackAnalytics() = default;

void PlaybackAnalytics::begin() {
  // A session still open is reported as not completed before its totals are reset.
  finish(false);
  const qint64 now = nowUs_();
  beginUs_ = now;
  lastAccountUs_ = now;
  lastProgressUs_ = now;
  playingMs_ = bufferingMs_ = 0;
  bufferingCount_ = 0;
  started_ = false;
  last_ = PlaybackAnalyticsSnapshot{};
  const qint64 wallUs = QDateTime::currentMSecsSinceEpoch() * 1000;
  playbackId_ = QString::number(wallUs, 36) + QLatin1Char('-') + QString::number(g_sequence++);
  OrderedJson props = OrderedJson::object();
  props["playback_id"] = playbackId_->toStdString();
  sink_(QStringLiteral("playback_requested"), props);
}

void PlaybackAnalytics::account(qint64 now) {
  if (!lastAccountUs_) return;
  const qint64 elapsedMs = (now - *lastAccountUs_) / 1000;
  // Buffering outranks the Playing status. Time before the start, or while paused, goes into
  // neither total.
  if (started_ && last_.buffering)
    bufferingMs_ += elapsedMs;
  else if (started_ && last_.status == PlaybackAnalyticsSnapshot::Status::Playing)
    playingMs_ += elapsedMs;
  lastAccountUs_ = now;
}

OrderedJson PlaybackAnalytics::summary() const {
  OrderedJson s = OrderedJson::object();
  s["playback_id"] = playbackId_.value_or(QString()).toStdString();
  s["playing_ms"] = playingMs_;
  s["buffering_ms"] = bufferingMs_;
  s["buffering_count"] = bufferingCount_;
  s["position_ms"] = last_.positionMs;
  s["media_duration_ms"] = last_.durationMs;
  // Without a known duration the key is left out. A position past the end is clamped: 9000 of 6000
  // ms would be 150 and is sent as 100.
  if (last_.durationMs > 0)
    s["progress_percent"] =
        std::clamp(double(last_.positionMs) / double(last_.durationMs) * 100.0, 0.0, 100.0);
  return s;
}

void PlaybackAnalytics::update(const PlaybackAnalyticsSnapshot& snapshot) {
  if (!playbackId_) return;
  const qint64 now = nowUs_();
  account(now);
  // Only the change into buffering counts, so two buffering snapshots in a row add one.
  if (started_ && snapshot.buffering && !last_.buffering) ++bufferingCount_;
  last_ = snapshot;
  using Status = PlaybackAnalyticsSnapshot::Status;
  if (!started_ && snapshot.status == Status::Playing && !snapshot.buffering) {
    started_ = true;
    OrderedJson props = OrderedJson::object();
    props["playback_id"] = playbackId_->toStdString();
    props["startup_ms"] = (now - beginUs_) / 1000;
    sink_(QStringLiteral("playback_started"), props);
  }
  if (snapshot.status == Status::Ended) {
    finish(true);
  } else if (snapshot.status == Status::Error) {
    OrderedJson props = OrderedJson::object();
    props["playback_id"] = playbackId_->toStdString();
    props["error_category"] = "playback";
    sink_(QStringLiteral("playback_failed"), props);
    finish(false);
  } else if (now - lastProgressUs_ >= kProgressEveryUs) {
    // Restarting from now, not from the missed due time, yields one event after a long gap instead
    // of a burst.
    lastProgressUs_ = now;
    sink_(QStringLiteral("playback_progress"), summary());
  }
}

void PlaybackAnalytics::finish(bool completed) {
  if (!playbackId_) return;
  account(nowUs_());
  OrderedJson props = summary();
  props["completed"] = completed;
  sink_(QStringLiteral("playback_finished"), props);
  playbackId_.reset();
  lastAccountUs_.reset();
}

}  // namespace cdl
