/*
 * Drives PlayerWindows and the analytics bridge against a window facility kept in memory, so that
 * windows appear, answer, close or fail exactly when a test says so. Opening a selection adds a
 * window to the fake's list; a test later takes it off that list and emits a signal, and a counter
 * on the stream shows whether it was released. Snapshot and control requests are recorded in the
 * fake and answered by a script the test supplies, while the pauses between attempts are recorded
 * instead of waited for. The analytics test installs the fake as the process's facility, so it has
 * to put the shared state back before it ends.
 */
#include "app/player_window/player_windows.h"

#include <gtest/gtest.h>

#include <QCoroTimer>

#include "app/player_window/host_stream_path.h"
#include "data/analytics/analytics_service.h"
#include "tests/support/settings_fixture.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

using namespace std::chrono_literals;

// A facility whose windows and answers the test scripts.
class ScriptedWindows : public platform::MultiWindow {
 public:
  // One recorded request. The timeout stays empty when the sender set none, which is how the tests
  // tell a snapshot request (2 s) from a control request (no limit).
  struct Call {
    qint64 window;
    QString method;
    QVariant arguments;
    std::optional<std::chrono::milliseconds> timeout;
  };
  // Answers the n-th call (0-based) of a method: a value, or throws.
  std::function<QVariant(const Call&, int)> answer;
  // Requests to all windows and of all methods, in order of arrival. The number handed to the
  // answer script is the position in this list.
  std::vector<Call> calls;
  std::vector<QString> created;
  std::vector<qint64> closeRequests;
  // The main window, id 0, is listed from the start, as currentWindowId answers 0.
  QList<platform::WindowInfo> windows{platform::WindowInfo{0, {}}};
  bool failCreate = false;
  // Player windows count up from 1, so tests can name the first opened window 1 and the second 2.
  // All PlayerWindows on the same facility share this count.
  qint64 nextId = 1;
  platform::WindowMethodHandler handler;
  // Runs after the reply is made and before it is given (a window opened meanwhile).
  std::function<void()> beforeReply;

  // A scripted failure throws before anything is recorded, so it uses up no id and leaves no entry
  // in the created or listed windows.
  QCoro::Task<qint64> createWindow(QString arguments, bool hidden) override {
    EXPECT_TRUE(hidden);
    if (failCreate) throw platform::PlatformException(QStringLiteral("CREATE_FAILED"), {});
    created.push_back(arguments);
    const qint64 id = nextId++;
    windows.append({id, arguments});
    co_return id;
  }
  QCoro::Task<QList<platform::WindowInfo>> allWindows() override {
    QList<platform::WindowInfo> listed = windows;  // co_return of a member would move it out
    co_return listed;
  }
  QCoro::Task<qint64> currentWindowId() override { co_return 0; }
  QCoro::Task<void> showWindow(qint64) override { co_return; }
  // Only notes the request. The window stays listed until a test removes it, so whoever asked has
  // to wait for it to go.
  QCoro::Task<void> closeWindow(qint64 id) override {
    closeRequests.push_back(id);
    co_return;
  }
  // The request is recorded before the script runs, so the first one gets number 0. An exception
  // from the script reaches the awaiting caller and skips beforeReply.
  QCoro::Task<QVariant> invokeMethod(qint64 window, QString method, QVariant arguments,
                                     std::optional<std::chrono::milliseconds> timeout) override {
    calls.push_back({window, method, arguments, timeout});
    const int n = static_cast<int>(calls.size()) - 1;
    QVariant value = answer ? answer(calls.back(), n) : QVariant();
    if (beforeReply) beforeReply();
    co_return value;
  }
  // Kept so that a test can call the handler itself, in place of a message from a player window.
  void setMethodHandler(platform::WindowMethodHandler h) override { handler = std::move(h); }

