#include "capabilities/display/picture_in_picture_controller.h"

#include <gtest/gtest.h>

#include <QVariantMap>

#include "capabilities/display/player_orientation_session.h"
#include "platform/channels/method_channel.h"
#include "tests/support/test_support.h"

using namespace cdl;
using test::run;

namespace {

// The runner's side of the channel: records each call and answers from a table.
struct FakeRunner {
  // The names take the application's view: this fake listens on toHost and speaks on fromHost.
  // Tests declare the runner before the controller, so both messengers outlive the controller,
  // whose destructor may still use them.
  platform::BinaryMessenger toHost;
  platform::BinaryMessenger fromHost;
  QList<platform::MethodCall> calls;
  QVariantMap answers;  // method -> reply; a missing method is not implemented
  QString failing;      // this method answers a platform error

  FakeRunner() {
    platform::MethodChannel channel(kPictureInPictureChannel, &toHost);
    channel.setMethodCallHandler(
        [this](const platform::MethodCall& call, std::shared_ptr<platform::MethodResult> result) {
          calls << call;
          // Checked before the table, so a failing method gives an error even when it also has an
          // answer.
          if (call.method == failing) return result->error("failed", "no window");
          // Testing for the key, not the value, lets an empty QVariant count as a real reply,
          // distinct from "not implemented".
          if (answers.contains(call.method)) return result->success(answers.value(call.method));
          result->notImplemented();
        });
  }
  // A call of the runner to the application.
  void send(const QString& method, const QVariant& argument = {}) {
    platform::MethodChannel channel(kPictureInPictureChannel, &fromHost);
    // The controller's handler replies after it has updated the flags, so they can be checked as
    // soon as this returns.
    run(channel.invokeMethod(method, argument));
  }
  QStringList methods() const {
    QStringList out;
    for (const auto& call : calls) out << call.method;
    return out;
  }
};

struct Flags {
  bool inPip, entering, restoring;
  bool operator==(const Flags&) const = default;
};
// Gathers the three flags in the order in picture-in-picture, entering, restoring, so one
// comparison also catches a flag that was left set.
Flags flags(const PictureInPictureController& c) {
  return {c.pictureInPicture(), c.entering(), c.restoring()};
}

}  // namespace

