/*
 * Checks the read-rate arithmetic, the text of the refused-input exception and the rule for when a
 * backend announces a snapshot. The meter test is one running sequence: each call depends on the
 * base left by the calls before it. The backend test uses a stub engine and counts changed()
 * signals with a spy.
 */
#include "packages/playback/read_speed_meter.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "packages/playback/player_backend.h"

using namespace cdl::playback;
using namespace std::chrono_literals;

TEST(ReadSpeedMeter, RateCoversTheSpanBetweenTwoSamples) {
  ReadSpeedMeter meter;
  // The first sample has nothing to compare with and only sets the base.
  EXPECT_FALSE(meter.sample(1'000'000, 1s));
  EXPECT_DOUBLE_EQ(*meter.sample(3'000'000, 2s), 2.0);
  EXPECT_FALSE(meter.sample(9'000'000, 2s));  // not later: ignored, sample kept
  EXPECT_FALSE(meter.sample(9'000'000, 1500ms));
  // Measured from the sample at 2 s: 4,000,000 less 3,000,000 bytes over one second. Had the
  // ignored 9,000,000 been kept, the counter would seem to have gone back and no rate would come.
  EXPECT_DOUBLE_EQ(*meter.sample(4'000'000, 3s), 1.0);
  EXPECT_FALSE(meter.sample(100, 4s));  // counter went back: new base
  // 500,000 bytes over one second from the base of 100.
  EXPECT_DOUBLE_EQ(*meter.sample(500'100, 5s), 0.5);
  EXPECT_FALSE(meter.sample(-1, 6s));  // clears
  // The negative count dropped the base, so this sample starts afresh.
  EXPECT_FALSE(meter.sample(1'000'000, 7s));
}

TEST(MediaInputUnsupported, TextFormNamesTheProblem) {
  EXPECT_EQ(MediaInputUnsupported(MediaInputProblem::audioDiscRequired).toString(),
            "MediaInputUnsupported(audioDiscRequired)");
  EXPECT_EQ(MediaInputUnsupported(MediaInputProblem::protectedAudio).toString(),
            "MediaInputUnsupported(protectedAudio)");
}

namespace {
// Fills in the pure virtual methods with empty results and makes the protected publish() callable
// from the test.
class ProbeBackend : public PlayerBackend {
 public:
  using PlayerBackend::publish;
  QCoro::Task<void> open(QUrl) override { co_return; }
  QCoro::Task<void> play() override { co_return; }
  QCoro::Task<void> pause() override { co_return; }
  QCoro::Task<void> stop() override { co_return; }
  QCoro::Task<void> seek(Micros) override { co_return; }
  QCoro::Task<void> setVolume(int) override { co_return; }
  QCoro::Task<void> setSpeed(double) override { co_return; }
  QCoro::Task<QList<PlayerAudioTrack>> getAudioTracks() override { co_return {}; }
  QCoro::Task<void> setAudioTrack(int) override { co_return; }
  QCoro::Task<QList<PlayerSubtitleTrack>> getSubtitleTracks() override { co_return {}; }
  QCoro::Task<void> setSubtitleTrack(int) override { co_return; }
  QCoro::Task<void> disableSubtitle() override { co_return; }
  QCoro::Task<void> addExternalSubtitle(QUrl) override { co_return; }
  QCoro::Task<void> setSubtitleDelay(Micros) override { co_return; }
  QCoro::Task<void> setAudioDelay(Micros) override { co_return; }
  QCoro::Task<PlayerMediaInfo> getMediaInfo() override { co_return {}; }
  QCoro::Task<std::optional<PlayerStats>> getStats() override { co_return std::nullopt; }
  QCoro::Task<QByteArray> takeSnapshot() override { co_return {}; }
  QWidget* buildVideo(QWidget*) override { return nullptr; }
};
}  // namespace

TEST(PlayerBackend, PublishingNotifiesOnlyForAnotherSnapshotObject) {
  ProbeBackend backend;
  QSignalSpy spy(&backend, &PlayerBackend::changed);
  EXPECT_EQ(backend.snapshot(), initialSnapshot());
  backend.publish(backend.snapshot());
  EXPECT_EQ(spy.count(), 0);
  // A copy with equal contents is another object, so it notifies.
  backend.publish(
      std::make_shared<const PlayerSnapshot>(*initialSnapshot()));  // equal, not the same
  EXPECT_EQ(spy.count(), 1);
  backend.dispose();
  // A new object again, but after dispose() the count must stay at one.
  backend.publish(std::make_shared<const PlayerSnapshot>());
  EXPECT_EQ(spy.count(), 1);
}
