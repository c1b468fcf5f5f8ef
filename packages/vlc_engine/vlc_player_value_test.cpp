/*
 * Checks the decoding of plugin events and replies on plain values, then the controller against a
 * fake plugin. The value tests feed the result of one decode into the next, as a stream of events
 * would. The controller tests put a handler on a MethodChannel that shares its BinaryMessenger
 * with the controller, so commands and events travel through the messenger's queue and effects of
 * events have to be waited for.
 */
#include "packages/vlc_engine/vlc_player_value.h"

#include <gtest/gtest.h>

#include "packages/vlc_engine/vlc_player_controller.h"
#include "tests/support/test_support.h"

using namespace cdl::vlc;
using namespace std::chrono_literals;
using cdl::test::run;

namespace {
// Without a previous value, decoding starts from the defaults: idle, not ready, no size.
VlcPlayerValue decode(const QVariantMap& event, const VlcPlayerValue& previous = {}) {
  return VlcPlayerValue::fromEvent(event, previous);
}
const QVariantMap size320{{"width", 320.0}, {"height", 240.0}};
}  // namespace

TEST(VlcPlayerValue, DecodesEventsLeniently) {
  // The event has no isReady, so the flag is derived from the state.
  EXPECT_TRUE(decode({{"state", "playing"}}).isReady);
  VlcPlayerValue playing = decode({{"state", "playing"}, {"videoSize", size320}});
  ASSERT_TRUE(playing.videoSize);
  // No size in the event keeps it while playing; opening clears it and is not ready.
  EXPECT_EQ(decode({{"position", 10}}, playing).videoSize, QSizeF(320, 240));
  const VlcPlayerValue opening = decode({{"state", "opening"}}, playing);
  EXPECT_FALSE(opening.isReady);
  EXPECT_FALSE(opening.videoSize);
  // Zero height makes the size unusable, which clears the old one although the state is still
  // playing.
  EXPECT_FALSE(
      decode({{"videoSize", QVariantMap{{"width", 320.0}, {"height", 0}}}}, playing).videoSize);
  // Positions: negatives are ignored, fractions rounded.
  VlcPlayerValue at = decode({{"position", 1234.6}}, playing);
  EXPECT_EQ(at.position, 1235ms);
  EXPECT_EQ(decode({{"position", -5}}, at).position, 1235ms);
  // Neither field is usable, so both keep their old values and the result equals the input as a
  // whole.
  EXPECT_EQ(decode({{"position", "x"}, {"state", "nonsense"}}, at), at);
  // Buffering progress is clamped while buffering and cleared in any other state.
  const VlcPlayerValue buffering = decode({{"state", "buffering"}, {"bufferingProgress", 1.7}});
  EXPECT_EQ(buffering.bufferingProgress, 1.0);
  EXPECT_FALSE(decode({{"state", "playing"}}, buffering).bufferingProgress);
  // Errors, as a map or flat; an event without one clears it.
  const VlcPlayerValue failed =
      decode({{"state", "error"}, {"error", QVariantMap{{"message", "broken"}}}});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, "playback_error");
  EXPECT_EQ(failed.errorDescription, "broken");
  // Only a flat code is given, so the error has no message and prints without one.
  EXPECT_EQ(decode({{"errorCode", "io"}}).error->toString(), "VlcPlayerError(io)");
  EXPECT_FALSE(decode({{"state", "playing"}}, failed).error);
  // A non-map event does not clear the error, unlike a map without one.
  EXPECT_EQ(VlcPlayerValue::fromEvent(QVariant(5), failed), failed);
}

TEST(VlcPlayerValue, RepliesAndSources) {
  // The 7 is skipped, so two tracks remain: the first has no id and gets -1, the second has 2.9
  // truncated to 2.
  const auto tracks = decodeTrackDescriptions(
      QVariantList{QVariantMap{{"name", "A"}}, 7, QVariantMap{{"id", 2.9}}});
  ASSERT_EQ(tracks.size(), 2);
  EXPECT_EQ(tracks[0].id, -1);
  EXPECT_EQ(tracks[1].id, 2);
  const VlcMediaInfo none = decodeMediaInfo(QVariant());
  EXPECT_FALSE(none.title);
  EXPECT_EQ(none.duration, 0us);
  EXPECT_TRUE(none.videoTracks.isEmpty());
  EXPECT_FALSE(decodeMediaStats(QVariantMap{{"available", "yes"}}).available);
  // Both maps hold the same headers, inserted in opposite order; neither equality nor hash may
  // depend on that.
  QMap<QString, QString> a, b;
  a.insert("A", "1");
  a.insert("B", "2");
  b.insert("B", "2");
  b.insert("A", "1");
  EXPECT_EQ(VlcMediaSource(QUrl("file:///a"), a), VlcMediaSource(QUrl("file:///a"), b));
  EXPECT_EQ(qHash(VlcMediaSource(QUrl("file:///a"), a)),
            qHash(VlcMediaSource(QUrl("file:///a"), b)));
  // The braces matter: with parentheses the statement would declare a function named QUrl and
  // construct nothing.
  EXPECT_THROW(VlcMediaSource{QUrl()}, VlcArgumentError);
}

