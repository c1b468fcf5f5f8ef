// The assistant adapter of a player page over a scripted engine and a real library.
#include "features/player/adapters/player_assistant.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QRegularExpression>

#include "capabilities/display/screen_awake_coordinator.h"
#include "data/library/library_service.h"
#include "features/player/page/player_page.h"
#include "tests/support/player/scripted_engine.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace cdl::player {
namespace {

using playback::PlaybackStatus;
using test::run;
using test::waitUntil;

// Runs the command to its end and turns the outcome into one word that a table can compare: the
// refusal's own code, "typeError" for a wrongly typed argument, or "ok". The two handlers cannot
// shadow each other, since PlayerAssistantError is a runtime_error and invalid_argument a
// logic_error. Another exception escapes and fails the test.
QString assistantRefusal(PlayerPage& page, const QString& command, const QVariantMap& arguments) {
  try {
    run(page.assistantControl(command, arguments));
  } catch (const PlayerAssistantError& e) {
    return e.code();
  } catch (const std::invalid_argument&) {
    return QStringLiteral("typeError");
  }
  return QStringLiteral("ok");
}

class PlayerAssistantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library is opened in the fixture's own temporary directory, so no history carries over
    // from one test to the next.
    LibraryService::OpenOptions open;
    open.directory = dir.path();
    open.watchExternalChanges = false;
    library = run(LibraryService::open(open));
    scripted = std::make_unique<test::ScriptedBackend>();
    PlayerPage::Options options;
    // The page takes the backend over, while the fixture keeps the scripted object, whose engine
    // and log the tests go on using.
    options.backend = std::move(scripted->backend);
    options.sources = &sources;
    options.library = library.get();
    // The controller gets the fixture's coordinator, whose callback does nothing, and sinks that
    // drop analytics and error reports.
    options.tuneController = [this](PlayerController::Options& controller) {
      controller.screenAwake = &awake;
      controller.analytics = [](const QString&, const OrderedJson&) {};
      controller.reportError = [](std::exception_ptr, QString) {};
    };
    page = std::make_unique<PlayerPage>(std::move(options));
    page->resize(800, 450);
  }
  // The page goes first because it was given raw pointers to the library, the sources and the
  // coordinator. Pending events are run and an empty write is waited for before the library
  // closes.
  void TearDown() override {
    page.reset();
    QApplication::processEvents();
    run(library->write([](LibraryWriteScope&) {}));
    library->close();
  }
  // Plays an item of a source and waits for its history session.
  QString play(const QString& item) {
    SourceSelection chosen;
    chosen.ref = ResourceRef{QStringLiteral("nas"), item};
    // Items are written with a leading slash so that they can be appended to the URL. The name
    // drops it: "/a.mkv" is called "a.mkv".
    chosen.name = item.mid(1);
    chosen.stream = PlayableStream::create(QUrl(QStringLiteral("http://127.0.0.1:9") + item));
    run(page->playSelection(chosen));
    scripted->engine->emitState(PlaybackStatus::playing, 65s, 300s);
    // Tracking reaches the library asynchronously, so the snapshot is checked until the session id
    // shows. A timeout is reported, but the test goes on with an empty id.
    EXPECT_TRUE(waitUntil([&] { return !page->assistantSnapshot()["session_id"].isNull(); }));
    return page->assistantSnapshot()["session_id"].toString();
  }
  QStringList& log() { return scripted->log; }

  // Declared before the library, and so destroyed after it: members go in reverse order.
  QTemporaryDir dir = test::makeTempDir();
  std::unique_ptr<LibraryService> library;
  SourceManager sources;
  ScreenAwakeCoordinator awake{[](bool) -> QCoro::Task<void> { co_return; }};
  std::unique_ptr<test::ScriptedBackend> scripted;
  std::unique_ptr<PlayerPage> page;
};

TEST_F(PlayerAssistantTest, TheSnapshotShowsTheSessionThatPlays) {
  QVariantMap idle = page->assistantSnapshot();
  EXPECT_TRUE(idle["session_id"].isNull());
  EXPECT_EQ(idle["status"], "idle");
  const QString session = play("/a.mkv");
  const QVariantMap snapshot = page->assistantSnapshot();
  // A QVariantMap lists its keys sorted, hence the alphabetical order here.
  EXPECT_EQ(snapshot.keys(), (QStringList{"can_seek", "duration_ms", "position_ms", "resource_id",
                                          "session_id", "speed", "status", "subtitle", "volume"}));
  EXPECT_EQ(snapshot["status"], "playing");
  EXPECT_EQ(snapshot["position_ms"].toLongLong(), 65000);
  EXPECT_EQ(snapshot["duration_ms"].toLongLong(), 300000);
  EXPECT_EQ(snapshot["can_seek"], true);
  EXPECT_FALSE(snapshot["resource_id"].isNull());
  // No subtitle command has been given yet; after one with "off" the kind reads "off".
  EXPECT_EQ(snapshot["subtitle"].toMap()["kind"], "default");
  // While a stop runs, the session is hidden and every request is stale.
  page->controller().setClosing(true);
  EXPECT_TRUE(page->assistantSnapshot()["session_id"].isNull());
  // The id is the one that was just valid, so the refusal comes from the closing state alone.
  EXPECT_EQ(assistantRefusal(*page, "pause", {{"session_id", session}}), "staleSession");
  page->controller().setClosing(false);
}

