/*
 * Drives PlaybackAnalytics with a hand-set clock and checks the events it sends. Recorder supplies
 * both the clock and the sink, so a test moves time by calling at() and then reads the collected
 * names and properties.
 */
#include "data/analytics/playback_analytics.h"

#include <gtest/gtest.h>

namespace cdl {
namespace {

using Status = PlaybackAnalyticsSnapshot::Status;

struct Recorder {
  std::vector<std::pair<QString, OrderedJson>> events;
  qint64 nowUs = 0;
  // Both lambdas capture this, so a Recorder has to stay where it was built. The members they use
  // are declared first and so exist before analytics does.
  PlaybackAnalytics analytics{
      [this](const QString& n, const OrderedJson& p) { events.emplace_back(n, p); },
      [this] { return nowUs; }};
  void at(qint64 ms, Status status, bool buffering = false, qint64 pos = 0, qint64 dur = 0) {
    nowUs = ms * 1000;
    analytics.update({status, pos, dur, buffering});
  }
  std::vector<QString> names() const {
    std::vector<QString> n;
    for (auto& e : events) n.push_back(e.first);
    return n;
  }
};

TEST(PlaybackAnalyticsTest, StartupTimeExcludesBufferingBeforeStartAndCountsLaterBuffering) {
  Recorder r;
  r.analytics.begin();
  r.at(200, Status::Opening);
  r.at(800, Status::Playing, true);
  // The first snapshot that plays without buffering marks the start, 1500 ms after begin().
  r.at(1500, Status::Playing, false);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1].first, "playback_started");
  EXPECT_EQ(r.events[1].second["startup_ms"], 1500);
  r.at(3500, Status::Playing, true);   // 2000 ms playing
  r.at(5500, Status::Playing, false);  // 2000 ms buffering
  // The last 1000 ms of playing bring the total to 3000. Position 9000 exceeds duration 6000, so
  // the percentage is clamped.
  r.at(6500, Status::Ended, false, 9000, 6000);
  const OrderedJson finished = r.events.back().second;
  EXPECT_EQ(r.events.back().first, "playback_finished");
  EXPECT_EQ(finished["buffering_count"], 1);
  EXPECT_EQ(finished["buffering_ms"], 2000);
  EXPECT_EQ(finished["playing_ms"], 3000);
  EXPECT_EQ(finished["progress_percent"], 100.0);
  EXPECT_EQ(finished["completed"], true);
}

TEST(PlaybackAnalyticsTest, ErrorFailsThenFinishesAndLaterSnapshotsAreIgnored) {
  Recorder r;
  r.analytics.begin();
  r.at(100, Status::Error);
  // The error has already closed the session, so this snapshot adds no event.
  r.at(200, Status::Playing);
  EXPECT_EQ(r.names(),
            (std::vector<QString>{"playback_requested", "playback_failed", "playback_finished"}));
  EXPECT_EQ(r.events[2].second["completed"], false);
  EXPECT_FALSE(r.events[2].second.contains("progress_percent"));  // duration 0
}

TEST(PlaybackAnalyticsTest, ProgressOncePerMinuteEvenAfterAGapAndBeginFinishesThePrevious) {
  Recorder r;
  r.analytics.begin();
  const QString firstId =
      QString::fromStdString(r.events[0].second["playback_id"].get<std::string>());
  r.at(1000, Status::Playing, false, 1000, 100000);
  // 61 s since begin() passes the 60 s limit and sends the first progress event.
  r.at(61000, Status::Playing, false, 61000, 100000);
  // A gap of 300 s still sends just one more.
  r.at(361000, Status::Playing, false, 90000, 100000);
  auto names = r.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "playback_progress"), 2);
  r.analytics.begin();
  names = r.names();
  // The second begin() closes the open session before it requests the new one.
  EXPECT_EQ(names[names.size() - 2], "playback_finished");
  EXPECT_EQ(names.back(), "playback_requested");
  EXPECT_NE(QString::fromStdString(r.events.back().second["playback_id"].get<std::string>()),
            firstId);
}

}  // namespace
}  // namespace cdl
