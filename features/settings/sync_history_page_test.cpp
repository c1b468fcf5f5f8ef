/*
 * Drives the sync history page through its widgets, over a real space model and a fake platform
 * whose answers each test prepares. The fixture registers a device, binds library resource "L1" to
 * shared resource "R1" and opens the page in a window. Platform data has to be in place before the
 * page opens, because the page loads at once. The tests then click controls found by object name,
 * wait for the outcome, and compare row texts, toasts, navigator depth, stored operation counts
 * and the requests the platform received. Those counts separate a local change from a network
 * reload.
 */
#include "features/settings/sync_history_page.h"

#include <gtest/gtest.h>

#include "capabilities/space/space_model.h"
#include "data/remote_access/api_contract.h"
#include "tests/support/space_engine_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/settings_section.h"

namespace cdl {
namespace {

using test::run;

const QByteArray kHistoryProgressPath = "/v1/data/playback/resources/R1";
const QByteArray kHistoryPointsPath = "/v1/data/playback/resources/R1/history";

// A page whose restore fails with a code the local engine never raises.
class ConflictingHistoryPage : public SyncHistoryPage {
 public:
  using SyncHistoryPage::SyncHistoryPage;

 protected:
  QCoro::Task<void> restoreOnModel(QString, QString, qint64) override {
    throw RelayStateError(QStringLiteral("version_conflict"));
    // Unreachable, but it makes this function a coroutine. The throw above is therefore kept in
    // the returned task and comes out at co_await, as with a real asynchronous failure, and not at
    // the call itself.
    co_return;
  }
};

// This device registered in a space of the fake platform, the library resource "L1" bound to the
// shared resource "R1", and the page opened over the real space model in a window.
struct SyncHistoryTest : ::testing::Test, test::SpaceEngineFixture {
  SyncHistoryTest() {
    cycle();
    self = engine->localDeviceId().value_or(QString());
    addResource(QStringLiteral("L1"), QStringLiteral("/films/Film.mkv"),
                QStringLiteral("Film.mkv"));
    // Stored under the same local id that was given to addResource, so the binding and the library
    // resource refer to one item.
    store().put(space, "resource_binding", "L1", binding());
    model = std::make_shared<SpaceModel>(*engine);
  }
  ~SyncHistoryTest() override {
    // The window goes first and takes the page with it, so no page is still using the model when
    // it is disposed.
    host.reset();
    model->dispose();
  }

  // The name carries markup on purpose: the tests check that it appears literally. Another local
  // id gives a binding whose library resource does not exist, as with "L-gone".
  OrderedJson binding(const QString& local = QStringLiteral("L1")) const {
    return {{"local_id", toStd(local)}, {"resource_uid", "R1"}, {"name", "Film <b>1</b>.mkv"}};
  }
  // The platform's current progress of R1.
  void progressOnPlatform(Json current) {
    // The ids are filled in here, so callers give just the values they care about. The handler
    // keeps its own copy and gives the same answer to each request. Call it before open(), since
    // the page asks for the progress as it loads.
    current["resourceId"] = "R1";
    current["watchGroupId"] = "default";
    platform().route("GET", kHistoryProgressPath, [current](const test::PlatformRequest&) {
      return test::PlatformAnswer{200, current};
    });
  }
  // The sequence number sets both position and time: seq 3 gives 3000 ms, shown as "00:00:03", and
  // a receipt time ending in 10:00:03Z. Keep it to one digit, because the zero before it in the
  // time is fixed; 10 would give "10:00:010Z".
  void point(const char* id, const char* session, const char* device, int seq,
             std::optional<const char*> event = std::nullopt) {
    Json wire = {{"checkpointId", id},
                 {"sessionId", session},
                 {"deviceId", device},
                 {"seq", seq},
                 {"playbackEpoch", 1},
                 {"positionMs", seq * 1000},
                 {"durationMs", 60000},
                 {"completed", false},
                 {"watchGroupId", "default"},
                 {"receivedAt", "2026-12-01T10:00:0" + std::to_string(seq) + "Z"}};
    // Without an event the key is left out altogether, which the page shows as "Progress saved".
    if (event) wire["event"] = *event;
    platform().addHistoryPoint(space, "R1", wire);
  }

