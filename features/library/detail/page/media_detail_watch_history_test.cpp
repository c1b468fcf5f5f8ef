/*
 * Drives the detail page's watch-history action from the press to its result, against a fake sync
 * platform. The fixture stores a space session, reopens the library with a real sync engine over
 * that platform, writes the consent record and adds one film. Each test then seeds what it needs
 * through engine_ and relay_, opens the page and waits on the widgets, as loading and syncing
 * finish later. The cases cover a bound film whose history point is restored and played, an
 * unbound film that gets a notification, sync being switched off, and the television layout.
 */
#include <gtest/gtest.h>

#include "capabilities/space/space_model.h"
#include "data/configuration/configuration_database.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_store.h"
#include "features/library/detail/page/media_detail_page.h"
#include "features/library/detail/page/media_detail_page_fixture.h"
#include "features/library/detail_kit/glass_button.h"
#include "features/settings/sync_history_page.h"
#include "tests/support/relay_fixture.h"
#include "ui/adaptive/app_experience.h"
#include "ui/tv/tv_action.h"

namespace cdl {
namespace {

// The detail page over a library whose sync engine is signed in to a space of the fake
// platform, with sync on.
class DetailWatchHistory : public test::MediaDetailPageTest {
 protected:
  void SetUp() override {
    MediaDetailPageTest::SetUp();
    {
      // The space session, stored before the engine first reads it.
      sql::Database configuration = ConfigurationDatabase::openAt(dir_.path());
      // Both this client and the database connection end with the block, so neither is still in
      // use when the library is reopened below.
      RelaySubscription client(configuration, relay_.options(QStringLiteral("sync_space")));
      space_ = relay_.createSpace(client);
      // The local source belongs to the space, so that its files stay listed.
      configuration.execute("UPDATE plugin_instance_configs SET owner=? WHERE instance_id='lib'",
                            space_);
    }
    // The engine comes in through the open options, so the library that the base fixture opened
    // has to be closed and opened again over the same directory.
    library_->close();
    library_.reset();
    LibraryService::OpenOptions reopen;
    reopen.directory = dir_.path();
    reopen.watchExternalChanges = false;
    reopen.syncFactory = [this](LibraryService& service) {
      AccountSyncOptions options;
      options.origin = relay_.platform.origin();
      options.secureStorage = relay_.secure;
      options.relayEngine = relay_.engine;
      auto made = std::make_unique<AccountSyncService>(
          service.repository().configuration(), service.repository().library(),
          AccountSyncService::ExecutorProvider{}, AccountSyncService::WriterProvider{}, options);
      // The raw pointer is taken before ownership moves to the library. It is borrowed: use it
      // only while library_ still holds the engine.
      engine_ = made.get();
      return std::unique_ptr<LibrarySync>(std::move(made));
    };
    library_ = test::run(LibraryService::open(reopen));
    // An ASSERT, because the next statement dereferences engine_. A failure ends SetUp here, and
    // googletest then skips the test body.
    ASSERT_NE(engine_, nullptr);
    engine_->store().put(space_, QStringLiteral("meta"), QStringLiteral("consent"),
                         OrderedJson{{"enabled", true}});
    film("f");
  }

  void film(const QString& id) {
    item(id, "Harbor Lights", std::nullopt,
         {{"kind", "movie"}, {"title", "Harbor Lights"}, {"overview", "A keeper."}});
  }
  // Ties a local file to the platform's id for it. The local id is both the record's key and its
  // local_id, while the platform id is fixed at R1, so history seeded under R1 belongs to
  // whichever resource is bound.
  void bind(const QString& resource) {
    engine_->store().put(space_, QStringLiteral("resource_binding"), resource,
                         OrderedJson{{"local_id", toStd(resource)},
                                     {"resource_uid", "R1"},
                                     {"name", "Harbor Lights v1.mkv"}});
  }
  GlassButton* historyButton() {
    // The result of the wait is dropped and the button looked up afresh, so after a timeout the
    // caller gets null.
    test::waitUntil([this] { return find<GlassButton>("detail-watch-history") != nullptr; });
    return find<GlassButton>("detail-watch-history");
  }
  SyncHistoryPage* historyPage() {
    // Only the topmost route counts. The result is null with no route at all or with another kind
    // of page on top, which lets the tests use it both to wait for the page and to prove its
    // absence.
    const NavigatorRoute* top = host_->navigator()->top();
    return top ? qobject_cast<SyncHistoryPage*>(top->page.data()) : nullptr;
  }