  // The window leaves the list before the signal goes out, so a listener that asks for the list at
  // once no longer finds it.
  void closeWindowNow(qint64 id) {
    windows.erase(std::remove_if(windows.begin(), windows.end(),
                                 [id](const platform::WindowInfo& w) { return w.id == id; }),
                  windows.end());
    Q_EMIT windowsChanged();
  }
  // A window whose process ended before it showed, announced as the process facility does.
  void failWindowNow(qint64 id) {
    // Two signals follow one removal: first the failed start, then the ordinary list change. A
    // selection handed back on the first must not have its stream released on the second.
    windows.erase(std::remove_if(windows.begin(), windows.end(),
                                 [id](const platform::WindowInfo& w) { return w.id == id; }),
                  windows.end());
    Q_EMIT windowFailedToStart(id);
    Q_EMIT windowsChanged();
  }
};

// A stream that counts how often it was released. The callback holds the address of this object,
// so the object must stay in place for as long as a release can run.
struct CountedStream {
  int releases = 0;
  std::shared_ptr<PlayableStream> stream;
  explicit CountedStream(const QString& url) {
    stream = PlayableStream::create(QUrl(url), {}, [this]() -> QCoro::Task<void> {
      ++releases;
      co_return;
    });
  }
};

// Each selection names the same source and file and differs only in its stream; a test that needs
// another source overwrites the instance.
SourceSelection windowsTestSelection(std::shared_ptr<PlayableStream> stream) {
  SourceSelection selection;
  selection.ref = ResourceRef{QStringLiteral("smb-1"), QStringLiteral("films/a.mkv")};
  selection.name = QStringLiteral("A film");
  selection.stream = std::move(stream);
  return selection;
}

// Takes a QVariant so that a test can pass a null session: the key is then present with a null
// value, the answer of a window that is up but has no session yet.
QVariantMap sessionSnapshot(const QVariant& session) {
  return {{QStringLiteral("status"), QStringLiteral("playing")},
          {QStringLiteral("session_id"), session}};
}

class PlayerWindowsTest : public ::testing::Test {
 protected:
  // No onStartFailed is set here, so these windows release the stream of a window that failed to
  // start instead of handing it back.
  PlayerWindowsTest() {
    PlayerWindows::Options options;
    options.facility = &facility;
    options.appearance = appearance.controller();
    // Notes the delay and completes at once. With real pauses, the test that runs out of attempts
    // would wait 99 times 100 ms, almost 10 seconds.
    options.pause = [this](std::chrono::milliseconds delay) -> QCoro::Task<void> {
      pauses.push_back(delay);
      co_return;
    };
    windows = std::make_unique<PlayerWindows>(std::move(options));
  }
  // The analytics owner belongs to the process and not to the fixture, so it is cleared after each
  // test to keep it from reaching the next one.
  void TearDown() override { resetAnalyticsOwnerForTesting(); }

  // Reduces a snapshot to its error code. Other exception types pass through, so a test that
  // expects a platform exception runs the snapshot directly.
  QString snapshotFailure(bool wait) {
    try {
      test::run(windows->snapshot(wait));
    } catch (const PlayerWindowError& e) {
      return e.code();
    }
    // The parentheses keep this apart from a real code, which consists of letters only.
    return QStringLiteral("(answered)");
  }

  ScriptedWindows facility;
  std::vector<std::chrono::milliseconds> pauses;
  test::ScopedAppearance appearance;
  // Declared after the facility, the pauses and the appearance it points to, so it is destroyed
  // before them.
  std::unique_ptr<PlayerWindows> windows;
  CountedStream first{QStringLiteral("http://127.0.0.1:9/stream/first?token=secret")};
};

