/*
 * Tests the screen-awake channel through the process-wide table, with a fake power api that logs
 * each step in order. Calls travel over a real method channel, and the call coroutine folds a
 * reply, an error or a missing method into one Reply. The last test uses the system's own api with
 * an unreachable session bus.
 */
#include "runner/screen_awake_channel.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

using namespace cdl;
using platform::PowerRequestType;

namespace {

// Records what the channel asks of the operating system; failures can be planted.
struct FakePowerApi : platform::PowerRequestApi {
  // Counts the requests ever created, while open counts those still alive; a leak shows as open
  // staying above zero.
  int created = 0;
  int open = 0;
  bool failCreate = false;
  bool failDisplay = false;
  std::vector<QString> log;

  struct Request : platform::PowerRequest {
    // A plain pointer, so the api has to outlive its requests.
    FakePowerApi* api;
    explicit Request(FakePowerApi* a) : api(a) { ++api->open; }
    // The log entry marks when the request is destroyed, which the tests expect after both clears.
    ~Request() override {
      --api->open;
      api->log.push_back(QStringLiteral("close"));
    }
    bool set(PowerRequestType type) override {
      // Logged before the result is decided, so a planted failure still appears as "set display".
      api->log.push_back(type == PowerRequestType::SystemRequired ? QStringLiteral("set system")
                                                                  : QStringLiteral("set display"));
      return !(type == PowerRequestType::DisplayRequired && api->failDisplay);
    }
    bool clear(PowerRequestType type) override {
      api->log.push_back(type == PowerRequestType::SystemRequired
                             ? QStringLiteral("clear system")
                             : QStringLiteral("clear display"));
      return true;
    }
  };
  std::unique_ptr<platform::PowerRequest> create(const QString& reason) override {
    EXPECT_EQ(reason, QStringLiteral("Cinderlux video playback"));
    if (failCreate) return nullptr;
    ++created;
    return std::make_unique<Request>(this);
  }
};

struct Reply {
  bool ok = false;
  bool missing = false;
  QString code, message;
};

// The channel is held by reference and must outlive the coroutine; the method and arguments are
// copied into its frame.
QCoro::Task<Reply> call(platform::MethodChannel& channel, QString method, QVariant args) {
  Reply reply;
  try {
    auto value = co_await channel.invokeMethod(method, args);
    // Success carries no value, so a reply with any value in it does not count as ok.
    reply.ok = !value.isValid();
  } catch (const platform::PlatformException& e) {
    reply.code = e.code();
    reply.message = e.message();
  } catch (const platform::MissingPluginException&) {
    reply.missing = true;
  }
  co_return reply;
}

struct ScreenAwake : ::testing::Test {
  platform::BinaryMessenger messenger;
  std::shared_ptr<FakePowerApi> api = std::make_shared<FakePowerApi>();
  // Its address serves as the window key; the table never looks behind the pointer.
  int window = 0;
  platform::MethodChannel channel{runner::kScreenAwakeChannel, &messenger};
  void SetUp() override { runner::ScreenAwakeTable::instance().attach(&window, &messenger, api); }
  // The table outlives the fixture, so it is emptied here while the messenger still exists.
  void TearDown() override { runner::ScreenAwakeTable::instance().clear(); }
  Reply send(const QString& method, const QVariant& args) {
    return test::run(call(channel, method, args));
  }
};

// The second enable finds the request held and creates none, and the second disable finds nothing
// to end. The log therefore shows a single cycle, cleared in reverse order.
TEST_F(ScreenAwake, EnableTwiceHoldsOneRequestAndDisableEndsIt) {
  EXPECT_TRUE(send(QStringLiteral("setEnabled"), true).ok);
  EXPECT_TRUE(send(QStringLiteral("setEnabled"), true).ok);
  EXPECT_EQ(api->created, 1);
  EXPECT_EQ(api->open, 1);
  EXPECT_TRUE(send(QStringLiteral("setEnabled"), false).ok);
  EXPECT_EQ(api->open, 0);
  EXPECT_TRUE(send(QStringLiteral("setEnabled"), false).ok);
  EXPECT_EQ(
      (std::vector<QString>{"set system", "set display", "clear display", "clear system", "close"}),
      api->log);
}

TEST_F(ScreenAwake, RefusesAnythingButABoolean) {
  // 1 and "true" would both convert to true, so their refusal shows that the type is checked and
  // not the converted value.
  for (const QVariant& bad :
       {QVariant(1), QVariant(QStringLiteral("true")), QVariant(), QVariant(QVariantMap{})}) {
    const auto reply = send(QStringLiteral("setEnabled"), bad);
    EXPECT_EQ(reply.code, QStringLiteral("invalid_arguments"));
    EXPECT_EQ(reply.message, QStringLiteral("Expected a boolean"));
  }
  EXPECT_EQ(api->created, 0);
  EXPECT_TRUE(send(QStringLiteral("enable"), true).missing);
  // Method names are compared with their case.
  EXPECT_TRUE(send(QStringLiteral("SetEnabled"), true).missing);
}

TEST_F(ScreenAwake, FailuresLeaveNoRequestOpen) {
  // A failed creation logs nothing, so the log checked at the end comes from the second attempt
  // alone.
  api->failCreate = true;
  auto reply = send(QStringLiteral("setEnabled"), true);
  EXPECT_EQ(reply.code, QStringLiteral("wake_lock_failed"));
  EXPECT_EQ(reply.message, QStringLiteral("Unable to inhibit display sleep"));
  api->failCreate = false;
  api->failDisplay = true;
  reply = send(QStringLiteral("setEnabled"), true);
  EXPECT_EQ(reply.code, QStringLiteral("wake_lock_failed"));
  EXPECT_EQ(api->open, 0);
  // Both parts are cleared although setting the display part failed, and the request is then
  // destroyed.
  EXPECT_EQ(
      (std::vector<QString>{"set system", "set display", "clear display", "clear system", "close"}),
      api->log);
}

TEST_F(ScreenAwake, EachWindowHoldsItsOwnRequest) {
  platform::BinaryMessenger otherMessenger;
  int otherWindow = 0;
  runner::ScreenAwakeTable::instance().attach(&otherWindow, &otherMessenger, api);
  platform::MethodChannel other(runner::kScreenAwakeChannel, &otherMessenger);
  EXPECT_TRUE(test::run(call(other, QStringLiteral("setEnabled"), true)).ok);
  // The first window holds no request, so disabling it succeeds and leaves the other window's
  // request open.
  EXPECT_TRUE(send(QStringLiteral("setEnabled"), false).ok);
  EXPECT_EQ(api->open, 1);
  // Removing the window destroys its state, and the destructor ends the request. It is also done
  // before otherMessenger goes out of scope.
  runner::ScreenAwakeTable::instance().remove(&otherWindow);  // window closed
  EXPECT_EQ(api->open, 0);
}

TEST(ScreenAwakeLinux, NoSessionBusAnswersWakeLockFailed) {
  // Without a session bus no request can be made, and the reply says so.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  platform::BinaryMessenger messenger;
  int window = 0;
  // Without a third argument the table takes the system's power api instead of the fake.
  runner::ScreenAwakeTable::instance().attach(&window, &messenger);
  platform::MethodChannel channel(runner::kScreenAwakeChannel, &messenger);
  const auto reply = test::run(call(channel, QStringLiteral("setEnabled"), true));
  EXPECT_EQ(reply.code, QStringLiteral("wake_lock_failed"));
  // The messenger is a local, so the state that uses it is dropped before the test returns.
  runner::ScreenAwakeTable::instance().clear();
}

}  // namespace
