/*
 * Drives a PlayerController with a scripted engine and checks what it stores, sends, seeks and
 * shows. The fixture opens a library in a temporary directory and gives the controller a settable
 * clock and a recording space; tests then feed engine snapshots through at(). Results come back
 * from the progress_log table, the space's samples, the engine's command log and the controller's
 * own state. Progress is stored later than the snapshot that caused it, so drainWriter() must run
 * before the table is read. Reopening an item within a test takes setClosing(true), stopMedia(),
 * endMedia() and setClosing(false), in that order.
 */
#include "features/player/controller/player_controller.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "tests/support/log_capture.h"
#include "tests/support/player/scripted_engine.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

using namespace cdl;
using namespace cdl::player;
using namespace std::chrono_literals;
using playback::PlaybackStatus;
using test::run;
using test::waitUntil;

namespace {

// The space of a signed-in device, recording what the player sends.
struct RecordingSpace : SpaceModel {
  // Holds the three arguments of sample() that tests compare. The defaulted operator== covers each
  // of them, so whole vectors can be matched at once.
  struct Sample {
    qint64 positionMs;
    std::optional<QString> event;
    bool completed;
    bool operator==(const Sample&) const = default;
  };
  std::vector<Sample> samples;
  // What subtitleRule() answers, whichever item is asked about; nullopt means no rule. Set it
  // before play(), because subtitles are restored after opening.
  std::optional<OrderedJson> rule;
  std::vector<OrderedJson> savedRules;
  // A count rather than a flag, so a session ended twice would show as 2.
  int ended = 0;

  bool enabled() const override { return true; }
  // The space offers nothing at the start, so the positions resumed in these tests come from the
  // library alone.
  const std::optional<Json> begin(const QString&, const QString&) override { return std::nullopt; }
  void sample(const QString&, const QString&, qint64 positionMs, qint64,
              std::optional<QString> event, bool completed) override {
    samples.push_back({positionMs, event, completed});
  }
  void end(const QString&, const QString&) override { ++ended; }
  const std::optional<OrderedJson> subtitleRule(const QString&) override { return rule; }
  // The parameters are taken by value so that they live in the coroutine frame. The body never
  // suspends, so the rule is recorded before the task completes.
  QCoro::Task<void> saveSubtitleRule(QString, OrderedJson value, bool) override {
    savedRules.push_back(value);
    co_return;
  }
};

class PlayerControllerTest : public ::testing::Test {
 protected:
  // The order matters: the trigger needs the opened library, and the controller takes raw pointers
  // to both the library and the backend, so it is built last.
  void SetUp() override {
    LibraryService::OpenOptions options;
    options.directory = dir.path();
    options.watchExternalChanges = false;
    library = run(LibraryService::open(options));
    // Every stored progress position, in the writer's order.
    run(library->write([](LibraryWriteScope& scope) {
      // An AFTER UPDATE trigger fires even when the new value equals the old one, so repeated
      // writes of one position appear as repeated rows. A plain INSERT of a progress row is not
      // logged.
      scope.database().exec(
          "CREATE TABLE progress_log(position INTEGER);"
          "CREATE TRIGGER progress_logged AFTER UPDATE OF position ON account_progress "
          "BEGIN INSERT INTO progress_log VALUES (new.position); END;");
    }));
    controller = makeController();
  }
  void TearDown() override {
    // The controller goes first because it holds raw pointers to the backend, the library and the
    // awake coordinator.
    controller.reset();
    scripted.backend->dispose();
    // The controller's last progress saves run detached: let them end before the library goes.
    drainWriter();
    library->close();
  }