// Waiting is requested here, yet without a window there is nothing to wait for: the idle answer
// comes without a single request.
TEST_F(PlayerWindowsTest, SnapshotWithoutWindowIsIdleAndCallsNothing) {
  const QVariantMap idle = test::run(windows->snapshot(true));
  EXPECT_EQ(idle.value(QStringLiteral("status")).toString(), QStringLiteral("idle"));
  // A missing key would also read as null below, so its presence is checked first.
  ASSERT_TRUE(idle.contains(QStringLiteral("session_id")));
  EXPECT_TRUE(idle.value(QStringLiteral("session_id")).isNull());
  EXPECT_TRUE(facility.calls.empty());
  EXPECT_FALSE(windows->isOpen());
  // A command cannot be answered with an idle state, so unlike the snapshot it fails.
  try {
    test::run(windows->control(QStringLiteral("pause"), {}));
    ADD_FAILURE() << "control without a window answered";
  } catch (const PlayerWindowError& e) {
    EXPECT_EQ(e.code(), QStringLiteral("staleSession"));
  }
}

TEST_F(PlayerWindowsTest, OpenPassesTheSelectionAndOwnsTheStreamOnlyOnSuccess) {
  facility.failCreate = true;
  EXPECT_FALSE(test::run(windows->open(windowsTestSelection(first.stream))));
  EXPECT_FALSE(windows->isOpen());
  EXPECT_EQ(first.releases, 0);  // the caller still owns it

  // The same stream is offered again, which works only because the failed attempt left it
  // unreleased.
  facility.failCreate = false;
  ASSERT_TRUE(test::run(windows->open(windowsTestSelection(first.stream))));
  EXPECT_TRUE(windows->isOpen());
  ASSERT_EQ(facility.created.size(), 1u);
  const Json args = Json::parse(facility.created[0].toStdString());
  std::vector<std::string> keys;
  for (auto it = args.begin(); it != args.end(); ++it) keys.push_back(it.key());
  // The whole key list is compared, so an additional argument fails the test as much as a missing
  // one.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"language", "name", "ref", "serverEnvironment", "uri"}));
  // No language was chosen in this test, and the preference itself is passed on, not a language
  // derived from it.
  EXPECT_EQ(args["language"], "system");
  EXPECT_EQ(args["uri"], "http://127.0.0.1:9/stream/first?token=secret");
  EXPECT_EQ(args["name"], "A film");
  EXPECT_EQ(args["ref"]["instance"], "smb-1");
  EXPECT_EQ(args["ref"]["id"], "films/a.mkv");
  EXPECT_EQ(first.releases, 0);
}

// Walks through the states of a starting window: no channel, no handler, no answer in time, an
// answer without a session, and then one with a session. None of the first four may end a waiting
// snapshot.
TEST_F(PlayerWindowsTest, WaitingSnapshotPollsThroughMissingHandlerUntilASession) {
  ASSERT_TRUE(test::run(windows->open(windowsTestSelection(first.stream))));
  facility.answer = [](const ScriptedWindows::Call& call, int n) -> QVariant {
    EXPECT_EQ(call.method, QStringLiteral("assistant_snapshot"));
    EXPECT_EQ(call.timeout, std::optional<std::chrono::milliseconds>(2s));
    if (n == 0) throw platform::PlatformException(QStringLiteral("CHANNEL_NOT_FOUND"), {});
    if (n < 3) throw platform::PlatformException(QStringLiteral("NO_HANDLER"), {});
    if (n == 3) throw platform::WindowCallTimeout();
    if (n == 4) return sessionSnapshot(QVariant::fromValue(nullptr));
    return sessionSnapshot(QStringLiteral("s-1"));
  };
  const QVariantMap snapshot = test::run(windows->snapshot(true));
  EXPECT_EQ(snapshot.value(QStringLiteral("session_id")).toString(), QStringLiteral("s-1"));
  // Requests 0 to 4 bring no session and request 5 does: six requests with five pauses between
  // them.
  EXPECT_EQ(facility.calls.size(), 6u);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(5, 100ms));
  ASSERT_TRUE(windows->lastSnapshot());
  EXPECT_EQ(*windows->lastSnapshot(), snapshot);
}