// Replies the real plugin never gives, from a stand-in handler on the channel.
TEST(VlcPlayerController, RefusesBadCreateRepliesAndChecksArguments) {
  cdl::platform::BinaryMessenger messenger;
  cdl::platform::MethodChannel channel("vlc_player", &messenger);
  QStringList calls;
  channel.setMethodCallHandler(
      [&](const cdl::platform::MethodCall& call, std::shared_ptr<cdl::platform::MethodResult> r) {
        // Each entry is the method, a space, then view id and volume run together: "setVolume
        // 5200" is view 5 with volume 200.
        calls << call.method + " " + call.arguments.toMap().value("viewId").toString() +
                     call.arguments.toMap().value("volume").toString();
        if (call.method == "create")
          r->success(calls.size() == 1 ? QVariantMap{{"viewId", 4}}
                                       : QVariantMap{{"viewId", 5}, {"textureId", 9.0}});
        else
          r->success();
      });
  VlcPlayerController controller({}, &messenger);
  try {
    run(controller.attachTexturePlayer());
    FAIL();
  } catch (const VlcStateError& e) {
    EXPECT_STREQ(e.what(), "vlc_player texture creation returned invalid data.");
  }
  EXPECT_FALSE(controller.isAttached());
  // With no player attached nothing is sent yet; "setSource 5" appears in the record only after
  // the second create.
  run(controller.setMedia(VlcMediaSource(QUrl("file:///a.mkv"))));  // held only
  EXPECT_EQ(run(controller.attachTexturePlayer()), 9);
  // Volumes outside the range are clamped rather than refused: 250 is sent as 200 and -3 as 0.
  run(controller.setVolume(250));
  run(controller.setVolume(-3));
  EXPECT_THROW(run(controller.seekTo(-1ms)), VlcArgumentError);
  EXPECT_THROW(run(controller.setPlaybackSpeed(0)), VlcArgumentError);
  // The refused seek and speed leave no entry, which shows that arguments are checked before
  // anything is sent.
  EXPECT_EQ(calls,
            (QStringList{"create ", "create ", "setSource 5", "setVolume 5200", "setVolume 50"}));
  controller.dispose();
  EXPECT_THROW(run(controller.play()), VlcStateError);
}

// A new media opens at once: a late position of the old one, still queued when the source was
// sent, must not make the new media look playing before its own events arrive.
TEST(VlcPlayerController, ANewSourceOpensUntilItsOwnEventsArrive) {
  cdl::platform::BinaryMessenger messenger;
  cdl::platform::MethodChannel channel("vlc_player", &messenger);
  channel.setMethodCallHandler(
      [&](const cdl::platform::MethodCall& call, std::shared_ptr<cdl::platform::MethodResult> r) {
        if (call.method == "create")
          r->success(QVariantMap{{"viewId", 5}, {"textureId", 9.0}});
        else
          r->success();
      });
  VlcPlayerController controller({}, &messenger);
  run(controller.attachTexturePlayer());
  // The channel name ends in the view id 5 that the create reply returned.
  cdl::platform::EventSink events("vlc_player/events/5", &messenger);
  events.success(QVariantMap{{"state", "playing"}, {"duration", 60000}, {"position", 20000}});
  ASSERT_TRUE(
      cdl::test::waitUntil([&] { return controller.value().state == VlcPlaybackState::playing; }));

  run(controller.setMedia(VlcMediaSource(QUrl("file:///b.mkv"))));
  EXPECT_EQ(controller.value().state, VlcPlaybackState::opening);
  EXPECT_EQ(controller.value().duration, 0us);
  events.success(QVariantMap{{"position", 21000}});  // the old media's
  // Waiting for the position proves that the late event was processed before the state is checked.
  // It names no state, so decoding keeps opening.
  ASSERT_TRUE(cdl::test::waitUntil([&] { return controller.value().position == 21000ms; }));
  EXPECT_EQ(controller.value().state, VlcPlaybackState::opening);
  events.success(QVariantMap{{"state", "playing"}, {"position", 0}});
  ASSERT_TRUE(
      cdl::test::waitUntil([&] { return controller.value().state == VlcPlaybackState::playing; }));
  controller.dispose();
}