  // The lambdas capture the fixture and read its fields when called, so a test can change nowMs,
  // systemLanguages or downloads after the controller exists and the next call sees the new value.
  std::unique_ptr<PlayerController> makeController() {
    PlayerController::Options options;
    options.backend = scripted.backend.get();
    options.library = library.get();
    // Shared with the fixture, which keeps its own pointer to inspect the samples even after a
    // stop.
    options.space = space;
    options.screenAwake = &awake;
    options.nowMs = [this] { return nowMs; };
    // Separate from nowMs: this date and time ends up in snapshot file names, while nowMs paces
    // the progress writes. Moving one leaves the other where it was.
    options.clock = [this] { return clock; };
    options.analytics = [](const QString&, const OrderedJson&) {};
    options.reportError = [this](std::exception_ptr, QString) { ++reports; };
    options.onHistoryFailed = [this] { ++historyFailures; };
    options.systemLanguages = [this] { return systemLanguages; };
    options.downloadsDir = [this] { return downloads; };
    options.documentsDir = [this] { return dir.path() + QStringLiteral("/Documents"); };
    return std::make_unique<PlayerController>(std::move(options));
  }

  // Rows are only ever inserted, so rowid order is the order of the writes. The read does not go
  // through the writer's queue, so call drainWriter() first or recent positions may be absent.
  QList<qint64> progressLog() {
    QList<qint64> out;
    auto statement =
        library->repository().library().prepare("SELECT position FROM progress_log ORDER BY rowid");
    while (statement.step()) out << statement.int64At(0);
    return out;
  }

  // Waits for the writer to store what was sent so far.
  void drainWriter() {
    // An empty job queued behind the earlier ones: once it has finished, so have they. This relies
    // on the writer running its jobs in order.
    run(library->write([](LibraryWriteScope&) {}));
  }

  // The source id is fixed, so the item path alone identifies the resource. Opening the same path
  // twice therefore meets the progress stored the first time. Without a given stream, a plain one
  // is made that has no retry and no release callback.
  SourceSelection selection(const QString& item, std::shared_ptr<PlayableStream> stream = {}) {
    SourceSelection chosen;
    chosen.ref = ResourceRef{QStringLiteral("smb-1"), item};
    chosen.name = QFileInfo(item).fileName();
    chosen.stream =
        stream
            ? stream
            : PlayableStream::create(QUrl(QStringLiteral("http://127.0.0.1:9/t/") + chosen.name));
    return chosen;
  }

  // Opens a source item and waits until its history session is ready.
  void play(const QString& item, std::shared_ptr<PlayableStream> stream = {}) {
    // The session id can arrive after openSelection() returns, and a snapshot sent before it would
    // have no session to write to. The ASSERT leaves only this helper on failure; the calling test
    // carries on.
    auto chosen = selection(item, stream);
    controller->beginMedia(chosen.name);
    run(controller->openSelection(chosen));
    ASSERT_TRUE(waitUntil([&] { return controller->history().session().sessionId.has_value(); }));
  }

  // The clock moves before the snapshot goes out, because the controller reads the time while
  // handling it. Time and position are independent: at(12, playing, 100s) means 12000 ms on the
  // clock and 100 s into the media.
  void at(qint64 seconds, PlaybackStatus status, std::chrono::seconds position) {
    nowMs = seconds * 1000;
    scripted.engine->emitState(status, position);
  }

  // Declared first because downloads is built from its path, and so that it is destroyed after the
  // members that use it.
  QTemporaryDir dir = test::makeTempDir();
  std::unique_ptr<LibraryService> library;
  test::ScriptedBackend scripted;
  std::shared_ptr<RecordingSpace> space = std::make_shared<RecordingSpace>();
  QList<bool> awakeCalls;
  // Records the values the coordinator really applies, not each vote, so an unchanged outcome adds
  // no entry.
  ScreenAwakeCoordinator awake{[this](bool enabled) -> QCoro::Task<void> {
    awakeCalls << enabled;
    co_return;
  }};
  qint64 nowMs = 0;
  QDateTime clock = QDateTime(QDate(2026, 12, 14), QTime(0, 31, 15));
  QStringList systemLanguages{QStringLiteral("en")};
  QString downloads = dir.path() + QStringLiteral("/Downloads");
  int reports = 0;
  int historyFailures = 0;
  // Declared last, so it would be destroyed before the members it points to even without the reset
  // in TearDown.
  std::unique_ptr<PlayerController> controller;
};

using Sample = RecordingSpace::Sample;

}  // namespace