TEST_F(PlayerWindowsTest, WaitingSnapshotGivesUpAfterAHundredAttempts) {
  ASSERT_TRUE(test::run(windows->open(windowsTestSelection(first.stream))));
  facility.answer = [](const ScriptedWindows::Call&, int) -> QVariant {
    throw platform::PlatformException(QStringLiteral("NO_HANDLER"), {});
  };
  EXPECT_EQ(snapshotFailure(true), QStringLiteral("playbackNotReady"));
  EXPECT_EQ(facility.calls.size(), 100u);
  // One fewer than the attempts, since no pause follows the last one.
  EXPECT_EQ(pauses.size(), 99u);
}

// Without waiting, one request decides. A null session is a valid answer, a missing handler or a
// timeout reaches the caller unchanged, and a missing plugin or an unfamiliar platform code
// becomes playbackNotReady.
TEST_F(PlayerWindowsTest, SingleSnapshotAnswersAnyMapAndPassesWhatItCannotWaitFor) {
  ASSERT_TRUE(test::run(windows->open(windowsTestSelection(first.stream))));
  // Read by the script through a reference, so changing it between snapshots selects the next
  // answer.
  int round = 0;
  facility.answer = [&round](const ScriptedWindows::Call&, int) -> QVariant {
    switch (round) {
      case 0:
        return sessionSnapshot(QVariant::fromValue(nullptr));
      case 1:
        throw platform::PlatformException(QStringLiteral("NO_HANDLER"), {});
      case 2:
        throw platform::WindowCallTimeout();
      case 3:
        throw platform::MissingPluginException(QStringLiteral("multi_window"),
                                               QStringLiteral("assistant_snapshot"));
      default:
        throw platform::PlatformException(QStringLiteral("SOMETHING"), {});
    }
  };
  const QVariantMap unsettled = test::run(windows->snapshot(false));
  EXPECT_TRUE(unsettled.value(QStringLiteral("session_id")).isNull());
  round = 1;
  EXPECT_THROW(test::run(windows->snapshot(false)), platform::PlatformException);
  round = 2;
  EXPECT_THROW(test::run(windows->snapshot(false)), platform::WindowCallTimeout);
  round = 3;
  EXPECT_EQ(snapshotFailure(false), QStringLiteral("playbackNotReady"));
  round = 4;
  EXPECT_EQ(snapshotFailure(false), QStringLiteral("playbackNotReady"));
  EXPECT_TRUE(pauses.empty());
}

// Window 1 produces its answer, and window 2 opens before that answer is delivered. The reply
// holds a usable session but belongs to a window that is no longer the current one.
TEST_F(PlayerWindowsTest, AReplyFromAReplacedWindowIsStale) {
  ASSERT_TRUE(test::run(windows->open(windowsTestSelection(first.stream))));
  CountedStream second(QStringLiteral("http://127.0.0.1:9/stream/second"));
  facility.answer = [](const ScriptedWindows::Call&, int) -> QVariant {
    return sessionSnapshot(QStringLiteral("s-1"));
  };
  facility.beforeReply = [&] {
    facility.beforeReply = nullptr;
    EXPECT_TRUE(test::run(windows->open(windowsTestSelection(second.stream))));
  };
  EXPECT_EQ(snapshotFailure(true), QStringLiteral("staleSession"));
  EXPECT_EQ(windows->currentWindowId(), std::optional<qint64>(2));
}