TEST(PictureInPicture, SupportedOnlyWhenThePlatformSaysTrue) {
  struct Case {
    const char* name;
    std::optional<QVariant> answer;  // none: no handler
    bool error;
    bool supported;
  };
  // The "platform error" row also has the answer true, which must not win over the error. "empty"
  // is a handler replying with nothing, while "no handler" has no entry at all.
  const Case cases[] = {{"no handler", std::nullopt, false, false},
                        {"platform error", QVariant(true), true, false},
                        {"not a bool", QVariant(QStringLiteral("yes")), false, false},
                        {"empty", QVariant(), false, false},
                        {"true", QVariant(true), false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    if (c.answer) runner.answers.insert("isSupported", *c.answer);
    if (c.error) runner.failing = "isSupported";
    PictureInPictureController controller(&runner.toHost, &runner.fromHost);
    int notified = 0;
    QObject::connect(&controller, &PictureInPictureController::changed, [&] { ++notified; });
    run(controller.initialize());
    EXPECT_EQ(controller.supported(), c.supported);
    // An unsupported platform is announced as well, so a listener learns that the question is
    // settled.
    EXPECT_EQ(notified, 1);
  }
}

TEST(PictureInPicture, FollowsTheRunnersReports) {
  FakeRunner runner;
  runner.answers.insert("isSupported", true);
  PictureInPictureController controller(&runner.toHost, &runner.fromHost);
  run(controller.initialize());
  // Counting starts after initialize, whose own signal is therefore left out.
  int notified = 0;
  QObject::connect(&controller, &PictureInPictureController::changed, [&] { ++notified; });

  controller.prepare();
  EXPECT_EQ(flags(controller), (Flags{false, true, false}));
  runner.send("changed", true);
  EXPECT_EQ(flags(controller), (Flags{true, false, false}));
  runner.send("restoring");
  EXPECT_EQ(flags(controller), (Flags{false, false, true}));
  controller.completeRestore();
  EXPECT_EQ(flags(controller), (Flags{false, false, false}));
  controller.completeRestore();                    // nothing to clear: no notification
  runner.send("changed", QStringLiteral("true"));  // not a bool: not in picture-in-picture
  EXPECT_FALSE(controller.pictureInPicture());
  runner.send("changed", true);
  runner.send("closed");
  EXPECT_EQ(flags(controller), (Flags{false, false, false}));
  runner.send("resize", 3);  // unknown: ignored
  // The seven are prepare, "changed" true, "restoring", the first completeRestore, "changed" with
  // text, "changed" true and "closed". The second completeRestore and "resize" add none.
  EXPECT_EQ(notified, 7);
}

TEST(PictureInPicture, EnterSendsTheAspectRatioAndFailsUnlessAnsweredTrue) {
  FakeRunner runner;
  PictureInPictureController controller(&runner.toHost, &runner.fromHost);
  // "isSupported" has no answer here, but the call is still recorded as calls[0]. The first enter
  // is therefore calls[1] and the second calls[2].
  run(controller.initialize());

  runner.answers.insert("enter", true);
  controller.prepare();
  run(controller.enter(std::nullopt, 16.0 / 9.0));
  ASSERT_EQ(runner.calls.size(), 2);
  EXPECT_EQ(runner.calls[1].arguments.toMap(),
            (QVariantMap{{QStringLiteral("aspectRatio"), 16.0 / 9.0}}));
  EXPECT_TRUE(controller.entering());  // until the runner reports the change

  // A numeric handle must arrive as the text "42"; the call before it, without a handle, had no
  // such key.
  run(controller.enter(QVariant(qulonglong(42)), 1.5));
  EXPECT_EQ(runner.calls[2].arguments.toMap(),
            (QVariantMap{{QStringLiteral("aspectRatio"), 1.5}, {QStringLiteral("handle"), "42"}}));

  struct Case {
    const char* name;
    bool refuse;
    QString message;
  };
  const Case cases[] = {{"answered false", true, QStringLiteral("Picture in picture unavailable")},
                        {"call failed", false, QStringLiteral("no window")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refuse) {
      runner.answers.insert("enter", false);
    } else {
      // The refusal from the previous case is still in the table, but failing is looked at first,
      // so this case sees the error.
      runner.failing = "enter";
    }
    // Sets the entering flag again, so that finding it cleared below shows that the failed enter
    // did it.
    controller.prepare();
    QString failure;
    try {
      run(controller.enter(std::nullopt, 1.0));
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
    EXPECT_TRUE(failure.contains(c.message)) << failure.toStdString();
    EXPECT_FALSE(controller.entering());
  }
}

TEST(PictureInPicture, DisposeLeavesPictureInPictureAndStopsListening) {
  FakeRunner runner;
  runner.answers.insert("isSupported", true);
  // An empty reply is enough for "exit", since the controller does not look at its value.
  runner.answers.insert("exit", QVariant());
  {
    // This controller never entered, so neither dispose nor the destructor that follows sends
    // "exit".
    PictureInPictureController idle(&runner.toHost, &runner.fromHost);
    run(idle.initialize());
    idle.dispose();
  }
  EXPECT_EQ(runner.methods(), QStringList{"isSupported"});  // nothing to leave

  PictureInPictureController controller(&runner.toHost, &runner.fromHost);
  run(controller.initialize());
  runner.send("changed", true);
  int notified = 0;
  QObject::connect(&controller, &PictureInPictureController::changed, [&] { ++notified; });
  controller.dispose();
  // dispose does not wait for the call it starts, so the test has to. The three calls are two
  // "isSupported", one per controller, and one "exit".
  ASSERT_TRUE(test::waitUntil([&] { return runner.calls.size() == 3; }));
  EXPECT_EQ(runner.methods(), (QStringList{"isSupported", "isSupported", "exit"}));
  EXPECT_FALSE(runner.fromHost.hasHandler(kPictureInPictureChannel));
  // After disposal prepare changes nothing and a second dispose sends nothing, so both counts
  // below stay put.
  controller.prepare();
  controller.dispose();
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(runner.calls.size(), 3);
}

TEST(PlayerOrientation, RequestsRunInOrderAndAReleaseHappensOnce) {
  QList<QList<DeviceOrientation>> requests;
  // How many of the coming requests to refuse. A request is recorded before it is refused, so
  // failed attempts count in requests too.
  int failNext = 0;
  PlayerOrientationSession session([&](QList<DeviceOrientation> list) -> QCoro::Task<void> {
    requests << list;
    if (failNext > 0) {
      --failNext;
      throw std::runtime_error("orientation refused");
    }
    co_return;
  });
  run(session.restore());  // nothing started: nothing sent
  EXPECT_TRUE(requests.isEmpty());

  run(session.start(PlayerScreenOrientation::landscape, false));
  EXPECT_TRUE(session.active() && session.applied());
  EXPECT_EQ(requests.last(), allowedOrientations(PlayerScreenOrientation::landscape));
  run(session.restore());
  run(session.restore());
  // One forced orientation and one release, the empty list. The second restore found nothing
  // applied and sent nothing.
  EXPECT_EQ(requests,
            (QList<QList<DeviceOrientation>>{
                {DeviceOrientation::landscapeLeft, DeviceOrientation::landscapeRight}, {}}));
  EXPECT_FALSE(session.active() || session.applied());

  // Following the system asks for no restriction, whatever the orientation given.
  requests.clear();
  run(session.start(PlayerScreenOrientation::portrait, true));
  // This is one request holding an empty list, not an absence of requests.
  EXPECT_EQ(requests, QList<QList<DeviceOrientation>>{{}});
  EXPECT_TRUE(session.followSystem());

  // A failed release keeps the orientation applied; the next restore tries again.
  failNext = 1;
  EXPECT_THROW(run(session.restore()), std::runtime_error);
  EXPECT_TRUE(session.applied());
  run(session.restore());
  EXPECT_FALSE(session.applied());
  // Since the clear: the start, the refused release and the repeated release.
  EXPECT_EQ(requests.size(), 3);

  // A failed request fails its caller only: the one queued behind it still runs.
  failNext = 1;
  // Both are started before either is waited for, so the second queues behind the first. With one
  // refusal armed, the first must be the one to take it.
  auto first = session.start(PlayerScreenOrientation::portrait, false);
  auto second = session.start(PlayerScreenOrientation::landscape, false);
  EXPECT_THROW(run(std::move(first)), std::runtime_error);
  run(std::move(second));
  EXPECT_EQ(requests.last(), allowedOrientations(PlayerScreenOrientation::landscape));
}