TEST_F(PlayerControllerTest, ProgressAndSpaceSamplesFollowTheirPace) {
  play(QStringLiteral("/films/a.mkv"));
  at(0, PlaybackStatus::playing, 0s);
  // Less than 5 s after the write at 0, so none of these four positions is stored.
  for (int t = 1; t <= 4; ++t) at(t, PlaybackStatus::playing, std::chrono::seconds(t));
  at(5, PlaybackStatus::playing, 5s);  // 5 s after the last write
  at(6, PlaybackStatus::paused, 6s);   // at once on pause
  at(7, PlaybackStatus::paused, 6s);   // every paused snapshot writes
  // From 6 s to 100 s is a seek, so the space gets the position that was left, 6000. The clock is
  // also 5 s past the last write, so the library stores 100000.
  at(12, PlaybackStatus::playing, 100s);
  at(17, PlaybackStatus::playing, 121s);  // 21 s on: a seek
  at(22, PlaybackStatus::playing, 141s);  // 20 whole seconds: not one
  drainWriter();
  EXPECT_EQ(progressLog(), (QList<qint64>{0, 5000, 6000, 6000, 100000, 121000, 141000}));
  // "seek_before" carries the old position: the jump from 100 to 121 s sends 100000. The second
  // paused snapshot stores progress again but sends no second "pause".
  const std::vector<Sample> expected{{0, std::nullopt, false},
                                     {6000, QStringLiteral("pause"), false},
                                     {6000, QStringLiteral("seek_before"), false},
                                     {100000, QStringLiteral("seek_before"), false},
                                     {141000, std::nullopt, false}};
  EXPECT_EQ(space->samples, expected);
  EXPECT_EQ(historyFailures, 0);
}

TEST_F(PlayerControllerTest, AUserStopSendsTheExitSample) {
  play(QStringLiteral("/films/a.mkv"));
  at(0, PlaybackStatus::playing, 0s);
  // Only 3 s after the first write, so this snapshot stores nothing by itself; the 3000 checked at
  // the end comes from the stop.
  at(3, PlaybackStatus::playing, 3s);
  controller->setClosing(true);
  run(controller->stopMedia());
  // Must be an ASSERT: calling back() on an empty vector is undefined.
  ASSERT_FALSE(space->samples.empty());
  EXPECT_EQ(space->samples.back(), (Sample{3000, QStringLiteral("exit"), false}));
  EXPECT_EQ(space->ended, 1);
  drainWriter();
  EXPECT_EQ(progressLog().last(), 3000);
}