TEST_F(PlayerWindowsTest, ControlKeepsOnlyCodesOfUpToFortyLetters) {
  ASSERT_TRUE(test::run(windows->open(windowsTestSelection(first.stream))));
  // Pairs of the window's code and the code the assistant sees. The limit lies between 40 letters,
  // kept, and 41, replaced; an underscore, a digit, a letter outside ASCII or an empty code also
  // leads to playbackRejected.
  const std::vector<std::pair<QString, QString>> cases{
      {QStringLiteral("invalidPosition"), QStringLiteral("invalidPosition")},
      {QStringLiteral("invalid_position"), QStringLiteral("playbackRejected")},
      {QStringLiteral("code1"), QStringLiteral("playbackRejected")},
      {QString(40, QLatin1Char('a')), QString(40, QLatin1Char('a'))},
      {QString(41, QLatin1Char('a')), QStringLiteral("playbackRejected")},
      {QString(), QStringLiteral("playbackRejected")},
      {QStringLiteral("ünicode"), QStringLiteral("playbackRejected")},
  };
  for (const auto& [code, expected] : cases) {
    // The code is copied into the closure under its own name: C++17 does not let a lambda capture
    // a structured binding directly, and the script stays in the facility after this round of the
    // loop.
    facility.answer = [code = code](const ScriptedWindows::Call& call, int) -> QVariant {
      EXPECT_EQ(call.method, QStringLiteral("assistant_control"));
      EXPECT_FALSE(call.timeout);
      throw platform::PlatformException(code, QStringLiteral("no"));
    };
    try {
      test::run(windows->control(QStringLiteral("seek"), {{QStringLiteral("position"), -5}}));
      ADD_FAILURE() << "answered for " << code.toStdString();
    } catch (const PlayerWindowError& e) {
      EXPECT_EQ(e.code(), expected) << code.toStdString();
    }
  }
  // The request wraps the command: its name under one key and its own arguments as a nested map
  // under the other.
  facility.answer = [](const ScriptedWindows::Call& call, int) -> QVariant {
    const QVariantMap args = call.arguments.toMap();
    EXPECT_EQ(args.value(QStringLiteral("command")).toString(), QStringLiteral("seek"));
    EXPECT_EQ(args.value(QStringLiteral("arguments")).toMap().value(QStringLiteral("position")),
              QVariant(-5));
    return sessionSnapshot(QStringLiteral("s-2"));
  };
  const QVariantMap after =
      test::run(windows->control(QStringLiteral("seek"), {{QStringLiteral("position"), -5}}));
  EXPECT_EQ(after.value(QStringLiteral("session_id")).toString(), QStringLiteral("s-2"));
  // The answer to a command replaces the remembered snapshot just as a snapshot request does.
  EXPECT_EQ(*windows->lastSnapshot(), after);
}

// The window closed first is not the current one, so its stream has to be tied to its own id and
// not to whichever window is current.
TEST_F(PlayerWindowsTest, ClosingTheFirstOfTwoWindowsFreesOnlyItsStream) {
  CountedStream second(QStringLiteral("http://127.0.0.1:9/stream/second"));
  ASSERT_TRUE(test::run(windows->open(windowsTestSelection(first.stream))));
  ASSERT_TRUE(test::run(windows->open(windowsTestSelection(second.stream))));
  EXPECT_EQ(windows->currentWindowId(), std::optional<qint64>(2));
  // Gives queued work a chance to run, so that a release started too early would show in the
  // count.
  QApplication::processEvents();
  EXPECT_EQ(first.releases + second.releases, 0);

  facility.closeWindowNow(1);
  ASSERT_TRUE(test::waitUntil([&] { return first.releases == 1; }));
  EXPECT_EQ(second.releases, 0);
  EXPECT_EQ(windows->currentWindowId(), std::optional<qint64>(2));

  facility.closeWindowNow(2);
  ASSERT_TRUE(test::waitUntil([&] { return second.releases == 1; }));
  EXPECT_FALSE(windows->isOpen());
  EXPECT_FALSE(windows->lastSnapshot());
  // Closing the second window must not release the first stream again.
  EXPECT_EQ(first.releases, 1);
  EXPECT_EQ(windows->watchedCount(), 0);
}

