// One assistant turn through the whole module with a real player: the scripted model lists and
// browses the samba share, plays the film on a player page on mpv, seeks it to a minute and
// pauses it, reads a web page through the fetcher's seams, then cuts ten seconds with the real
// processing service and saves the clip to the share once the user approves. The outer test
// enters a private network, the middle one starts Xvfb in it, and the inner one runs the turn.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTest>
#include <QTimer>

#include "capabilities/assistant/tools/assistant_module.h"
#include "capabilities/media_processing/media_processing_service.h"
#include "data/assistant/assistant_store.h"
#include "data/assistant/chat_model_client.h"
#include "data/library/library_service.h"
#include "features/player/page/assistant_playback_fixture.h"
#include "packages/media_binding/media_processor.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/library_listing_fixture.h"
#include "tests/support/minidlna_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

using namespace cdl;
using namespace cdl::player;
using namespace std::chrono_literals;

namespace {

// Marks a run started by the middle test. The inner test looks only at whether it is set, not at
// its value.
const char kAssistantTurnVariable[] = "CDL_ASSISTANT_TURN_ON_SCREEN";

// The path is a by-value parameter, so it lives in the coroutine's own frame. The lambda that
// calls this merely returns the task and needs no captures to survive a suspension.
QCoro::Task<std::optional<QString>> assistantTurnRoot(QString root) { co_return root; }

// Shared with the resolver below, which takes no arguments and so has no other way to reach the
// test's model. It must be set before the turn is sent, and is cleared afterwards.
std::shared_ptr<assistant::TextModelCapability> assistantTurnModel;
QCoro::Task<std::shared_ptr<assistant::TextModelCapability>> assistantTurnResolve() {
  std::shared_ptr<assistant::TextModelCapability> model = assistantTurnModel;
  co_return model;
}

// A suite name of its own lets the middle test select just this test by filter, while the base
// class supplies the source manager helpers.
class AssistantTurnOnScreenInner : public test::SourceManagerTest {};

}  // namespace

// Outermost of three levels. It runs this same program again inside a private network, selecting
// the test that starts the display. Inside that network it skips itself, so it cannot start
// another level.
TEST(AssistantTurnOnScreen, RunsInAPrivateNetworkUnderXvfb) {
  if (test::inNetworkNamespace()) GTEST_SKIP();
  if (!media::MpvBackend::isSupported()) GTEST_SKIP() << "no libmpv here";
  const QString reason = test::XvfbDisplay::unavailableReason();
  if (!reason.isEmpty()) GTEST_SKIP() << reason.toStdString();
  QByteArray out;
  const int code =
      test::runInNetworkNamespace(QStringLiteral("AssistantTurnOnScreen.StartsXvfbInside"), &out);
  EXPECT_EQ(code, 0) << out.constData();
  // The exit code alone is not enough: a GoogleTest run whose only test was skipped also exits
  // with 0. The output must therefore show one passed test and no skipped one.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.constData();
  EXPECT_FALSE(out.contains("[  SKIPPED ]")) << out.constData();
}

// Middle level. The display is started from within the private network, and the inner program
// inherits both that network and the display's environment.
TEST(AssistantTurnOnScreen, StartsXvfbInside) {
  if (!test::inNetworkNamespace()) GTEST_SKIP() << "runs inside RunsInAPrivateNetworkUnderXvfb";
  test::XvfbDisplay xvfb(QStringLiteral("1280x800x24"));
  ASSERT_TRUE(xvfb.start()) << xvfb.error().toStdString();
  auto env = xvfb.childEnvironment();
  env.insert(QString::fromLatin1(kAssistantTurnVariable), QStringLiteral("1"));
  const test::InnerTestRun run =
      test::runInnerTests(QStringLiteral("AssistantTurnOnScreenInner.*"), env, 200000);
  EXPECT_TRUE(run.passedOne()) << run.log.toStdString();
}