TEST_F(PlayerControllerTest, ResumesOnceFromTheStoredPosition) {
  struct Case {
    const char* name;
    std::chrono::seconds position;
    bool completed;
    // The seek expected on reopening; nullopt means playback must start without one.
    std::optional<int> seekSeconds;
  };
  // Only an unfinished item with a position above zero resumes. The second case has the same 40 s
  // as the first but was played to its end, so it starts over.
  const Case cases[] = {{"/films/resume.mkv", 40s, false, 40},
                        {"/films/done.mkv", 40s, true, std::nullopt},
                        {"/films/zero.mkv", 0s, false, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(QString::fromUtf8(c.name));
    at(0, c.completed ? PlaybackStatus::ended : PlaybackStatus::playing, c.position);
    controller->setClosing(true);
    run(controller->stopMedia());
    controller->endMedia();
    controller->setClosing(false);
    drainWriter();
    // The number of rows before reopening is also the index of the first row written afterwards.
    const qsizetype written = progressLog().size();

    scripted.log.clear();
    play(QString::fromUtf8(c.name));
    // The reopened engine reports its start. If that 0 were stored, it would be the first new row
    // instead of 40000.
    at(100, PlaybackStatus::playing, 0s);
    if (c.seekSeconds) {
      ASSERT_TRUE(waitUntil([&] { return scripted.log.contains("seek 40000"); }));
      EXPECT_EQ(scripted.log.filter("seek").size(), 1);
      drainWriter();
      // The first write after the reopen is the position the seek reached.
      ASSERT_GT(progressLog().size(), written);
      EXPECT_EQ(progressLog()[written], 40000);
    } else {
      EXPECT_TRUE(scripted.log.filter("seek").isEmpty());
    }
    // Closes the item so that the next case opens from a clean state.
    controller->setClosing(true);
    run(controller->stopMedia());
    controller->endMedia();
    controller->setClosing(false);
  }
}

TEST_F(PlayerControllerTest, TheResumeSeekWritesNothingUntilTheEngineGetsThere) {
  play(QStringLiteral("/films/late.mkv"));
  // A paused snapshot is stored at once, which leaves 40 s as the resume point.
  at(0, PlaybackStatus::paused, 40s);
  controller->setClosing(true);
  run(controller->stopMedia());
  controller->endMedia();
  controller->setClosing(false);
  drainWriter();
  const qsizetype written = progressLog().size();

  // An engine whose seek lands a few snapshots after the command returned.
  scripted.engine->seekMoves = false;
  // Drops the commands of the first opening, so the wait below can only match the new seek.
  scripted.log.clear();
  play(QStringLiteral("/films/late.mkv"));
  at(100, PlaybackStatus::playing, 0s);
  ASSERT_TRUE(waitUntil([&] { return scripted.log.contains("seek 40000"); }));
  at(101, PlaybackStatus::playing, 0s);
  drainWriter();
  EXPECT_EQ(progressLog().size(), written);  // the start never overwrites the resume point
  // The engine reports the target, which ends the hold: exactly one new row, 40000, follows.
  at(102, PlaybackStatus::playing, 40s);
  drainWriter();
  EXPECT_EQ(progressLog().mid(written), QList<qint64>{40000});
}

TEST_F(PlayerControllerTest, ARetryingStreamIsReopenedOnceWithItsSpeed) {
  // Both release callbacks capture this counter by reference, so the streams have to be released
  // before the test returns.
  int released = 0;
  // The empty second argument is the retry callback. Without one, the replacement cannot be
  // reopened again.
  auto replacement = PlayableStream::create(QUrl(QStringLiteral("http://127.0.0.1:9/t2/b.mkv")), {},
                                            [&]() -> QCoro::Task<void> {
                                              ++released;
                                              co_return;
                                            });
  auto first = PlayableStream::create(
      QUrl(QStringLiteral("http://127.0.0.1:9/t1/b.mkv")),
      [replacement]() -> QCoro::Task<std::shared_ptr<PlayableStream>> { co_return replacement; },
      [&]() -> QCoro::Task<void> {
        ++released;
        co_return;
      });
  // One queued failure: the first open throws and the second succeeds. It goes through a hook
  // because the engine does not exist yet.
  scripted.prepare = [](test::ScriptedEngine& engine) {
    engine.openFailures.push_back(std::make_exception_ptr(std::runtime_error("broken pipe")));
  };
  run(controller->tools().setSpeed(1.5));  // no engine yet: refused, speed stays
  // Sets the speed as if the engine had reported it, which gives the recovery a value to carry
  // over.
  controller->tools().speedChanged(1.5);
  auto chosen = selection(QStringLiteral("/films/b.mkv"), first);
  controller->beginMedia(chosen.name);
  run(controller->openSelection(chosen));
  // The recovery applies the speed to the replacement, and the open step once more.
  EXPECT_EQ(scripted.log,
            (QStringList{"open http://127.0.0.1:9/t1/b.mkv", "stop",
                         "open http://127.0.0.1:9/t2/b.mkv", "speed 1.5", "speed 1.5"}));
  EXPECT_FALSE(controller->state().error);
  EXPECT_EQ(controller->stream(), replacement);
  EXPECT_EQ(released, 1);  // the broken stream, by its retry

  // The replacement has no retry of its own: a late error starts nothing.
  scripted.log.clear();
  scripted.engine->emitState(PlaybackStatus::error, 1s);
  EXPECT_FALSE(controller->recoveryPending());
  // Releases the replacement, which brings the count from 1 to 2.
  run(controller->releaseStream());
  EXPECT_EQ(released, 2);
  EXPECT_TRUE(scripted.log.filter("open").isEmpty());
}

TEST_F(PlayerControllerTest, RefusedInputsGiveTheirErrorWithoutACrashReport) {
  struct Case {
    std::exception_ptr failure;
    PlayerError error;
    // The expected number of reportError calls: 0 for inputs the player knows it cannot play, 1
    // for an unexpected failure.
    int reports;
  };
  const Case cases[] = {
      {std::make_exception_ptr(
           playback::MediaInputUnsupported(playback::MediaInputProblem::protectedAudio)),
       PlayerError::protectedAudio, 0},
      {std::make_exception_ptr(
           playback::MediaInputUnsupported(playback::MediaInputProblem::audioDiscRequired)),
       PlayerError::audioDiscRequired, 0},
      {std::make_exception_ptr(std::runtime_error(
           "http://user:pw@127.0.0.1:9/0123456789abcdef0123456789abcdef/x.mkv?k=1 failed")),
       PlayerError::playbackCommand, 1}};
  test::startLogCapture({QStringLiteral("Playback command failed: ")});
  for (const auto& c : cases) {
    reports = 0;
    auto chosen = selection(QStringLiteral("/music/a.m4a"));
    controller->beginMedia(chosen.name);
    // The co_return is unreachable but makes the lambda a coroutine, so the exception surfaces
    // when the task is awaited and not at the call. The exception pointer is passed by value to
    // stay alive in the frame.
    auto failing = [](std::exception_ptr failure) -> QCoro::Task<void> {
      std::rethrow_exception(failure);
      co_return;
    };
    // The command absorbs the exception: run() returns normally and the failure shows only in the
    // state, the report count and the log.
    run(controller->command(failing(c.failure)));
    EXPECT_EQ(controller->state().error, c.error);
    EXPECT_EQ(reports, c.reports);
  }
  test::stopLogCapture();
  // The printed failure keeps the address but not its password, token or query.
  const QStringList lines = test::takeLogLines();
  // One line for three failures: the two refused inputs print nothing with this prefix.
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].contains("http://127.0.0.1:9/<token>/x.mkv failed"))
      << lines[0].toStdString();
  EXPECT_FALSE(lines[0].contains("pw") || lines[0].contains("0123456789abcdef") ||
               lines[0].contains("k=1"));
}