  // Page can be a subclass that overrides the restore, as long as it takes the same constructor
  // arguments. A second call within a test replaces the window, so the new page starts with no
  // toast or dialog from the earlier one.
  template <typename Page = SyncHistoryPage>
  SyncHistoryPage* open(OrderedJson resource, SyncHistoryPage::ArtworkAction artwork = {},
                        const QString& locale = QStringLiteral("en")) {
    host = std::make_unique<test::UiHost>(Brightness::Light, locale);
    // A root page lies below the tested one, so the depth is 2 while the history page is open and
    // 1 once it has closed itself.
    host->navigator()->push(new QWidget, QStringLiteral("/"));
    // The callback shares ownership of the list and does not refer to the fixture, so it stays
    // valid however long the page keeps it.
    auto played = plays;
    SyncHistoryPage::AfterRestore after = [played](OrderedJson record) -> QCoro::Task<void> {
      played->push_back(record);
      co_return;
    };
    page = new Page(model, std::move(resource), std::move(artwork), std::move(after));
    host->showPage(page);
    settle();
    return page;
  }
  // Waits for the running load to end. A page destroyed meanwhile makes the guarded pointer null,
  // so the wait fails instead of reading freed memory.
  void settle() {
    EXPECT_TRUE(test::waitUntil([this] { return page && !page->loading(); }));
  }

  // Pending events run first, so that queued work of the page can take effect before the search.
  // Look a widget up again after an action and do not keep the pointer, because the page rebuilds
  // its body.
  template <typename W = QWidget>
  W* find(const QString& name) {
    QApplication::processEvents();
    return host->findChild<W*>(name);
  }
  // The marker text tells a missing row apart from a row with an empty title.
  QString rowTitle(const QString& name) {
    auto* row = find<SettingsRow>(name);
    return row ? row->label() : QStringLiteral("<none>");
  }
  // Empty both for a missing row and for one without a description. A check for "" therefore needs
  // a rowTitle check beside it to prove that the row exists.
  QString rowDescription(const QString& name) {
    auto* row = find<SettingsRow>(name);
    return row && row->descriptionView() ? row->descriptionView()->text() : QString();
  }
  // A missing widget counts as disabled, so a false result does not prove that the control is
  // there.
  bool enabled(const QString& name) {
    QWidget* w = find(name);
    return w && w->isEnabled();
  }
  // The dialog may open some event loop turns after the click, hence the wait. On a timeout the
  // expectation fails and the result is null, so callers that go on to use it should check it.
  QWidget* confirmDialog() {
    EXPECT_TRUE(test::waitUntil([this] { return find("settings-dialog") != nullptr; }));
    return find("settings-dialog");
  }
  // Returns once the dialog has gone, so that the next confirmDialog() cannot pick up the old one.
  // A failed ASSERT here leaves just this helper; the calling test carries on.
  void answerDialog(bool confirm) {
    QWidget* dialog = confirmDialog();
    ASSERT_NE(dialog, nullptr);
    test::click(dialog->findChild<QWidget*>(confirm ? QStringLiteral("settings-dialog-confirm")
                                                    : QStringLiteral("settings-dialog-cancel")));
    ASSERT_TRUE(test::waitUntil([this] { return find("settings-dialog") == nullptr; }));
  }
  // The wait's own result is not checked: without a toast the text is empty, and the comparison in
  // the caller fails with a readable difference.
  QString toast() {
    test::waitUntil([this] { return !host->toast().isEmpty(); });
    return host->toast();
  }
  // Number of records of one kind in the local store. For operations the tests compare it with a
  // count taken after opening, so records from the setup do not matter.
  int stored(const char* kind) { return int(store().all(space, QString::fromLatin1(kind)).size()); }