TEST_F(PlayerWindowsTest, AWindowThatNeverStartedHandsItsSelectionBack) {
  std::vector<SourceSelection> handedBack;
  PlayerWindows::Options options;
  options.facility = &facility;
  options.onStartFailed = [&](SourceSelection selection) { handedBack.push_back(selection); };
  // A second PlayerWindows on the same facility. Both receive its signals, and each must react
  // only to windows it opened itself.
  PlayerWindows handing(std::move(options));
  CountedStream second(QStringLiteral("http://127.0.0.1:9/stream/second"));
  ASSERT_TRUE(test::run(handing.open(windowsTestSelection(first.stream))));
  ASSERT_TRUE(test::run(handing.open(windowsTestSelection(second.stream))));

  facility.failWindowNow(2);
  // Checked without waiting, because the selection is handed back while the signal is still being
  // emitted.
  ASSERT_EQ(handedBack.size(), 1u);
  EXPECT_EQ(handedBack[0].stream, second.stream);
  EXPECT_EQ(handedBack[0].name, QStringLiteral("A film"));
  // Window 2 was the current one. Window 1 is still watched but does not take its place, so
  // nothing counts as open although one window remains.
  EXPECT_FALSE(handing.isOpen());
  EXPECT_EQ(handing.watchedCount(), 1);
  // Several rounds of the event loop leave time for the list change to be handled, which must not
  // release the stream handed back.
  for (int pass = 0; pass < 5; ++pass) QCoreApplication::processEvents();
  EXPECT_EQ(second.releases, 0);  // the caller owns it again
  EXPECT_EQ(first.releases, 0);

  // Without anyone to take it back (the fixture's windows), the stream is released as for any
  // window gone.
  CountedStream third(QStringLiteral("http://127.0.0.1:9/stream/third"));
  ASSERT_TRUE(test::run(windows->open(windowsTestSelection(third.stream))));
  facility.failWindowNow(3);
  ASSERT_TRUE(test::waitUntil([&] { return third.releases == 1; }));
  // The failure of window 3 also reached the other PlayerWindows, which does not watch it and so
  // handed nothing back.
  EXPECT_EQ(handedBack.size(), 1u);
  EXPECT_FALSE(windows->isOpen());
}

TEST_F(PlayerWindowsTest, CloseAllAsksEveryWindowAndWaitsForItsStream) {
  CountedStream second(QStringLiteral("http://127.0.0.1:9/stream/second"));
  ASSERT_TRUE(test::run(windows->open(windowsTestSelection(first.stream))));
  ASSERT_TRUE(test::run(windows->open(windowsTestSelection(second.stream))));
  // Each window leaves the list a moment after it was asked, as a closing child does.
  QTimer::singleShot(0, &facility, [&] { facility.closeWindowNow(1); });
  // Queued before closeAll is called, because test::run returns only when it has completed; the
  // windows go while it waits.
  QTimer::singleShot(0, &facility, [&] { facility.closeWindowNow(2); });
  test::run(windows->closeAll());
  // The main window is listed too, but is not asked to close.
  EXPECT_EQ(facility.closeRequests, (std::vector<qint64>{1, 2}));
  // No waiting is needed here: closeAll completes only after the streams are released, well before
  // its time limit in this case.
  EXPECT_EQ(first.releases, 1);
  EXPECT_EQ(second.releases, 1);
  EXPECT_FALSE(windows->isOpen());
}