TEST_F(PlayerControllerTest, ASavedSubtitleAddressOfAnotherSchemeIsNoChoice) {
  // Matches the track marked "chi", number 2, which is why "embedded:2" is expected after
  // reopening.
  systemLanguages = {QStringLiteral("zh")};
  scripted.prepare = [](test::ScriptedEngine& engine) {
    engine.subtitleTracks = {{1, "English", QStringLiteral("eng"), false, false},
                             {2, "Chinese", QStringLiteral("chi"), false, false}};
  };
  play(QStringLiteral("/films/h.mkv"));
  controller->history().saveSubtitleChoice(
      ExternalChoice{QUrl(QStringLiteral("http://127.0.0.1:9/subs/h.srt"))});
  drainWriter();
  // Shows that the choice really was stored, so its absence later means it was rejected on
  // restore, not lost.
  ASSERT_TRUE(controller->history().loadSubtitleChoice().has_value());
  controller->setClosing(true);
  run(controller->stopMedia());
  controller->endMedia();
  controller->setClosing(false);

  scripted.log.clear();
  play(QStringLiteral("/films/h.mkv"));
  at(0, PlaybackStatus::playing, 0s);
  // Restored as if nothing were saved: the system language, and no address fetched.
  ASSERT_TRUE(waitUntil([&] {
    return controller->subtitles().state().selection ==
           SubtitleSelection{SubtitleChosen{QStringLiteral("embedded:2")}};
  }));
  EXPECT_TRUE(scripted.log.filter("add").isEmpty()) << scripted.log.join(", ").toStdString();
}