TEST_F(PlayerAssistantTest, CommandsAnswerForTheCurrentSessionOnly) {
  const QString session = play("/a.mkv");
  struct Case {
    QString command;
    QVariantMap arguments;
    QString answer;
    QString logged;  // what reached the engine, if anything
  };
  // The cases share one session and run in order, so state carries over: the speed must still be 2
  // after 2.5 and "fast" were refused. A seek to 300000 is the duration itself and passes, one
  // millisecond more does not. The volume 1 << 32 would become 0 if cut to 32 bits, so "volume
  // 100" proves that the full value was compared.
  const std::vector<Case> cases = {
      {"pause", {{"session_id", "another"}}, "staleSession", ""},
      {"pause", {}, "staleSession", ""},
      {"rewind", {{"session_id", session}}, "unsupportedCommand", ""},
      {"pause", {{"session_id", session}}, "ok", "pause"},
      {"resume", {{"session_id", session}}, "ok", "play"},
      {"seek", {{"session_id", session}, {"position_ms", 300000}}, "ok", "seek 300000"},
      {"seek", {{"session_id", session}, {"position_ms", 300001}}, "invalidPosition", ""},
      {"seek", {{"session_id", session}, {"position_ms", -1}}, "invalidPosition", ""},
      {"seek", {{"session_id", session}, {"position_ms", 12.5}}, "typeError", ""},
      {"seek", {{"session_id", session}, {"position_ms", qlonglong(10000)}}, "ok", "seek 10000"},
      {"set_speed", {{"session_id", session}, {"speed", 2}}, "ok", "speed 2"},
      {"set_speed", {{"session_id", session}, {"speed", 2.5}}, "unsupportedSpeed", ""},
      {"set_speed", {{"session_id", session}, {"speed", "fast"}}, "typeError", ""},
      {"set_volume", {{"session_id", session}, {"volume", 40}}, "ok", "volume 40"},
      // Held to the engine's range, never cut to an int first.
      {"set_volume", {{"session_id", session}, {"volume", 250}}, "ok", "volume 100"},
      {"set_volume", {{"session_id", session}, {"volume", -5}}, "ok", "volume 0"},
      {"set_volume", {{"session_id", session}, {"volume", qlonglong(1) << 32}}, "ok", "volume 100"},
      {"set_volume", {{"session_id", session}, {"volume", "loud"}}, "typeError", ""},
      {"set_subtitle", {{"session_id", session}}, "noSavedSubtitle", ""},
      {"set_subtitle", {{"session_id", session}, {"off", true}}, "ok", "subtitle off"},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so that an entry found below was caused by this command.
    log().clear();
    EXPECT_EQ(assistantRefusal(*page, c.command, c.arguments), c.answer)
        << c.command.toStdString() << " "
        << c.arguments.value("position_ms").toString().toStdString();
    if (!c.logged.isEmpty()) {
      // The list is searched for the whole string, so "volume 10" would not pass for "volume 100".
      EXPECT_TRUE(log().contains(c.logged))
          << c.command.toStdString() << ": " << log().join(", ").toStdString();
    } else {
      // The pattern is anchored to the start of an entry and leaves out subtitle entries, so the
      // log need not be empty, just free of these playback commands.
      EXPECT_TRUE(log().filter(QRegularExpression("^(pause|play|seek|speed|volume)")).isEmpty())
          << c.command.toStdString() << ": " << log().join(", ").toStdString();
    }
  }
  EXPECT_EQ(page->controller().tools().state().speed, 2.0);
  EXPECT_EQ(page->assistantSnapshot()["subtitle"].toMap()["kind"], "off");

  // Seeks are refused while the engine cannot seek.
  scripted->engine->emitState(PlaybackStatus::playing, 65s, 300s, false);
  // Position 0 would be in range, so this refusal can only come from the engine's inability to
  // seek.
  EXPECT_EQ(assistantRefusal(*page, "seek", {{"session_id", session}, {"position_ms", 0}}),
            "invalidPosition");
}

TEST_F(PlayerAssistantTest, ACommandWhoseSessionChangedMeanwhileIsStaleAfterItsEffect) {
  const QString first = play("/a.mkv");
  // The stop of the page: answered true, the session ends.
  QVariantMap after = run(page->assistantControl("stop", {{"session_id", first}}));
  // The answer is the snapshot taken after the stop, which no longer has a session.
  EXPECT_TRUE(after["session_id"].isNull());
  EXPECT_TRUE(log().contains("stop"));
  EXPECT_EQ(assistantRefusal(*page, "pause", {{"session_id", first}}), "staleSession");
  const QString second = play("/b.mkv");
  EXPECT_NE(first, second);
  // The old id stays refused while another session plays, so a late command cannot act on the next
  // item.
  EXPECT_EQ(assistantRefusal(*page, "pause", {{"session_id", first}}), "staleSession");
}

}  // namespace
}  // namespace cdl::player
