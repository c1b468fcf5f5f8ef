#include "features/player/controller/window_fullscreen.h"

#include <gtest/gtest.h>

#include "platform/channels/method_channel.h"
#include "tests/support/test_support.h"

using namespace cdl;
using namespace cdl::player;

namespace {

QCoro::Task<void> fullscreenInto(QCoro::Task<bool> task, bool* out) {
  *out = co_await std::move(task);
}

// Runs the call to its end; a failure is rethrown here (test::run keeps it).
bool runFullscreenBool(QCoro::Task<bool> task) {
  bool out = false;
  test::run(fullscreenInto(std::move(task), &out));
  return out;
}

// The host's side of "cinderlux/window": answers from a table, records the calls.
struct FullscreenHost {
  platform::BinaryMessenger toHost;
  platform::BinaryMessenger fromHost;
  QStringList calls;
  QVariantMap answers;  // a method missing here has no value in its reply
  QString failing;

  void answer() {
    platform::MethodChannel(kWindowChannel, &toHost)
        .setMethodCallHandler([this](const platform::MethodCall& call,
                                     std::shared_ptr<platform::MethodResult> result) {
          calls << call.method;
          if (call.method == failing) return result->error("failed", "no window");
          result->success(answers.value(call.method));
        });
  }
  void send(const QString& method, const QVariant& argument) {
    test::run([](platform::BinaryMessenger* m, QString method, QVariant arg) -> QCoro::Task<void> {
      platform::MethodChannel channel(kWindowChannel, m);
      co_await channel.invokeMethod(method, arg);
    }(&fromHost, method, argument));
  }
};

}  // namespace

TEST(WindowFullscreen, AHostWithoutHandlerTurnsTheSwitchOffForGood) {
  FullscreenHost host;  // nobody answers the channel, like this system's runner
  WindowFullscreen fullscreen(&host.toHost, &host.fromHost);
  EXPECT_TRUE(fullscreen.isSupported());
  EXPECT_FALSE(runFullscreenBool(fullscreen.isFullscreen()));
  EXPECT_FALSE(fullscreen.isSupported());
  // A handler that appears later is never asked: the switch stays off.
  host.answer();
  EXPECT_FALSE(runFullscreenBool(fullscreen.setFullscreen(true)));
  EXPECT_TRUE(host.calls.isEmpty());
  // listen after the switch turned off installs nothing.
  fullscreen.listen([](bool) { ADD_FAILURE() << "no handler expected"; });
  EXPECT_FALSE(host.fromHost.hasHandler(kWindowChannel));
}

TEST(WindowFullscreen, AnsweringHostDrivesTheState) {
  FullscreenHost host;
  host.answer();
  WindowFullscreen fullscreen(&host.toHost, &host.fromHost);
  // No value: false for the query, the asked state for the switch.
  EXPECT_FALSE(runFullscreenBool(fullscreen.isFullscreen()));
  EXPECT_TRUE(runFullscreenBool(fullscreen.setFullscreen(true)));
  host.answers.insert("setFullScreen", false);
  EXPECT_FALSE(runFullscreenBool(fullscreen.setFullscreen(true)));
  host.answers.insert("isFullScreen", true);
  EXPECT_TRUE(runFullscreenBool(fullscreen.isFullscreen()));
  EXPECT_EQ(host.calls,
            (QStringList{"isFullScreen", "setFullScreen", "setFullScreen", "isFullScreen"}));
  // Other failures reach the caller and keep the switch on.
  host.failing = "isFullScreen";
  EXPECT_THROW(runFullscreenBool(fullscreen.isFullscreen()), platform::PlatformException);
  EXPECT_TRUE(fullscreen.isSupported());

  QList<bool> heard;
  fullscreen.listen([&](bool on) { heard << on; });
  host.send("fullScreenChanged", true);
  host.send("fullScreenChanged", QStringLiteral("true"));  // a text is not the boolean true
  host.send("somethingElse", true);
  host.send("fullScreenChanged", false);
  EXPECT_EQ(heard, (QList<bool>{true, false, false}));
  fullscreen.stopListening();
  EXPECT_FALSE(host.fromHost.hasHandler(kWindowChannel));
}