  test::RelayFixture relay_;
  QString space_;
  AccountSyncService* engine_ = nullptr;
};

TEST_F(DetailWatchHistory, TheButtonOpensTheBoundVersionsHistoryAndARestorePlaysIt) {
  bind(QStringLiteral("r-f-1"));
  relay_.platform.setPlaybackVersion(space_, "R1", 3);
  // An unfinished viewing, 42 of 60 seconds in. Its id p1 returns below in the name of the restore
  // button, sync-history-restore-p1.
  relay_.platform.addHistoryPoint(space_, "R1",
                                  {{"checkpointId", "p1"},
                                   {"sessionId", "s1"},
                                   {"seq", 1},
                                   {"positionMs", 42000},
                                   {"durationMs", 60000},
                                   {"completed", false},
                                   {"watchGroupId", "default"}});
  open("f");
  GlassButton* button = historyButton();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name),
            "Watch history");
  EXPECT_EQ(button->height(), 44);
  EXPECT_TRUE(button->hasAction());
  test::click(button);
  ASSERT_TRUE(test::waitUntil([this] { return historyPage() != nullptr; }));
  SyncHistoryPage* history = historyPage();
  // The page was opened for film f, so R1 can only have come from the binding of r-f-1.
  EXPECT_EQ(history->resource()["resource_uid"], "R1");
  EXPECT_EQ(host_->navigator()->top()->name, "") << "pushed without a route name";
  EXPECT_EQ(history->findChild<QWidget*>("sync-history-artwork"), nullptr);
  // The page is pushed before its points have arrived, so the wait covers both the end of loading
  // and the row's button.
  ASSERT_TRUE(test::waitUntil([history] {
    return !history->loading() && history->findChild<QWidget*>("sync-history-restore-p1");
  }));

  test::click(history->findChild<QWidget*>("sync-history-restore-p1"));
  ASSERT_TRUE(test::waitUntil([this] { return find("settings-dialog-confirm") != nullptr; }));
  test::click(find("settings-dialog-confirm"));
  ASSERT_TRUE(test::waitUntil([this] { return played_->started == 1; }));
  // The way back through the binding: a point stored under R1 starts the local version r-f-1.
  EXPECT_EQ(played_->versions.front().id, "r-f-1");
}

TEST_F(DetailWatchHistory, WithoutABindingAfterOneCycleANotificationShowsInstead) {
  open("f");
  // Taken after the page has opened, so that growth of the log is counted from just before the
  // click.
  const int cycles = relay_.platform.log().size();
  test::click(historyButton());
  ASSERT_TRUE(test::waitUntil([this] { return !host_->toast().isEmpty(); }));
  EXPECT_EQ(host_->toast(),
            "This media is not synced yet. Check its source and sync status in Settings.");
  EXPECT_EQ(host_->toaster()->current()->kind(), FeedbackKind::Info);
  EXPECT_GT(relay_.platform.log().size(), cycles) << "one sync cycle ran first";
  EXPECT_EQ(historyPage(), nullptr);

  // A cycle that fails: its code instead.
  relay_.platform.fault("GET", "/v1/data/changes",
                        test::PlatformFault::error(400, "feed_unavailable", 5));
  test::click(historyButton());
  // Waits for the code itself, since the first notification may still be showing and a check for
  // any text could pass at once.
  ASSERT_TRUE(test::waitUntil([this] { return host_->toast().contains("feed_unavailable"); }));
  EXPECT_EQ(host_->toast(), "Sync could not finish (feed_unavailable). Cached data is retained.");
  EXPECT_EQ(host_->toaster()->current()->kind(), FeedbackKind::Error);
  EXPECT_EQ(historyPage(), nullptr);

  // Sync switched off: the button goes.
  engine_->disable();
  // The page stays open throughout, so the button has to follow the engine's state without a
  // reopening.
  EXPECT_TRUE(test::waitUntil([this] { return find("detail-watch-history") == nullptr; }));
}

TEST_F(DetailWatchHistory, TheTelevisionLayoutHasTheActionToo) {
  bind(QStringLiteral("r-f-1"));
  // The layout switch outlives a single test. Resetting it in a destructor also covers an ASSERT
  // that returns early, which would otherwise leave later tests in the television layout.
  struct Television {
    Television() { AppExperience::setTelevisionForTesting(true); }
    ~Television() { AppExperience::setTelevisionForTesting(false); }
  } television;
  open("f");
  ASSERT_TRUE(page_->television());
  ASSERT_TRUE(test::waitUntil([this] { return find<TvAction>("tv-detail-watch-history"); }));
  auto* action = find<TvAction>("tv-detail-watch-history");
  EXPECT_EQ(action->accessibleName(), "Watch history");
  test::click(action);
  EXPECT_TRUE(test::waitUntil([this] { return historyPage() != nullptr; }));
}

}  // namespace
}  // namespace cdl
