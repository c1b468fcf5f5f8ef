#include "platform/channels/window_processes.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include "tests/support/test_support.h"

namespace cdl {
namespace {

using namespace std::chrono_literals;

// A child that only keeps the token it was given, so the test can play the window's part.
class WindowProcessesTest : public ::testing::Test {
 protected:
  WindowProcessesTest() {
    platform::ProcessMultiWindow::Options options;
    options.program = QStringLiteral("/bin/sh");
    options.leadingArguments = {
        QStringLiteral("-c"),
        QStringLiteral("read t; printf %s \"$t\" > '%1'; sleep 60").arg(tokenFile()),
        QStringLiteral("child")};
    facility = std::make_unique<platform::ProcessMultiWindow>(options);
    facility->setMethodHandler([this](qint64 from, const platform::MethodCall& call,
                                      std::shared_ptr<platform::MethodResult> result) {
      calls.emplace_back(from, call.method);
      result->success(QStringLiteral("ok"));
    });
  }
  ~WindowProcessesTest() override {
    for (qint64 id = 1; id < 4; ++id) {
      if (const qint64 pid = facility->processIdOf(id)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  QString tokenFile() const { return dir.path() + QStringLiteral("/token"); }
  QByteArray token() const {
    QFile file(tokenFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  QString refusal(QByteArray proof, qint64 id = 1) {
    try {
      test::run(platform::ChildMultiWindow::connect(facility->serverName(), id, proof));
    } catch (const platform::PlatformException& e) {
      return e.code();
    }
    return QStringLiteral("(joined)");
  }

  QTemporaryDir dir = test::makeTempDir();
  std::unique_ptr<platform::ProcessMultiWindow> facility;
  std::vector<std::pair<qint64, QString>> calls;
};

TEST_F(WindowProcessesTest, OnlyPublicMembersGoOnTheCommandLineAndTheRestNeedsTheToken) {
  const QString arguments = QStringLiteral(
      R"({"serverEnvironment":"test","analyticsOwner":"0","uri":"http://127.0.0.1:5/s?token=k","name":"A","ref":{"instance":"nas","id":"/a"}})");
  const qint64 id = test::run(facility->createWindow(arguments, true));
  ASSERT_EQ(id, 1);
  ASSERT_TRUE(test::waitUntil([&] { return token().size() == 64; }));
  const qint64 pid = facility->processIdOf(id);
  QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
  ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
  const QList<QByteArray> argv = cmdline.readAll().split('\0');
  ASSERT_GE(argv.size(), 6);
  const Json shown = Json::parse(argv[argv.size() - 2].toStdString());
  EXPECT_EQ(shown,
            Json::parse(
                QStringLiteral(R"({"serverEnvironment":"test","analyticsOwner":"0","socket":"%1"})")
                    .arg(facility->serverName())
                    .toStdString()));
  EXPECT_FALSE(argv.join(' ').contains(token()));

  // A wrong token, another window's id: refused, and nothing reaches the handler.
  EXPECT_EQ(refusal(QByteArray(64, 'a')), QStringLiteral("REFUSED"));
  EXPECT_EQ(refusal(token(), 2), QStringLiteral("REFUSED"));
  auto joined = test::run(platform::ChildMultiWindow::connect(facility->serverName(), 1, token()));
  EXPECT_EQ(
      joined.second,
      Json::parse(
          R"({"uri":"http://127.0.0.1:5/s?token=k","name":"A","ref":{"instance":"nas","id":"/a"}})"));
  // The token serves once.
  EXPECT_EQ(refusal(token()), QStringLiteral("REFUSED"));
  EXPECT_TRUE(calls.empty());

  // The joined window calls its main window, and answers it.
  platform::ChildMultiWindow& child = *joined.first;
  EXPECT_EQ(test::run(child.invokeMethod(0, QStringLiteral("analytics_event"), {}, 5s)).toString(),
            QStringLiteral("ok"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(qint64(1), QStringLiteral("analytics_event")));
  try {
    test::run(facility->invokeMethod(1, QStringLiteral("assistant_snapshot"), {}, 5s));
    ADD_FAILURE() << "a window without a handler answered";
  } catch (const platform::PlatformException& e) {
    EXPECT_EQ(e.code(), QStringLiteral("NO_HANDLER"));
  }
  child.setMethodHandler(
      [](qint64, const platform::MethodCall&, std::shared_ptr<platform::MethodResult> result) {
        result->notImplemented();
      });
  EXPECT_THROW(test::run(facility->invokeMethod(1, QStringLiteral("assistant_snapshot"), {}, 5s)),
               platform::MissingPluginException);

  // A close request reaches the child; a child that exits leaves the list.
  int closeRequests = 0;
  QObject::connect(&child, &platform::MultiWindow::closeRequested, [&] { ++closeRequests; });
  test::run(facility->closeWindow(1));
  ASSERT_TRUE(test::waitUntil([&] { return closeRequests == 1; }));
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  ASSERT_TRUE(test::waitUntil([&] { return facility->windowCount() == 0; }));
  const auto listed = test::run(facility->allWindows());
  ASSERT_EQ(listed.size(), 1);
  EXPECT_EQ(listed[0].id, 0);
}

// A window created shown gets its welcome and its "show" in one read: the join must outlive the
// second frame.
TEST_F(WindowProcessesTest, AWindowCreatedShownJoinsWhenItsWelcomeAndShowArriveTogether) {
  ASSERT_EQ(test::run(facility->createWindow(QStringLiteral(R"({"name":"A"})"), false)), 1);
  ASSERT_TRUE(test::waitUntil([&] { return token().size() == 64; }));
  auto joined = test::run(platform::ChildMultiWindow::connect(facility->serverName(), 1, token()));
  EXPECT_EQ(joined.second, Json::parse(R"({"name":"A"})"));
  for (int pass = 0; pass < 5; ++pass) QCoreApplication::processEvents();
  EXPECT_TRUE(joined.first->ownerConnected());
}

TEST_F(WindowProcessesTest, ACallThatGetsNoAnswerTimesOut) {
  ASSERT_EQ(test::run(facility->createWindow(QStringLiteral("{}"), true)), 1);
  ASSERT_TRUE(test::waitUntil([&] { return token().size() == 64; }));
  auto joined = test::run(platform::ChildMultiWindow::connect(facility->serverName(), 1, token()));
  std::shared_ptr<platform::MethodResult> held;
  joined.first->setMethodHandler(
      [&held](qint64, const platform::MethodCall&, std::shared_ptr<platform::MethodResult> r) {
        held = std::move(r);  // never answered in time
      });
  EXPECT_THROW(test::run(facility->invokeMethod(1, QStringLiteral("assistant_snapshot"), {}, 50ms)),
               platform::WindowCallTimeout);
  ASSERT_TRUE(held);
  held->success(QStringLiteral("late"));  // a late answer is dropped
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace cdl
