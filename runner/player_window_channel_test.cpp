/*
 * Tests the close guard and the "show" call with counters in place of a window. The rig holds both
 * ends: its own handler on fromHost plays the application and counts "windowClosing", while call
 * sends the application's requests through toHost.
 */
#include "runner/player_window_channel.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "tests/support/test_support.h"

namespace cdl {
namespace {

// The runner's half of the player-window channel, between two in-process messengers.
struct PlayerWindowChannelRig {
  platform::BinaryMessenger toHost;
  platform::BinaryMessenger fromHost;
  int closes = 0;
  int shows = 0;
  int closingCalls = 0;
  // Declared after the messengers, so it is destroyed first and can still remove its handlers from
  // them.
  std::unique_ptr<runner::PlayerWindowState> state;

  PlayerWindowChannelRig() {
    // The channel object ends with the constructor, but the handler stays registered with
    // fromHost.
    platform::MethodChannel application(runner::kPlayerWindowChannel, &fromHost);
    application.setMethodCallHandler(
        [this](const platform::MethodCall& call, std::shared_ptr<platform::MethodResult> result) {
          if (call.method == QStringLiteral("windowClosing")) ++closingCalls;
          result->success();
        });
    state = std::make_unique<runner::PlayerWindowState>(
        &toHost, &fromHost, [this] { ++closes; }, [this] { ++shows; });
  }

  QVariant call(const QString& channelName, const QString& method) {
    platform::MethodChannel channel(channelName, &toHost);
    return test::run(channel.invokeMethod(method));
  }
};

TEST(PlayerWindowChannelTest, TheCloseBoxAsksTheApplicationUntilItAllowsTheClose) {
  PlayerWindowChannelRig rig;
  EXPECT_FALSE(rig.state->closeRequested());
  ASSERT_TRUE(test::waitUntil([&] { return rig.closingCalls == 1; }));
  EXPECT_FALSE(rig.state->closeRequested());
  ASSERT_TRUE(test::waitUntil([&] { return rig.closingCalls == 2; }));
  // Lets any surplus "windowClosing" arrive before the count is checked.
  QApplication::processEvents();
  EXPECT_EQ(rig.closingCalls, 2);  // one per click
  EXPECT_EQ(rig.closes, 0);

  EXPECT_FALSE(rig.call(runner::kPlayerWindowChannel, QStringLiteral("close")).isValid());
  EXPECT_TRUE(rig.state->closeAllowed());
  // The close runs from a zero timer after the reply, so it has to be waited for.
  ASSERT_TRUE(test::waitUntil([&] { return rig.closes == 1; }));
  // Once allowed, a close goes through without asking.
  EXPECT_TRUE(rig.state->closeRequested());
  QApplication::processEvents();
  EXPECT_EQ(rig.closingCalls, 2);

  EXPECT_THROW(rig.call(runner::kPlayerWindowChannel, QStringLiteral("minimise")),
               platform::MissingPluginException);
}

TEST(PlayerWindowChannelTest, ShowRevealsTheHiddenWindowAndTheChannelGoesWithItsState) {
  PlayerWindowChannelRig rig;
  EXPECT_FALSE(rig.call(runner::kMultiWindowChannel, QStringLiteral("show")).isValid());
  EXPECT_EQ(rig.shows, 1);
  // Destroying the state must leave neither channel answering, since its handlers point into it.
  rig.state.reset();
  EXPECT_FALSE(rig.toHost.hasHandler(runner::kPlayerWindowChannel));
  EXPECT_FALSE(rig.toHost.hasHandler(runner::kMultiWindowChannel));
}

}  // namespace
}  // namespace cdl