TEST_F(PlayerControllerTest, AnItemWithoutItsOwnResourceRowIsAHistoryFailure) {
  // A file of the media "show-1" gets a resource; the folder entry of the same media has none.
  SourceEntry file;
  file.ref = ResourceRef{QStringLiteral("jelly"), QStringLiteral("ep-1")};
  file.name = QStringLiteral("Episode 1");
  file.media =
      SourceMediaInfo{QStringLiteral("show-1"), QStringLiteral("Show"), QStringLiteral("series")};
  // Registers only "ep-1". The folder below shares its media info but has "show-1" as its own id,
  // so a lookup by media would find the wrong resource.
  run(library->registerAsync(file));
  SourceEntry folder = file;
  folder.ref.id = QStringLiteral("show-1");
  folder.isFolder = true;

  SourceSelection chosen;
  chosen.entry = folder;
  chosen.ref = folder.ref;
  chosen.name = QStringLiteral("Show");
  chosen.stream = PlayableStream::create(QUrl(QStringLiteral("http://127.0.0.1:9/t/show")));
  // The steps are spelled out because play() builds a selection without an entry, and this case
  // depends on the folder entry.
  controller->beginMedia(chosen.name);
  run(controller->openSelection(chosen));
  ASSERT_TRUE(waitUntil([&] { return historyFailures == 1; }));
  EXPECT_FALSE(controller->history().session().resourceId);
  at(0, PlaybackStatus::playing, 30s);
  // After the drain an empty log means that nothing was written, not that a write is still on its
  // way.
  drainWriter();
  EXPECT_TRUE(progressLog().isEmpty());
}

TEST_F(PlayerControllerTest, SeekingToTheEndOfAnEndedMediaStaysThere) {
  play(QStringLiteral("/films/c.mkv"));
  at(0, PlaybackStatus::ended, 300s);
  scripted.log.clear();
  // 400 s lies beyond the 300 s where the media ended, so neither a seek nor a restart is sent.
  run(controller->tools().seekAbsolute(400s));
  EXPECT_TRUE(scripted.log.isEmpty()) << scripted.log.join(", ").toStdString();
  EXPECT_FALSE(controller->history().pendingResume());

  // Earlier than the end, the media restarts and the history resumes there.
  run(controller->tools().seekAbsolute(30s));
  EXPECT_EQ(scripted.log, QStringList{"play"});
  EXPECT_EQ(controller->history().pendingResume(), 30s);
}

TEST_F(PlayerControllerTest, APausedSeekShowsItsTargetUntilTheEngineArrives) {
  play(QStringLiteral("/films/d.mkv"));
  scripted.engine->seekMoves = false;  // the engine still reports where it was
  at(0, PlaybackStatus::paused, 10s);
  auto& tools = controller->tools();
  const auto seeking = [&]() -> QCoro::Task<void> { co_await tools.seekAbsolute(60s); };
  run(seeking());
  // Snapshots at 1, 8, 15, 22 and 29 s still report 10 s. The shown position stays at 60 s
  // throughout, so the target does not expire within that time.
  for (int t = 1; t <= 30; t += 7) {
    at(t, PlaybackStatus::paused, 10s);
    EXPECT_EQ(tools.position(), 60s) << t;
  }
  // Reaching the target clears the pending seek; from here the shown 60 s is the engine's own
  // position.
  at(40, PlaybackStatus::paused, 60s);
  EXPECT_FALSE(tools.pendingSeek());
  EXPECT_EQ(tools.position(), 60s);
}

