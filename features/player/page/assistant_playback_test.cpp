// The assistant's playback tools driving a real player page on mpv, in a window under Xvfb. The
// outer test starts Xvfb and runs this program again on it with only the inner test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTest>

#include "capabilities/assistant/tools/media/media_tools.h"
#include "capabilities/playback/playback_launcher.h"
#include "features/player/page/assistant_playback_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

using namespace cdl;
using namespace cdl::player;
using namespace std::chrono_literals;

namespace {

// Carries the media directory from the outer test to the inner one. When it is unset the inner
// test skips itself, so a plain run of the whole program does not need a display.
const char kAssistantPlaybackVariable[] = "CDL_ASSISTANT_PLAYBACK_ON_SCREEN";

}  // namespace

TEST(AssistantPlaybackOnScreen, PlaysAndSeeksThroughTheToolsOnMpvUnderXvfb) {
  if (!media::MpvBackend::isSupported()) GTEST_SKIP() << "no libmpv here";
  const QString reason = test::XvfbDisplay::unavailableReason();
  if (!reason.isEmpty()) GTEST_SKIP() << reason.toStdString();
  // The unnamed temporary directory is gone once this statement ends. The suffix makes a sibling
  // path instead of one inside it, so the media directory is not removed along with it.
  QTemporaryDir media(test::makeTempDir().path() + "-assistant-media");
  QByteArray out;
  ASSERT_EQ(test::runMediaScript(QStringLiteral(CDL_SOURCE_DIR "/tests/support/make_test_media.sh"),
                                 media.path(), {QStringLiteral("player")}, &out),
            0)
      << out.toStdString();
  test::XvfbDisplay xvfb(QStringLiteral("1280x800x24"));
  ASSERT_TRUE(xvfb.start()) << xvfb.error().toStdString();
  auto env = xvfb.childEnvironment();
  env.insert(QString::fromLatin1(kAssistantPlaybackVariable), media.path());
  env.insert(QStringLiteral("CDL_TEST_ARTIFACTS"), test::artifactsDir());
  const test::InnerTestRun run =
      test::runInnerTests(QStringLiteral("AssistantPlaybackOnScreenInner.*"), env, 240000);
  EXPECT_TRUE(run.passedOne()) << run.log.toStdString();
}

// Calls the tools as a model would, by name and with JSON arguments, and checks both the answers
// and what the page really does.
TEST(AssistantPlaybackOnScreenInner, OpensSeeksAndRefuses) {
  const QString mediaDir = qEnvironmentVariable(kAssistantPlaybackVariable);
  if (mediaDir.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  const QString clip = mediaDir + QStringLiteral("/subtitled.mkv");
  SourceManager sources;
  // The wake callback completes at once, so the test leaves the system's sleep settings alone.
  ScreenAwakeCoordinator awake([](bool) -> QCoro::Task<void> { co_return; });
  PlayerPage::Options options;
  options.backend = test::assistantPlaybackBackend();
  options.sources = &sources;
  // The controller receives a pointer to the coordinator above, which is declared before the page
  // and therefore destroyed after it.
  options.tuneController = [&awake](PlayerController::Options& controller) {
    controller.screenAwake = &awake;
    controller.analytics = [](const QString&, const OrderedJson&) {};
    controller.reportError = [](std::exception_ptr, QString) {};
    controller.systemLanguages = [] { return QStringList{QStringLiteral("en")}; };
  };
  PlayerPage page(std::move(options));
  page.resize(960, 540);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));

  test::PagePlaybackPort port(page);
  PlaybackLauncher launcher(sources);
  assistant::MediaToolsInputs inputs;
  inputs.sources = &sources;
  inputs.accepting = [] { return true; };
  // These callbacks hold references to the port and the launcher, so both must stay alive as long
  // as the tools do.
  inputs.playback.snapshot = [&port](bool wait) { return port.snapshot(wait); };
  inputs.playback.open = [&port, &launcher](SourceEntry entry, assistant::ToolExecution execution) {
    return assistant::assistantOpenEntry(&port, &launcher, std::move(entry), [] { return true; },
                                         std::move(execution));
  };
  inputs.playback.control = [&port](QString command, OrderedJson arguments) {
    return assistant::assistantControl(&port, std::move(command), std::move(arguments));
  };
  assistant::MediaTools tools(std::move(inputs));
  // Runs one tool to the end and returns its answer. A tool failure, whether from parsing or from
  // the handler, becomes an object with a "failure" key, so the checks below can read success and
  // refusal in the same way.
  const auto call = [&](const QString& name, const OrderedJson& arguments) {
    const assistant::RegisteredTool* tool = tools.registry().find(name);
    try {
      const OrderedJson parsed = tool->parse(QString::fromStdString(arguments.dump()));
      return test::run(tool->handler()(parsed, assistant::ToolExecution()));
    } catch (const assistant::ToolFailure& failure) {
      return OrderedJson{{"failure", failure.code().toStdString()}};
    }
  };

  // The tools take an issued reference instead of a path, so the entry has to be registered before
  // it can be opened.
  const OrderedJson film = tools.issueReference(
      SourceEntry{std::nullopt, {kLocalMediaInstance, clip}, "subtitled.mkv", false, false, {}});
  const OrderedJson opened = call("playback_open", {{"ref", film["ref"]}});
  ASSERT_EQ(opened["command_status"], "submitted") << opened.dump();
  ASSERT_TRUE(opened["playback"]["session_id"].is_string()) << opened.dump();
  const OrderedJson session = opened["playback"]["session_id"];
  // The picture moves: the position advances on its own.
  ASSERT_TRUE(test::waitUntil([&] { return page.snapshot()->position > 1s; }, 60000));

  const OrderedJson seek = call("playback_seek", {{"session_id", session}, {"position_ms", 60000}});
  EXPECT_FALSE(seek.contains("failure")) << seek.dump();
  // The film keeps playing after the seek, so the check accepts a window: up to half a second
  // before the minute and less than four seconds after it.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const auto p = page.snapshot()->position;
        return p >= 59500ms && p < 64s;
      },
      30000));
  // A session id that is not the current one is refused. The same command with the real id then
  // passes, which shows that the id alone made the difference.
  EXPECT_EQ(call("playback_pause", {{"session_id", "another"}})["failure"], "staleSession");
  EXPECT_FALSE(call("playback_pause", {{"session_id", session}}).contains("failure"));

  // The port now reports that it is not ready, so the open is refused even though the reference is
  // still good.
  port.isReady = false;
  EXPECT_EQ(call("playback_open", {{"ref", film["ref"]}})["failure"], "playerBusy");
  port.isReady = true;
  const QString gone = mediaDir + QStringLiteral("/gone.mkv");
  ASSERT_TRUE(QFile::copy(clip, gone));
  const OrderedJson vanished = tools.issueReference(
      SourceEntry{std::nullopt, {kLocalMediaInstance, gone}, "gone.mkv", false, false, {}});
  // The file is deleted after its reference was issued, so the failure has to come from opening it
  // and not from issuing the reference.
  ASSERT_TRUE(QFile::remove(gone));
  EXPECT_EQ(call("playback_open", {{"ref", vanished["ref"]}})["failure"], "notFound");
  test::run(page.stopPlayback());
}