// A window started ahead of time read the language before a later switch: it is told its main
// window's language when it opens and again at every switch while it is watched.
TEST_F(PlayerWindowsTest, WindowsLearnTheInterfaceLanguageAndEverySwitch) {
  appearance.controller()->setLanguage(QStringLiteral("zh-Hant"));
  ASSERT_TRUE(test::run(windows->open(windowsTestSelection(first.stream))));
  EXPECT_EQ(Json::parse(facility.created[0].toStdString())["language"], "zh-Hant");
  CountedStream other{QStringLiteral("http://127.0.0.1:9/stream/other")};
  ASSERT_TRUE(test::run(windows->open(windowsTestSelection(other.stream))));
  // Both windows got the language with their arguments, so opening them needed no separate
  // message.
  EXPECT_TRUE(facility.calls.empty());

  appearance.controller()->setLanguage(QStringLiteral("en"));
  ASSERT_TRUE(test::waitUntil([&] { return facility.calls.size() == 2; }));
  std::vector<qint64> told;
  for (const auto& call : facility.calls) {
    EXPECT_EQ(call.method, kUiLanguageMethod);
    EXPECT_EQ(call.arguments.toMap().value("language"), "en");
    told.push_back(call.window);
  }
  // The order in which the windows are told does not matter, so the ids are sorted before they are
  // compared.
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<qint64>{1, 2}));

  // A change of something else tells nobody; a window that has gone is not told.
  appearance.controller()->setSubtitleScale(1.5);
  facility.closeWindowNow(1);
  // The next switch waits until window 1 is no longer watched, as it could otherwise still be
  // told.
  ASSERT_TRUE(test::waitUntil([&] { return windows->watchedCount() == 1; }));
  appearance.controller()->setLanguage(QStringLiteral("zh-Hans"));
  // Two requests came from the first switch, so a third means that the subtitle change sent none
  // and that the second switch reached window 2.
  ASSERT_TRUE(test::waitUntil([&] { return facility.calls.size() == 3; }));
  EXPECT_EQ(facility.calls[2].window, 2);
  EXPECT_EQ(facility.calls[2].arguments.toMap().value("language"), "zh-Hans");
}

// The windows play this process's streams: the path a source's stream takes goes with a window's
// arguments, and every later choice is told to the windows of that source alone.
TEST_F(PlayerWindowsTest, WindowsLearnTheirStreamsPathAndEveryChange) {
  // Held by the test as well, which reports path choices through it while PlayerWindows listens.
  auto paths = std::make_shared<HostStreamPath>();
  PlayerWindows::Options options;
  options.facility = &facility;
  options.appearance = appearance.controller();
  options.transport = paths;
  // Replaces the fixture's instance, which was built without this transport.
  windows = std::make_unique<PlayerWindows>(std::move(options));
  CountedStream other{QStringLiteral("http://127.0.0.1:9/stream/other")};
  SourceSelection elsewhere = windowsTestSelection(other.stream);
  elsewhere.ref.instance = QStringLiteral("dav-1");
  ASSERT_TRUE(test::run(windows->open(elsewhere)));
  // Nothing was reported for this source, so the argument is left out instead of being sent as
  // false.
  EXPECT_FALSE(Json::parse(facility.created[0].toStdString()).contains("remotePath"));
  // Reported before a window plays this source: the choice is remembered and goes into the
  // arguments of the next window opened for it.
  paths->report(QStringLiteral("smb-1"), true);
  ASSERT_TRUE(test::run(windows->open(windowsTestSelection(first.stream))));
  EXPECT_EQ(Json::parse(facility.created[1].toStdString())["remotePath"], true);
  // When the report came, the only window played another source, so no one was told.
  EXPECT_TRUE(facility.calls.empty());

  paths->report(QStringLiteral("smb-1"), false);
  ASSERT_TRUE(test::waitUntil([&] { return facility.calls.size() == 1; }));
  EXPECT_EQ(facility.calls[0].window, 2);
  EXPECT_EQ(facility.calls[0].method, kStreamPathMethod);
  EXPECT_EQ(facility.calls[0].arguments.toMap().value("remote"), QVariant(false));
  // A source no window plays tells nobody.
  paths->report(QStringLiteral("ftp-1"), true);
  paths->report(QStringLiteral("smb-1"), true);
  // Waits for at least two so that an extra request fails the count below and not the wait. The
  // report for the source without a window came first, so a message caused by it would probably be
  // here by now.
  ASSERT_TRUE(test::waitUntil([&] { return facility.calls.size() >= 2; }));
  EXPECT_EQ(facility.calls.size(), 2u);
  EXPECT_EQ(facility.calls[1].window, 2);
  EXPECT_EQ(facility.calls[1].arguments.toMap().value("remote"), QVariant(true));
}