  QString self;
  std::shared_ptr<SpaceModel> model;
  std::unique_ptr<test::UiHost> host;
  // Becomes null when the page is destroyed, which lets a test check that a failed action left the
  // page alive.
  QPointer<SyncHistoryPage> page;
  std::shared_ptr<std::vector<OrderedJson>> plays = std::make_shared<std::vector<OrderedJson>>();
};

TEST(SyncHistoryTime, HoursKeepEveryDigitAndPartsAreTruncated) {
  // 3661000 ms is 3600 + 60 + 1 seconds, one of each unit. 59999 ms must stay at 59 seconds:
  // rounding would carry it into the next minute.
  const std::pair<qint64, const char*> cases[] = {
      {90000000, "25:00:00"}, {3661000, "01:01:01"}, {59999, "00:00:59"}, {0, "00:00:00"}};
  for (const auto& [ms, shown] : cases) EXPECT_EQ(SyncHistoryPage::_time(ms), shown) << ms;
}

TEST_F(SyncHistoryTest, ShowsTheResumePointAndOneSectionPerSessionByItsNewestEntry) {
  platform().syncBook(space).devices["dev_den"] = {{"deviceId", "dev_den"},
                                                   {"name", "Den <i>TV</i>"},
                                                   {"role", "member"},
                                                   {"watchGroupId", "default"}};
  // The device list is loaded before the page opens, so dev_den can be shown by its name. dev_gone
  // is in no list and has to fall back to its id.
  run(engine->loadSpaceOverview());
  progressOnPlatform({{"version", 4}, {"positionMs", 3661000}, {"deviceId", "dev_den"}});
  // Two sessions interleaved in time: the list comes newest first.
  point("p5", "s-den", "dev_den", 5);
  point("p4", "s-old", "dev_gone", 4, "pause");
  // An event name the page has no text for; its row is expected to say just "Event".
  point("p3", "s-den", "dev_den", 3, "warp");
  point("p2", "s-old", "dev_gone", 2, "start");
  open(binding());

  EXPECT_EQ(page->title(), "Watch history");
  EXPECT_EQ(page->source()->read()["pageType"], "sync_history");
  auto* name = find<QLabel>("sync-history-name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), "Film <b>1</b>.mkv");
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  EXPECT_EQ(rowTitle("sync-history-resume"), "01:01:01");
  // The resume row shows the device id itself, while the session header further down shows the
  // name from the device list.
  EXPECT_EQ(rowDescription("sync-history-resume"), "dev_den");
  EXPECT_EQ(find("sync-history-failure"), nullptr);
  EXPECT_EQ(find("sync-history-empty"), nullptr);

  // Newest first the points are p5, p4, p3, p2. Session s-den is met first at p5 and s-old at p4,
  // so that is the order of the groups, although their points alternate.
  const auto groups = page->_groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, "s-den");
  EXPECT_EQ(groups[1].first, "s-old");
  auto* first = find<SettingsSection>("sync-history-session-0");
  auto* second = find<SettingsSection>("sync-history-session-1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->header()->text(), "Den <i>TV</i>");
  EXPECT_EQ(first->header()->textFormat(), Qt::PlainText);
  EXPECT_EQ(second->header()->text(), "dev_gone") << "a device not in the list shows its id";
  // Listed by section, not by time: p5 and p3 belong to the first session, p4 and p2 to the
  // second. The text joins the event's wording and the receipt time as the platform sent it.
  const std::pair<const char*, const char*> rows[] = {
      {"p5", "Progress saved · 2026-12-01T10:00:05Z"},
      {"p3", "Event · 2026-12-01T10:00:03Z"},
      {"p4", "Paused · 2026-12-01T10:00:04Z"},
      {"p2", "Playback started · 2026-12-01T10:00:02Z"}};
  for (const auto& [id, description] : rows) {
    const QString row = QStringLiteral("sync-history-point-") + id;
    EXPECT_EQ(rowDescription(row), description) << id;
    EXPECT_TRUE(enabled(QStringLiteral("sync-history-restore-") + id)) << id;
  }
  EXPECT_EQ(rowTitle("sync-history-point-p4"), "00:00:04");
  // Two rows, p5 and p3: the points of the other session must not end up in this section.
  EXPECT_EQ(first->children().size(), 2);
  EXPECT_EQ(find("sync-history-artwork"), nullptr) << "no artwork action was given";
  EXPECT_EQ(test::controlsWithoutNames(page->body()), QStringList());
}

TEST_F(SyncHistoryTest, AnEmptyHistorySaysSoUnlessAFailureIsShownAndLoadingDisablesTheActions) {
  bool edited = false;
  test::ScopedLocale chinese(QStringLiteral("zh_Hant"));
  open(
      binding(), [&edited] { edited = true; }, QStringLiteral("zh_Hant"));
  EXPECT_EQ(page->title(), QString::fromUtf8("播放歷史"));
  // The platform was given no progress for this resource, so the resume row falls back to zero and
  // names no device.
  EXPECT_EQ(rowTitle("sync-history-resume"), "00:00:00");
  EXPECT_EQ(rowDescription("sync-history-resume"), "");
  auto* empty = find<AppAlert>("sync-history-empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->titleView()->text(), QString::fromUtf8("尚無播放歷史。"));
  test::click(find("sync-history-artwork"));
  EXPECT_TRUE(edited);

  // A failed load: the failure line, the cached views kept, no empty-state alert.
  host->switchLanguage(QStringLiteral("en"));
  // The code given here must come back in the failure text. The history is still empty at this
  // point, so the missing empty notice below shows that a failure takes its place.
  platform().fault("GET", kHistoryPointsPath, test::PlatformFault::error(400, "invalid_cursor"));
  test::click(find("sync-history-sync-now"));
  settle();
  auto* failure = find<AppAlert>("sync-history-failure");
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->titleView()->text(),
            "Sync could not finish (invalid_cursor). Cached data is retained.");
  EXPECT_EQ(find("sync-history-empty"), nullptr);

  // Sync now, held on the platform: only replacement and artwork stay usable meanwhile.
  point("p1", "s1", "dev_x", 1);
  run(engine->history("R1"));  // the point cached, so that a row exists while loading
  // The log is emptied so that the count of 1 awaited below can only be the held request and not
  // one from the earlier loads.
  platform().clearLog();
  // Holding the answer keeps the load unfinished until releaseHeld(), so the checks in between see
  // a stable loading state and do not race with its end.
  platform().fault("GET", kHistoryPointsPath,
                   test::PlatformFault::held(test::PlatformFault::Delivery::stallHead));
  test::click(find("sync-history-sync-now"));
  ASSERT_TRUE(test::waitUntil([this] { return platform().count("GET", kHistoryPointsPath) == 1; }));
  EXPECT_TRUE(page->loading());
  EXPECT_NE(find("sync-history-loading"), nullptr);
  EXPECT_NE(find("sync-history-failure"), nullptr) << "the failure stays until the load ends";
  for (const char* name :
       {"sync-history-sync-now", "sync-history-watched", "sync-history-unwatched",
        "sync-history-clear", "sync-history-restore-p1"})
    EXPECT_FALSE(enabled(QString::fromLatin1(name))) << name;
  EXPECT_TRUE(enabled("sync-history-replace"));
  EXPECT_TRUE(enabled("sync-history-artwork"));
  platform().releaseHeld();
  settle();
  EXPECT_EQ(find("sync-history-failure"), nullptr) << "a load that succeeds clears the failure";
  EXPECT_NE(find("sync-history-point-p1"), nullptr);
}

TEST_F(SyncHistoryTest, RestoreAsksFirstThenStagesTheActionReloadsTheLocalViewAndPlays) {
  progressOnPlatform({{"version", 7}, {"positionMs", 50000}, {"durationMs", 60000}});
  point("p3", "s1", "dev_x", 3);
  open(binding());
  // Counted after the page has opened, so the difference below comes from the restore alone.
  const int staged = stored("data_operation");

  test::click(find("sync-history-restore-p3"));
  QWidget* dialog = confirmDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChild<QLabel*>("settings-dialog-message")->text(),
            "00:00:03\nSave the current point to history and start a new session at the selected "
            "point?");
  answerDialog(false);
  EXPECT_EQ(stored("data_operation"), staged) << "cancelled";
  EXPECT_TRUE(plays->empty());

  test::click(find("sync-history-restore-p3"));
  answerDialog(true);
  // The callback runs after a successful restore, so a filled list also means that the operation
  // is stored and the checks below need no wait of their own.
  ASSERT_TRUE(test::waitUntil([this] { return !plays->empty(); }));
  EXPECT_EQ((*plays)[0]["resource_uid"], "R1");
  EXPECT_EQ(stored("data_operation"), staged + 1);
  EXPECT_EQ(rowTitle("sync-history-resume"), "00:00:03") << "the local view after the restore";
  // The one request is the load at opening. A second would mean that the restore fetched the
  // history again instead of reading the local view.
  EXPECT_EQ(platform().count("GET", kHistoryPointsPath), 1) << "no reload from the network";
  EXPECT_TRUE(host->toast().isEmpty());
}

TEST_F(SyncHistoryTest, AFailedRestoreShowsItsTextAndKeepsThePage) {
  progressOnPlatform({{"version", 7}, {"positionMs", 50000}});
  point("p3", "s1", "dev_x", 3);
  // A version conflict has a message of its own, while another code is put into the general
  // failure text.
  const std::pair<bool, const char*> cases[] = {
      {true,
       "Your proposal is retained. Review the latest state before choosing which change to keep."},
      {false, "Sync could not finish (checkpoint_not_cached). Cached data is retained."}};
  for (const auto& [conflict, text] : cases) {
    if (conflict) {
      open<ConflictingHistoryPage>(binding());
    } else {
      // The page opens while p3 is still cached, so its row and button exist. Removing the record
      // afterwards makes the model's own restore fail with checkpoint_not_cached.
      open(binding());
      // A point the cache no longer holds.
      store().remove(space, QStringLiteral("checkpoint"), QStringLiteral("p3"));
    }
    test::click(find("sync-history-restore-p3"));
    answerDialog(true);
    EXPECT_EQ(toast(), text);
    EXPECT_TRUE(page) << text;
    EXPECT_TRUE(plays->empty());
    EXPECT_EQ(host->navigator()->depth(), 2);
  }
}

TEST_F(SyncHistoryTest, StateActionsStageAtOnceAndShowTheLocalView) {
  progressOnPlatform({{"version", 2}, {"positionMs", 1000}, {"durationMs", 5400000}});
  open(binding());
  EXPECT_EQ(rowTitle("sync-history-resume"), "00:00:01");
  const int staged = stored("data_operation");
  test::click(find("sync-history-watched"));
  // Marking as watched moves the resume point to the duration: 5400000 ms is 5400 seconds, or 1
  // hour 30 minutes. Clearing brings it back to zero.
  ASSERT_TRUE(test::waitUntil([this] { return rowTitle("sync-history-resume") == "01:30:00"; }));
  EXPECT_EQ(find("settings-dialog"), nullptr) << "no confirmation";
  test::click(find("sync-history-clear"));
  ASSERT_TRUE(test::waitUntil([this] { return rowTitle("sync-history-resume") == "00:00:00"; }));
  // One operation for each of the two actions, and the unchanged request count below shows that
  // neither reloaded from the platform.
  EXPECT_EQ(stored("data_operation"), staged + 2);
  EXPECT_EQ(platform().count("GET", kHistoryPointsPath), 1);
}

TEST_F(SyncHistoryTest, AConfirmedReplacementClosesThePageAndAFailedOneShowsItsOwnCode) {
  // A binding whose library resource is gone: the model's own code is shown.
  open(binding(QStringLiteral("L-gone")));
  test::click(find("sync-history-replace"));
  EXPECT_EQ(confirmDialog()->findChild<QLabel*>("settings-dialog-message")->text(),
            "Register a new resource identity for this content? Its old watch history will "
            "remain with the original resource.");
  answerDialog(true);
  EXPECT_EQ(toast(), "Sync could not finish (resource_not_found). Cached data is retained.");
  EXPECT_TRUE(page);
  EXPECT_EQ(host->navigator()->depth(), 2);

  // Opens a new window with the valid binding, so the toast of the failed attempt cannot disturb
  // the check for an empty one at the end.
  open(binding());
  test::click(find("sync-history-replace"));
  answerDialog(false);
  EXPECT_EQ(stored("replacement"), 0) << "cancelled";
  EXPECT_EQ(host->navigator()->depth(), 2);
  test::click(find("sync-history-replace"));
  answerDialog(true);
  // Depth 1 means that just the root page is left: the page popped itself after the replacement
  // was stored.
  ASSERT_TRUE(test::waitUntil([this] { return host->navigator()->depth() == 1; }));
  EXPECT_EQ(stored("replacement"), 1);
  EXPECT_TRUE(host->toast().isEmpty());
}

TEST_F(SyncHistoryTest, AnotherAccountLeavesOnlyTheNotice) {
  // One point is needed so that a restore button exists before the account changes; otherwise its
  // absence afterwards would prove nothing.
  point("p1", "s1", "dev_x", 1);
  open(binding());
  ASSERT_NE(find("sync-history-restore-p1"), nullptr);
  // Leaving the space changes the sync account under the open page. The test does not reload or
  // reopen it, so the page has to notice by itself.
  run(model->leaveSpace());
  ASSERT_TRUE(test::waitUntil([this] { return find("sync-history-no-records") != nullptr; }));
  EXPECT_TRUE(page->ownerChanged());
  EXPECT_EQ(page->title(), "Watch history");
  EXPECT_EQ(find<QLabel>("sync-history-no-records")->text(), "No shared records yet.");
  for (const char* name : {"sync-history-sync-now", "sync-history-replace",
                           "sync-history-restore-p1", "sync-history-resume"})
    EXPECT_EQ(find(QString::fromLatin1(name)), nullptr) << name;
}

}  // namespace
}  // namespace cdl