TEST_F(PlayerControllerTest, TwoSnapshotsInOneSecondKeepBoth) {
  play(QStringLiteral("/films/Movie.2024.mkv"));
  QString first;
  try {
    first = run(controller->tools().saveSnapshot(false, "Movie.2024.mkv"));
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  // The clock has not moved, so the plain name is taken and "-2" is added. Only the last extension
  // is dropped from the title: "Movie.2024.mkv" gives "Movie.2024".
  const QString second = run(controller->tools().saveSnapshot(false, "Movie.2024.mkv"));
  EXPECT_EQ(first, downloads + "/Movie.2024-2026-12-14T00-31-15.png");
  EXPECT_EQ(second, downloads + "/Movie.2024-2026-12-14T00-31-15-2.png");
  EXPECT_TRUE(QFileInfo::exists(first));
  EXPECT_TRUE(QFileInfo::exists(second));
  downloads.clear();  // no downloads folder: documents
  // Characters unfit for a file name become underscores, so "A:B?.avi" gives "A_B_". No number is
  // added because the name is new in this folder.
  const QString third = run(controller->tools().saveSnapshot(false, "A:B?.avi"));
  EXPECT_EQ(third, dir.path() + "/Documents/A_B_-2026-12-14T00-31-15.png");
}

TEST_F(PlayerControllerTest, ARuleWithAnUnusableLanguageIsNoRule) {
  // The language is a number where text is needed. The whole rule is then ignored, although
  // "enabled" is true, and the system language decides.
  space->rule = OrderedJson{{"enabled", true}, {"language", 5}};
  systemLanguages = {QStringLiteral("zh")};
  scripted.prepare = [](test::ScriptedEngine& engine) {
    engine.subtitleTracks = {{1, "English", QStringLiteral("eng"), false, false},
                             {2, "Chinese", QStringLiteral("chi"), false, false}};
  };
  play(QStringLiteral("/films/e.mkv"));
  at(0, PlaybackStatus::playing, 0s);
  ASSERT_TRUE(waitUntil([&] {
    return controller->subtitles().state().selection ==
           SubtitleSelection{SubtitleChosen{QStringLiteral("embedded:2")}};
  }));
  // What restore chose is not saved back.
  EXPECT_TRUE(space->savedRules.empty());
}

TEST_F(PlayerControllerTest, TheDisplayStaysAwakeWhileEitherPlayerPlays) {
  // Two controllers with their own engines share one coordinator, so the display may sleep only
  // when neither of them votes to keep it awake.
  test::ScriptedBackend secondBackend;
  PlayerController::Options options;
  options.backend = secondBackend.backend.get();
  options.library = library.get();
  options.screenAwake = &awake;
  options.analytics = [](const QString&, const OrderedJson&) {};
  auto second = std::make_unique<PlayerController>(std::move(options));
  // Waits until the coordinator has applied the pending votes; checking awakeCalls earlier could
  // miss a change.
  auto settle = [&] { run(awaitFuture(awake.idle())); };

  play(QStringLiteral("/films/f.mkv"));
  at(0, PlaybackStatus::playing, 0s);
  second->beginMedia(QStringLiteral("g.mkv"));
  run(second->openSelection(selection(QStringLiteral("/films/g.mkv"))));
  // Sent to the second engine directly, since at() and play() drive only the fixture's player. The
  // display is already awake, so this vote adds no call.
  secondBackend.engine->emitState(PlaybackStatus::playing, 0s);
  settle();
  // The first report (not playing yet) is applied too: nothing was known before it.
  EXPECT_EQ(awakeCalls, (QList<bool>{false, true}));
  // The first player drops its vote, but the second is still playing, so nothing changes.
  at(1, PlaybackStatus::paused, 1s);
  settle();
  EXPECT_EQ(awakeCalls, (QList<bool>{false, true}));
  second->setBackground(true);  // the window hides: its vote goes at once
  settle();
  EXPECT_EQ(awakeCalls, (QList<bool>{false, true, false}));
  // Music alone keeps the system awake as well: no picture size is needed.
  scripted.engine->audioOnly = true;
  at(2, PlaybackStatus::playing, 2s);
  settle();
  EXPECT_EQ(awakeCalls, (QList<bool>{false, true, false, true}));
  at(3, PlaybackStatus::ended, 3s);
  settle();
  EXPECT_EQ(awakeCalls, (QList<bool>{false, true, false, true, false}));
  // Same order as in TearDown: the controller goes before the backend it points to.
  second.reset();
  secondBackend.backend->dispose();
}