TEST(PlayerWindowsAnalytics, BridgeTakesEventsFromPlayerWindowsWithoutListsOrMaps) {
  ScriptedWindows facility;
  platform::MultiWindow::setInstance(&facility);
  test::run(initializeAnalyticsWindowBridge());
  // The owner is the id the facility gives for the current window, here 0.
  ASSERT_EQ(analyticsOwnerWindowId(), std::optional<qint64>(0));
  ASSERT_TRUE(facility.handler);

  auto& analytics = AnalyticsService::instance();
  std::vector<std::pair<QString, OrderedJson>> captured;
  // Takes the place of the service's forwarding and keeps each event with its properties for the
  // checks at the end.
  analytics.forwarder = [&captured](QString event, OrderedJson properties) -> QCoro::Task<void> {
    captured.emplace_back(event, properties);
    co_return;
  };
  // Plays the part of a player window: passes a request to the handler and waits for the encoded
  // reply. The wait has to end before the return, since the callback writes into a local variable.
  auto call = [&](qint64 from, const QVariant& arguments) {
    std::optional<QByteArray> reply;
    auto result = std::make_shared<platform::MethodResult>(
        [&reply](const QByteArray& bytes) { reply = bytes; });
    facility.handler(from, {QStringLiteral("analytics_event"), arguments}, std::move(result));
    EXPECT_TRUE(test::waitUntil([&] { return reply.has_value(); }));
    return reply.value_or(QByteArray());
  };
  const QVariantMap properties{{QStringLiteral("source_type"), QStringLiteral("smb")},
                               {QStringLiteral("success"), true},
                               {QStringLiteral("position_ms"), 1500},
                               {QStringLiteral("item_count"), QVariantList{1, 2}},
                               {QStringLiteral("status"), QVariantMap{{"a", 1}}}};
  const QVariantMap event{{QStringLiteral("event"), QStringLiteral("playback_started")},
                          {QStringLiteral("properties"), properties}};
  call(1, event);
  // The request is still answered, but it adds no event: the count below stays at one.
  call(0, event);  // the main window's own id is no player window
  // Arguments that are not a map are answered with an error envelope, which decoding turns into an
  // exception.
  EXPECT_THROW(platform::StandardMethodCodec::decodeEnvelope(call(1, QStringLiteral("x"))),
               platform::PlatformException);
  // Undone before the assertions that follow, as a failed ASSERT would leave the function early.
  // The forwarder and the facility pointer both refer to local variables of this test.
  analytics.forwarder = nullptr;
  platform::MultiWindow::setInstance(nullptr);
  resetAnalyticsOwnerForTesting();

  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].first, QStringLiteral("playback_started"));
  const OrderedJson& kept = captured[0].second;
  // The defaults differ from the expected values, so a property that was dropped fails these
  // checks.
  EXPECT_EQ(kept.value("source_type", ""), "smb");
  EXPECT_EQ(kept.value("success", false), true);
  EXPECT_EQ(kept.value("position_ms", 0), 1500);
  EXPECT_FALSE(kept.contains("item_count"));
  EXPECT_FALSE(kept.contains("status"));

  // A false flag stays, because the filter looks at the type of a value and not at whether it is
  // set.
  const QVariantMap filtered =
      analyticsWindowProperties({{QStringLiteral("text"), QStringLiteral("t")},
                                 {QStringLiteral("flag"), false},
                                 {QStringLiteral("number"), 2.5},
                                 {QStringLiteral("list"), QVariantList{1}},
                                 {QStringLiteral("map"), QVariantMap{{"k", 1}}}});
  // QVariantMap sorts its keys, so they come back in alphabetical order whatever the order above.
  EXPECT_EQ(filtered.keys(), (QStringList{QStringLiteral("flag"), QStringLiteral("number"),
                                          QStringLiteral("text")}));
  // An invalid QVariant is neither text, boolean nor number, so its entry is dropped and not
  // passed on as null.
  const QVariantMap unknown = analyticsWindowProperties({{QStringLiteral("n"), QVariant()}});
  EXPECT_TRUE(unknown.isEmpty());
}

}  // namespace
}  // namespace cdl