TEST_F(AssistantTurnOnScreenInner, PlaysFetchesCutsAndSaves) {
  if (qEnvironmentVariableIsEmpty(kAssistantTurnVariable))
    GTEST_SKIP() << "runs under Xvfb in a private network only";
  // With the variable set, a missing private network is an error and not a reason to skip, because
  // the servers below are meant to run inside it.
  ASSERT_TRUE(test::inNetworkNamespace());

  // A film of 70 s on the share, and a page on loopback.
  QString whyNot;
  test::SambaServer* samba = test::sharedSambaServer(&whyNot);
  ASSERT_TRUE(samba) << whyNot.toStdString();
  const QString share = samba->sharePath() + QStringLiteral("/AssistantPlayTurn");
  // Clears what an earlier run left behind, so an old clip of the same name cannot satisfy the
  // file check at the end.
  QDir(share).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(share));
  QByteArray log;
  // Makes 70 seconds of test picture and tone, long enough to seek to a minute and play on. At 25
  // frames a second, a key frame interval of 25 puts a key frame at least once a second, which
  // gives seeks and the ten-second cut a nearby place to start.
  ASSERT_EQ(test::runProgram("ffmpeg",
                             {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                              "-i", "testsrc2=size=320x240:rate=25:duration=70", "-f", "lavfi",
                              "-i", "sine=frequency=440:duration=70", "-c:v", "libx264",
                              "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-c:a",
                              "aac", "-shortest", share + "/Heat.mkv"},
                             &log),
            0)
      << log.toStdString();
  QTemporaryDir site = test::makeTempDir();
  QFile page(site.path() + "/page.html");
  ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  page.write("<html><head><title>Heat</title></head><body><p>A 1995 film.</p></body></html>");
  page.close();
  test::NginxServer nginx;
  ASSERT_TRUE(nginx.start(site.path())) << nginx.error().toStdString();

  // The library, the source manager with the share, the processing service.
  test::ListingLibrary listing;
  std::unique_ptr<SourceManager> sources = manager(false);
  LibraryService::OpenOptions open;
  open.directory = listing.dir.path();
  open.watchExternalChanges = false;
  std::unique_ptr<LibraryService> library = test::run(LibraryService::open(open));
  test::run(sources->save(test::loopbackSambaConfig(QStringLiteral("AssistantPlayTurn")),
                          QString::fromLatin1(test::SambaServer::kPassword)));
  MediaProcessor processor(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so"));
  processor.setPollInterval(std::chrono::milliseconds(20));
  const QString root = listing.dir.path() + QStringLiteral("/media_processing");
  // The service is given plain pointers to the sources, the library's writer and the processor, so
  // all three are created before it and must outlive it.
  MediaProcessingService service(
      LibraryDatabase::openPath(listing.libraryPath()), [root] { return assistantTurnRoot(root); },
      sources.get(), nullptr, &library->writer(), &processor);

  // A player page on mpv behind the shell's port.
  ScreenAwakeCoordinator awake([](bool) -> QCoro::Task<void> { co_return; });
  PlayerPage::Options options;
  options.backend = test::assistantPlaybackBackend();
  options.sources = sources.get();
  // Replaces the hooks that would reach outside the test: sleep control, analytics, error reports
  // and the system language.
  options.tuneController = [&awake](PlayerController::Options& controller) {
    controller.screenAwake = &awake;
    controller.analytics = [](const QString&, const OrderedJson&) {};
    controller.reportError = [](std::exception_ptr, QString) {};
    controller.systemLanguages = [] { return QStringList{QStringLiteral("en")}; };
  };
  PlayerPage player(std::move(options));
  player.resize(960, 540);
  player.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&player));
  test::PagePlaybackPort port(player);

  // The model's script: each call's arguments come from the results before it.
  test::FakeChatServer chat;
  // Queues the model's replies in order. A fixed call has its arguments ready; a call queued with
  // a function builds them from the result of the tool before it.
  test::ChatToolScript script(chat);
  script.call("source_list", OrderedJson::object());
  script.call("source_browse", {{"source_id", "nas"}});
  std::string filmRef;
  OrderedJson session;
  // Finds the film in the listing by title and keeps its reference, since the probe and the
  // transcode need it again later. If the film is missing the reference stays empty, which a check
  // after the turn catches.
  script.callAfter("playback_open", [&filmRef](const OrderedJson& browsed) {
    for (const OrderedJson& entry : browsed["entries"])
      if (entry["title"] == "Heat.mkv") filmRef = entry["ref"];
    return OrderedJson{{"ref", filmRef}};
  });
  script.callAfter("playback_seek", [&session, &player](const OrderedJson& opened) {
    // Kept outside the function because the pause that follows needs the same id and ignores the
    // seek's result.
    session = opened["playback"]["session_id"];
    // The model takes its time before it seeks: by then the film plays, its picture moving,
    // and the player can seek (before that, a seek fails "invalidPosition").
    EXPECT_TRUE(test::waitUntil(
        [&player] {
          const auto shown = player.snapshot();
          return shown->canSeek && shown->duration >= 60s && shown->position > 1s;
        },
        60000));
    return OrderedJson{{"session_id", session}, {"position_ms", 60000}};
  });
  script.callAfter("playback_pause", [&session](const OrderedJson&) {
    return OrderedJson{{"session_id", session}};
  });
  // This host name exists in no DNS used here; the resolver and translation set further down lead
  // it to the local web server.
  script.call("web_fetch", {{"url", "http://site.test/page.html"}});
  script.callAfter("media_probe", [&filmRef](const OrderedJson&) {
    return OrderedJson{{"resource_ref", filmRef}};
  });
  // Asks for the first 10000 ms of the film. The saved file's name later repeats that range as
  // 00m00s to 00m10s.
  script.callAfter("media_transcode", [&filmRef](const OrderedJson&) {
    return OrderedJson{{"resource_ref", filmRef},
                       {"preset_id", "video.remux.mp4"},
                       {"preset_revision", 1},
                       {"start_ms", 0},
                       {"end_ms", 10000}};
  });
  // The task id is handed along: the transcode result names the task, this lookup returns it
  // again, and the save takes it from there.
  script.callAfter("task_get", [](const OrderedJson& task) {
    return OrderedJson{{"task_id", task["task_id"]}};
  });
  script.callAfter("media_save_to_source", [](const OrderedJson& task) {
    return OrderedJson{{"task_id", task["task_id"]}};
  });
  // A plain answer without a tool call is what ends the turn.
  script.answer("Heat is paused at one minute, and its first ten seconds are saved.");
  assistantTurnModel = std::make_shared<assistant::ChatModelClient>(
      QStringLiteral("k"), chat.endpoint(), QStringLiteral("m"), 512, true);

  platform::MemorySecureStorage secure;
  // The module works on borrowed pointers to the library, sources, storage, port and service. They
  // are all declared before it, and it is destroyed explicitly ahead of them at the end.
  assistant::AssistantModuleInputs inputs;
  inputs.pageSnapshot = [] { return OrderedJson::object(); };
  inputs.library = library.get();
  inputs.sources = sources.get();
  inputs.secure = &secure;
  inputs.playback = &port;
  inputs.processingService = &service;
  inputs.resolveModel = assistantTurnResolve;
  std::unique_ptr<assistant::AssistantModule> module =
      test::run(assistant::AssistantModule::create(std::move(inputs)));
  // The fetcher is told that the host lies at an address outside loopback, so it handles the page
  // as an ordinary remote one.
  module->webTools().http().setResolverForTests([](const QString&, std::chrono::milliseconds) {
    return QList<QHostAddress>{QHostAddress(QStringLiteral("203.0.113.7"))};
  });
  const quint16 webPort = nginx.port();
  // At connection time that address is swapped for loopback and the web server's real port. The
  // check inside confirms that the fetcher connects to exactly the address the resolver gave.
  module->webTools().http().setTranslationForTests([webPort](const QHostAddress& address, quint16) {
    EXPECT_EQ(address, QHostAddress(QStringLiteral("203.0.113.7")));
    return std::make_pair(QHostAddress(QHostAddress::LocalHost), webPort);
  });
  // The user approves the save when it is asked for.
  QStringList confirmations;
  assistant::ConversationCoordinator& coordinator = module->coordinator();
  // The signal can fire several times while the same confirmation is waiting. Remembering the
  // execution id makes sure each one is approved once, and the list also serves as a count for the
  // check after the turn.
  QObject::connect(&coordinator, &assistant::ConversationCoordinator::changed, &coordinator, [&] {
    const assistant::PendingConfirmation* pending = coordinator.pendingConfirmation();
    if (!pending || confirmations.contains(pending->executionId)) return;
    confirmations.append(pending->executionId);
    // The decision waits for the next pass of the event loop, so the coordinator is not called
    // back from inside its own change signal.
    QTimer::singleShot(0, &coordinator, [&coordinator] { coordinator.decide(true); });
  });

  test::run(
      coordinator.send(QStringLiteral("Play Heat from a minute in and cut me a clip."), true));
  // Drops the global's share of the client, which would otherwise last until the program's static
  // objects are destroyed.
  assistantTurnModel.reset();
  const assistant::ConversationTurn& turn = *coordinator.turns().last();
  EXPECT_EQ(turn.status, QStringLiteral("completed"));
  QStringList results;
  QList<OrderedJson> data;
  for (const assistant::ModelMessage& message : turn.messages) {
    // The turn also holds the model's own messages; the tool messages alone carry results. Their
    // order follows the script, so the indexes below match its calls.
    if (message.role != QLatin1String("tool")) continue;
    const OrderedJson result = OrderedJson::parse(message.text.toStdString());
    EXPECT_EQ(result["status"], "success") << result.dump();
    results.append(QString::fromStdString(result["data"].dump()));
    data.append(result["data"]);
  }
  // Ten scripted calls: list, browse, open, seek, pause, fetch, probe, transcode, task lookup and
  // save, at indexes 0 to 9. Stopping here on a mismatch keeps the lookups below within range.
  ASSERT_EQ(results.size(), 10) << results.join("\n").toStdString();
  EXPECT_TRUE(results[0].contains("\"source_id\":\"nas\"")) << results[0].toStdString();
  // The listing given to the model must not reveal the address of the server behind the share.
  EXPECT_FALSE(results[1].contains("127.0.0.1")) << results[1].toStdString();
  ASSERT_FALSE(filmRef.empty()) << results[1].toStdString();
  EXPECT_EQ(data[2]["command_status"], "submitted") << results[2].toStdString();
  EXPECT_TRUE(data[2]["playback"]["session_id"].is_string()) << results[2].toStdString();
  EXPECT_TRUE(results[5].contains("A 1995 film.")) << results[5].toStdString();
  // The page was requested exactly once, and nothing else was asked of the web server.
  EXPECT_EQ(nginx.accessLog(), QStringList{"GET /page.html HTTP/1.1"});
  // The container's length can differ a little from the 70 seconds requested, so 300 ms either way
  // is accepted.
  EXPECT_NEAR(double(data[6].value("duration_ms", 0)), 70000, 300) << results[6].toStdString();
  EXPECT_EQ(data[7]["status"], "succeeded") << results[7].toStdString();
  EXPECT_EQ(data[8]["status"], "succeeded") << results[8].toStdString();
  EXPECT_EQ(data[9]["saved"], true) << results[9].toStdString();
  // One entry means that nothing but the save asked for approval, although ten tools ran.
  EXPECT_EQ(confirmations.size(), 1);  // the save, approved

  // The film played from the share, and stays paused where the seek took it.
  EXPECT_TRUE(test::waitUntil(
      [&] {
        const auto shown = player.snapshot();
        return shown->status == playback::PlaybackStatus::paused && shown->position >= 59500ms &&
               shown->position < 64s;
      },
      30000))
      << player.snapshot()->position.count();
  // Reads the clip directly from the shared directory on disk, so the check does not depend on the
  // client code that wrote it.
  QFile clip(share + "/Cinderlux/Heat [clip 00m00s-00m10s].mp4");
  ASSERT_TRUE(clip.open(QIODevice::ReadOnly));
  QFile artifact(*service.artifactPath(
      QString::fromStdString(data[8]["artifact"]["artifact_ref"].get<std::string>())));
  ASSERT_TRUE(artifact.open(QIODevice::ReadOnly));
  // Equal bytes show that the upload to the share was complete and unaltered.
  EXPECT_TRUE(clip.readAll() == artifact.readAll());

  // Taken down from user to provider: playback stops first, then the module, the service it calls,
  // the library whose writer the service uses, and finally the sources. Another order would leave
  // one of them holding something already closed.
  test::run(player.stopPlayback());
  module.reset();
  service.dispose();
  library->close();
  test::run(sources->dispose());
}
