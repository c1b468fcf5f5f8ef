/*
 * Runs the sources page in a test window over a fixture that supplies a source manager, a scanner
 * and a log, then works it by clicks, drags and keys. The harness finds widgets by object name,
 * and most tests follow one path: prepare the fixture, build the harness, act, wait for the
 * controller to go idle, then compare widgets with the manager's state. The work is asynchronous,
 * so effects are polled for instead of being read straight after a click. Port and route factories
 * are registered outside the fixture, so tests install them before use and clear them at the end.
 */
#include "features/sources/view/source_page.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include "core/async/detach.h"
#include "features/sources/view/source_presentation.h"
#include "features/sources/view/source_routes.h"
#include "features/sources/view/widgets/source_list_widgets.h"
#include "l10n/source_page_texts.h"
#include "tests/support/qt_printers.h"
#include "tests/support/scroll_gestures.h"
#include "tests/support/sources_screen_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/content_row.h"

namespace cdl {
namespace {

using test::run;

// Holds the fixture by reference, so the fixture must be declared first and outlive it. The page's
// play callback captures this object's address, so a harness has to stay where it was built; the
// test that needs to control its lifetime keeps it in a unique_ptr.
struct SourcePageHarness {
  test::SourcesScreenFixture& fixture;
  std::unique_ptr<test::UiHost> host;
  // Becomes null when the page is deleted, which lets settle() test it before touching the
  // controller and lets one test delete the page on purpose.
  QPointer<SourcePage> page;
  QList<SourceSelection> played;

  // With library set to false the page gets a null scanner, which is how a test builds a page that
  // has no file sources to manage. The constructor ends with settle(), so a test starts from a
  // page that has finished its first load.
  explicit SourcePageHarness(test::SourcesScreenFixture& f, Brightness b = Brightness::Dark,
                             const QString& locale = "en", bool library = true)
      : fixture(f), host(std::make_unique<test::UiHost>(b, locale)) {
    page = new SourcePage(&f.sources(), library ? f.scanner() : nullptr,
                          [this](SourceSelection s) { played.append(std::move(s)); });
    host->showPage(page);
    settle();
  }
  ~SourcePageHarness() {
    // A selection handed to the play callback brings its stream along, and nothing else in the
    // harness closes it. Releasing the streams here lets a test that plays a file end without
    // cleaning up itself.
    for (SourceSelection& s : played)
      if (s.stream) run(s.stream->release());
  }
  // Waits until the controller reports that it is not busy. The page pointer is checked first, so
  // a page deleted meanwhile makes the wait fail instead of reading freed memory.
  void settle() {
    EXPECT_TRUE(test::waitUntil([&] {
      QApplication::processEvents();
      return page && !page->controller()->state().busy;
    }));
    // The busy flag can drop before the widgets show the new state. Two more rounds deliver events
    // queued by that last change, and then the events those handlers queued in turn.
    QApplication::processEvents();
    QApplication::processEvents();
  }
  // Delivers pending events before searching, so a queued redraw is applied first. The result is
  // null when no widget has both the name and the type T. Redraws replace rows, so look a widget
  // up again after one instead of keeping the raw pointer.
  template <typename T = QWidget>
  T* w(const QString& name) {
    QApplication::processEvents();
    return host->findChild<T*>(name);
  }
  QString text(const QString& name) {
    auto* label = w<QLabel>(name);
    // A missing label yields a readable marker instead of a null dereference, so a failed
    // comparison prints the name that was not found.
    return label ? label->text() : QString("<missing %1>").arg(name);
  }
  // Opens a row's menu and chooses an entry.
  void choose(const QString& menu, const QString& entry) {
    auto* actions = w<SourceActionsMenu>(menu);
    // A failed ASSERT leaves this helper but not the test that called it, so the test goes on and
    // later checks may fail as well. The name is streamed to show which menu was meant.
    ASSERT_TRUE(actions) << menu.toStdString();
    test::click(actions->button());
    ASSERT_TRUE(actions->isOpen());
    auto* button = actions->popup()->findChild<QAbstractButton*>(entry);
    ASSERT_TRUE(button) << entry.toStdString();
    ASSERT_TRUE(button->isEnabled()) << entry.toStdString();
    test::click(button);
  }
  // Reads the action list without opening the menu: an entry counts as enabled when it carries a
  // callback. An absent key records a failure of its own, so expecting false proves that the entry
  // exists and is disabled, not that it is missing.
  bool entryEnabled(const QString& menu, const QString& entry) {
    auto* actions = w<SourceActionsMenu>(menu);
    for (const SourceRowAction& a : actions->actions())
      if (a.key == entry) return bool(a.onPressed);
    ADD_FAILURE() << entry.toStdString();
    return false;
  }
  QWidget* dialog() { return w("settings-form-dialog"); }
  // Waits for the dialog to open before clicking and to be gone afterwards, so callers may use it
  // straight after choose(). The dialog closing does not mean that the confirmed action is
  // complete; callers wait for its effect separately.
  void answer(bool yes) {
    ASSERT_TRUE(test::waitUntil([&] { return dialog() != nullptr; }));
    test::click(w(yes ? "source-dialog-confirm" : "source-dialog-cancel"));
    ASSERT_TRUE(test::waitUntil([&] { return dialog() == nullptr; }));
  }
  // Taken from the theme of the page under test, so the same comparison works in the light and the
  // dark look.
  QColor destructive() { return AppTheme::of(page).colors.destructive; }
  QColor statusColor(const QString& id) {
    auto* label = w<AppText>("source-status-" + id);
    return label ? label->palette().color(QPalette::WindowText) : QColor();
  }
  void shot(const QString& name) { test::screenshot(host.get(), name); }
};

TEST(SourcePageTest, AnEmptyPageInvitesToConnectStorageInEveryLookAndLanguage) {
  for (const Brightness b : {Brightness::Light, Brightness::Dark})
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("zh_Hant")}) {
      // The locale is set before the fixture and the page are built, so their texts are made under
      // it. It is restored at the end of each round, after both are gone. The wording is compared
      // in English only; the other rounds check the widgets and take a screenshot.
      test::ScopedLocale scoped(locale);
      test::SourcesScreenFixture f;
      SourcePageHarness h(f, b, locale);
      ASSERT_TRUE(h.w("sources-empty"));
      if (locale == "en") {
        EXPECT_EQ(h.text("sources-empty"), "Connect your storage. Organize your media.");
        EXPECT_EQ(h.w<AppButton>("add-source-empty")->text(), "Add media source");
        EXPECT_EQ(h.page->title(), "Sources");
      }
      EXPECT_TRUE(h.w("add-source")->isEnabled());
      h.shot(QStringLiteral("source_page_empty_%1_%2")
                 .arg(b == Brightness::Dark ? "dark" : "light", locale));
    }
}

// Four sources, each in a different condition, are prepared once and then shown by a new page for
// each look and language. The state lives in the fixture, so the rounds must not change it.
TEST(SourcePageTest, StatusLinesTellDisabledFailedExpiringAndReady) {
  test::SourcesScreenFixture f;
  f.addLocal("off", false);
  f.addLocal("broken");
  f.addLocal("fine");
  SourceConfig expiring;
  expiring.id = "nas";
  expiring.kind = SourceKind::smb;
  expiring.name = "NAS";
  expiring.address = "smb://127.0.0.1/media";
  expiring.username = "bob";
  // Three days ahead falls within the seven days named by the expected text, so the source reads
  // as expiring although its token still works.
  expiring.credentialExpiresAt = QDateTime::currentDateTimeUtc().addDays(3);
  f.save(expiring, "pw");
  // Nothing marks this source as ready directly. One browse through the manager is all that
  // happens to it before the page is expected to show Ready.
  run(f.sources().browse("fine", BrowseRequest{std::nullopt, std::nullopt, 0, 10}));
  // Index 1 stands for "broken", the second source added. Adding another source ahead of it would
  // pair the mark below with the revision of a different configuration.
  const qint64 revision = f.sources().configs()[1].revision;
  f.sources().stateStore()->mark("broken", revision, "failed",
                                 QStringLiteral("networkUnavailable"));

  for (const Brightness b : {Brightness::Light, Brightness::Dark})
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("zh_Hant")}) {
      test::ScopedLocale scoped(locale);
      SourcePageHarness h(f, b, locale);
      if (locale == "en") {
        EXPECT_EQ(h.text("source-status-off"), "Disabled");
        EXPECT_EQ(h.text("source-status-broken"), "Connection failed");
        EXPECT_EQ(h.text("source-status-nas"), "Token expires within 7 days");
        EXPECT_EQ(h.text("source-status-fine"), "Ready");
      }
      // Colours are compared in all four rounds because they do not depend on the language. An
      // expiring token is coloured like a failure, while a source the user disabled is not.
      EXPECT_NE(h.statusColor("off"), h.destructive());
      EXPECT_EQ(h.statusColor("broken"), h.destructive());
      EXPECT_EQ(h.statusColor("nas"), h.destructive());
      EXPECT_NE(h.statusColor("fine"), h.destructive());
      h.shot(QStringLiteral("source_page_status_%1_%2")
                 .arg(b == Brightness::Dark ? "dark" : "light", locale));
    }
}

// A window in another language than the process's (another window set that) names kinds in its
// own language, as it does everything else on the page.
TEST(SourcePageTest, KindNamesFollowTheWindowsLanguageNotTheProcesss) {
  test::SourcesScreenFixture f;
  f.addLocal("films");
  // No name is set, so the row has no title of the user's own to show and the page must supply the
  // wording.
  SourceConfig unnamed;
  unnamed.id = "disk";
  unnamed.kind = SourceKind::local;
  unnamed.address = f.media();
  run(f.sources().save(unnamed, QString()));
  // The two settings disagree on purpose: the window is Chinese and the process text language is
  // English. A text looked up through the process setting would appear as "Local folder", which
  // the last check rules out.
  test::ScopedLocale window("zh_Hant");
  test::ScopedTextLanguage process(TextLanguage::English);
  SourcePageHarness h(f, Brightness::Dark, "zh_Hant");
  // Joins the text of every label in the window, so the checks do not depend on which label
  // carries the kind name, and a failure prints all that was shown.
  QStringList shown;
  for (const QLabel* label : h.host->findChildren<QLabel*>()) shown << label->text();
  const QString all = shown.join('\n');
  EXPECT_TRUE(all.contains(QStringLiteral("本機資料夾"))) << all.toStdString();
  EXPECT_TRUE(all.contains(QStringLiteral("本機資料夾 · ") + f.media())) << all.toStdString();
  EXPECT_FALSE(all.contains("Local folder")) << all.toStdString();
}

// The pairs show which of the two values wins. Disabled with an expired login reads "Disabled" and
// needs no attention, so disabling hides the login problem. Ready with a rejected login reads
// "Authentication failed" and does need attention, so there the login outranks the working status.
// Failed with a verified login still reports the connection.
TEST(SourcePresentationTest, SummaryAndAttentionFollowTheTables) {
  using S = SourceApplicationStatus;
  using A = SourceAuthorization;
  // A bare widget is enough as the context for the texts; neither a page nor a source manager
  // takes part.
  QWidget context;
  struct Case {
    S status;
    A authorization;
    const char* text;
    bool attention;
  };
  for (const Case c :
       {Case{S::disabled, A::expired, "Disabled", false},
        Case{S::failed, A::verified, "Connection failed", true},
        Case{S::saved, A::expiring, "Token expires within 7 days", true},
        Case{S::ready, A::rejected, "Authentication failed · Update credentials", true},
        Case{S::ready, A::verified, "Ready", false},
        Case{S::initialized, A::configured, "Awaiting verification", false},
        Case{S::saved, A::missing, "Sign-in required", true}}) {
    EXPECT_EQ(SourcePresentation::summary(&context, c.status, c.authorization), c.text);
    EXPECT_EQ(SourcePresentation::needsAttention(c.status, c.authorization), c.attention) << c.text;
  }
}

TEST(SourcePageTest, DisablingWhileAStreamPlaysAsksWithTheCountsAndPlaybackGoesOn) {
  test::SourcesScreenFixture f;
  f.addLocal("living");
  // Opened through the manager before the page exists and held by the test, this stream is the "1
  // playing" that the dialog reports.
  auto stream = run(f.sources().resolve({"living", "/intro.mkv"}));
  SourcePageHarness h(f);
  // Cancel keeps it enabled.
  h.choose("source-menu-living", "source-toggle-living");
  ASSERT_TRUE(test::waitUntil([&] { return h.dialog() != nullptr; }));
  EXPECT_TRUE(h.text("source-dialog-text").startsWith("1 playing, 0 requests. New requests"));
  h.shot("source_page_disable_dialog_dark_en");
  h.answer(false);
  EXPECT_TRUE(f.sources().configs().first().enabled);
  h.choose("source-menu-living", "source-toggle-living");
  h.answer(true);
  // The dialog is already closed here, but the change is stored asynchronously, so the
  // configuration is polled before the page is read.
  ASSERT_TRUE(test::waitUntil([&] { return !f.sources().configs().first().enabled; }));
  h.settle();
  EXPECT_EQ(h.text("source-status-living"), "Disabled");
  // Disabling stops new use only: the stream opened earlier is still open, and the log confirms
  // that no release took place.
  EXPECT_FALSE(stream->released());
  EXPECT_EQ(f.log()->releases, 0);
  // Enabling never asks.
  h.choose("source-menu-living", "source-toggle-living");
  ASSERT_TRUE(test::waitUntil([&] { return f.sources().configs().first().enabled; }));
  EXPECT_FALSE(h.dialog());
  // The page never received this stream, so the harness will not release it; the test has to do
  // so.
  run(stream->release());
}

TEST(SourcePageTest, DeletingAsksWithTheCountsAndCancelKeepsEverything) {
  test::SourcesScreenFixture f;
  f.addLocal("nas");
  f.addFileSource("nas", "Movies");
  f.addFileSource("nas", "Shows");
  SourcePageHarness h(f);
  EXPECT_TRUE(h.w<SourceListRow>("source-nas"));
  h.choose("source-menu-nas", "source-delete-nas");
  ASSERT_TRUE(test::waitUntil([&] { return h.dialog() != nullptr; }));
  // Two file sources were added under "nas" and nothing is playing, so the question must say 2, 0
  // and 0. Both counts are read before anything is removed, and the cancel below must leave the
  // configuration in place.
  EXPECT_TRUE(h.text("source-dialog-text").contains("and its 2 file sources with everything"));
  EXPECT_TRUE(h.text("source-dialog-text").contains("0 playing items and 0 requests"));
  h.answer(false);
  EXPECT_EQ(f.sources().configs().size(), 1);
  h.choose("source-menu-nas", "source-delete-nas");
  h.answer(true);
  // The connection and its file sources are held in different places, the manager and the scanner,
  // so each removal has its own wait. Only when both are empty is the page expected to show its
  // empty state.
  ASSERT_TRUE(test::waitUntil([&] { return f.sources().configs().isEmpty(); }));
  ASSERT_TRUE(test::waitUntil([&] { return f.scanner()->fileSourceList().isEmpty(); }));
  h.settle();
  EXPECT_TRUE(h.w("sources-empty"));
}

TEST(SourcePageTest, AnOfferedSourceIsHiddenOnlyOnceItsRemovalTookEffect) {
  auto remote = std::make_shared<test::ScreenRemoteAccess>();
  remote->offered = {test::screenOffer("service_1", "Photos"),
                     test::screenOffer("service_2", "Films")};
  test::SourcesScreenFixture f(true, {}, remote);
  for (const QString& service : {QStringLiteral("service_1"), QStringLiteral("service_2")}) {
    SourceConfig config;
    // The last character of the service name makes the id: "service_1" becomes "x1", which is the
    // id used in the menu names below.
    config.id = "x" + service.right(1);
    config.kind = SourceKind::webdav;
    config.name = service == "service_1" ? "Photos" : "Films";
    config.address = "http://nas.cdl.invalid/dav";
    // These fields tie the saved configuration to the offered service. Account, connector and
    // proxy together form the key under which it is hidden, here "space_a/c1/service_2" for the
    // second one.
    SourceRemote r;
    r.proxy = service;
    r.accountId = QStringLiteral("space_a");
    r.connectorId = QStringLiteral("c1");
    r.serviceName = config.name;
    config.remote = r;
    f.save(config);
  }
  SourcePageHarness h(f);
  EXPECT_TRUE(h.w("source-x1"));
  // Cancelling removes and hides nothing.
  h.choose("source-menu-x1", "source-delete-x1");
  ASSERT_TRUE(test::waitUntil([&] { return h.dialog() != nullptr; }));
  EXPECT_TRUE(h.text("source-dialog-text").contains("Only this device’s login"));
  h.answer(false);
  EXPECT_EQ(f.sources().configs().size(), 2);
  EXPECT_TRUE(remote->hidden.isEmpty());
  // When the offered source is hidden, its configuration is already gone.
  int configsWhenHidden = -1;
  // Counts the configurations at the moment the remote side reports a change. Two were saved, so 1
  // means that the removal came first and 2 would mean that hiding did; -1 would show that the
  // callback never ran.
  remote->changed = [&] { configsWhenHidden = int(f.sources().configs().size()); };
  // The second one goes, and only then is hidden.
  h.choose("source-menu-x2", "source-delete-x2");
  h.answer(true);
  ASSERT_TRUE(test::waitUntil([&] { return !remote->hidden.isEmpty(); }));
  EXPECT_EQ(remote->hidden, QSet<QString>{"space_a/c1/service_2"});
  EXPECT_EQ(configsWhenHidden, 1);
  EXPECT_EQ(f.sources().configs().size(), 1);
}

TEST(SourcePageTest, BrowsingListsPagesGoesBackAndPlaysAFile) {
  test::SourcesScreenFixture f;
  f.addLocal("nas");
  SourcePageHarness h(f);
  h.choose("source-menu-nas", "source-browse-nas");
  h.settle();
  EXPECT_EQ(h.page->title(), "nas");
  EXPECT_FALSE(h.w("add-source")->isVisible());
  ASSERT_TRUE(h.w("source-entry-0"));
  test::click(h.w<ContentRow>("source-entry-0")->surface());  // Movies
  h.settle();
  EXPECT_EQ(h.page->title(), "Movies");
  // The folder holds 250 entries and the first load brings 100, so two more loads give 200 and
  // then 250, the last one a part page.
  EXPECT_EQ(h.page->controller()->state().entries.size(), 100);
  // Each page of entries comes under the list where it stood: the next click lands on what
  // the user saw, not on the first entry.
  auto* bar = h.w<QScrollArea>("sources-scroll")->verticalScrollBar();
  for (int expected : {200, 250}) {
    // Looked up again in each round, because loading more entries redraws the page and replaces
    // the button.
    QWidget* more = h.w("sources-load-more");
    h.w<QScrollArea>("sources-scroll")->ensureWidgetVisible(more);
    const int scrolled = bar->value();
    // A position of zero would make the check below pass even if the scroll were reset to the top,
    // so the test insists on a list that is really scrolled.
    ASSERT_GT(scrolled, 0);
    test::click(more);
    h.settle();
    EXPECT_EQ(h.page->controller()->state().entries.size(), expected);
    // Polled, since the scroll range follows the layout of the new rows and the position may be
    // restored a little after the controller goes idle.
    EXPECT_TRUE(test::waitUntil([&] { return bar->value() == scrolled; }))
        << bar->value() << " instead of " << scrolled;
  }
  EXPECT_FALSE(h.w("sources-load-more"));
  h.shot("source_page_browse_dark_en");
  // The system back goes up a folder, then out of browsing.
  EXPECT_TRUE(h.page->interceptBack());
  h.settle();
  EXPECT_EQ(h.page->title(), "nas");
  test::click(h.w<ContentRow>("source-entry-2")->surface());  // Empty
  h.settle();
  EXPECT_TRUE(h.w("sources-browse-empty"));
  test::click(h.w<ContentRow>("sources-back")->surface());
  h.settle();
  test::click(h.w<ContentRow>("source-entry-3")->surface());  // intro.mkv
  ASSERT_TRUE(test::waitUntil([&] { return h.played.size() == 1; }));
  EXPECT_EQ(h.played.first().name, "intro.mkv");
  // Returns true while there is a folder or a browsing session to leave. Once browsing has ended
  // it returns false, which leaves the back gesture to the host.
  EXPECT_TRUE(h.page->interceptBack());
  h.settle();
  EXPECT_FALSE(h.page->controller()->state().browsing);
  EXPECT_FALSE(h.page->interceptBack());
  EXPECT_EQ(h.page->title(), "Sources");
}

TEST(SourcePageTest, AFileOpenedAfterThePageClosedIsReleasedNotPlayed) {
  test::SourcesScreenFixture f;
  f.addLocal("nas");
  auto h = std::make_unique<SourcePageHarness>(f);
  h->choose("source-menu-nas", "source-browse-nas");
  h->settle();
  // Installed after the folder has been listed, so it holds up the opening of the file and not the
  // browsing before it.
  auto gate = std::make_shared<test::Gate>();
  f.log()->gate = gate;
  test::click(h->w<ContentRow>("source-entry-3")->surface());
  // Deleting the page any earlier would miss the case: the request must already be under way and
  // waiting at the gate.
  ASSERT_TRUE(test::waitUntil([&] { return f.log()->running == 1; }));
  int played = 0;
  // The harness outlives the page, so the list of played selections can still be read. settle()
  // may not be used from here on, as it needs a live page.
  delete h->page.data();
  gate->open();
  // One release shows that the late stream was closed by the code that opened it, since nothing
  // reached the play callback and the harness has nothing to release.
  ASSERT_TRUE(test::waitUntil([&] { return f.log()->releases == 1; }));
  played = int(h->played.size());
  EXPECT_EQ(played, 0);
}

TEST(SourcePageTest, APageWithoutALibraryOffersNoFileSourceActions) {
  test::SourcesScreenFixture f;
  f.addLocal("nas");
  SourcePageHarness h(f, Brightness::Dark, "en", false);
  auto* menu = h.w<SourceActionsMenu>("source-menu-nas");
  ASSERT_TRUE(menu);
  // Checks for keys and not for enabled entries: without a library the scan and add entries are
  // left out altogether, while a disabled connection keeps them greyed.
  QStringList keys;
  for (const SourceRowAction& a : menu->actions()) keys.append(a.key);
  EXPECT_FALSE(keys.contains("source-scan-nas"));
  EXPECT_FALSE(keys.contains("source-add-file-nas"));
  EXPECT_TRUE(keys.contains("source-browse-nas"));
  EXPECT_FALSE(h.w("orphan-card"));
}

// The page redraws every row on each change (every half second while a scan runs): an actions
// menu the user has open stays open, and its entry still runs, with the redraw after it.
TEST(SourcePageTest, AnOpenActionsMenuOutlivesARedrawAndItsEntryStillRuns) {
  test::SourcesScreenFixture f;
  f.addLocal("a");
  f.addLocal("b");
  SourcePageHarness h(f);
  // Held weakly, so a redraw that destroyed the open menu would turn this null and fail the check
  // below instead of leaving a dangling pointer.
  QPointer<SourceActionsMenu> menu = h.w<SourceActionsMenu>("source-menu-a");
  ASSERT_TRUE(menu);
  test::click(menu->button());
  ASSERT_TRUE(menu->isOpen());
  // Expanding the other source forces a redraw without touching the open menu's own row.
  h.page->controller()->setExpanded("b", true);
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  ASSERT_TRUE(menu && menu->isOpen());
  test::click(menu->popup()->findChild<QAbstractButton*>("source-browse-a"));
  ASSERT_TRUE(test::waitUntil([&] {
    // Objects passed to deleteLater() may survive processEvents() when control has not returned to
    // an event loop. Delivering the deferred deletions here lets old widgets really go during the
    // wait, so the entry has to work in spite of it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return h.page->controller()->state().browsing.has_value();
  }));
  EXPECT_EQ(h.page->controller()->state().browsing->id, "a");
}

TEST(SourcePageTest, SyncSpaceOpensTheSharingPageAndReloadsOnReturn) {
  auto remote = std::make_shared<test::ScreenRemoteAccess>();
  remote->session = true;
  remote->offered.append(test::screenOffer(QString("service_1"), QString("Share 1")));
  test::SourcesScreenFixture f(true, {}, remote);
  run(f.sources().syncDiscoveredSources());
  SourceManager* given = nullptr;
  // Replaces the real sharing page with an empty widget and records the manager it is given. The
  // factory refers to a local variable of this test, so it has to be unregistered before the test
  // returns.
  SourceRoutes::registerRoute(SourceRoutes::kAccountSyncPage,
                              [&given](const SourceRouteArgs& args) -> QWidget* {
                                given = args.manager;
                                auto* page = new QWidget;
                                page->setObjectName("sync-space-page");
                                return page;
                              });
  {
    SourcePageHarness h(f);
    // The entry is enabled because a page is registered for the route; the connector section test,
    // which registers none, expects it to be disabled.
    ASSERT_TRUE(h.entryEnabled("connector-section-menu", "connector-sync-space"));
    h.choose("connector-section-menu", "connector-sync-space");
    ASSERT_TRUE(test::waitUntil([&] { return h.host->navigator()->depth() == 2; }));
    EXPECT_EQ(h.host->navigator()->top()->name, SourceRoutes::kAccountSyncPage);
    EXPECT_EQ(given, &f.sources());
    bool reloaded = false;
    // The reload may start and finish between two polls, so it is caught through the signal. The
    // connection is made before the pop, or the busy phase could be missed.
    QObject::connect(h.page->controller(), &SourcesController::changed, [&] {
      if (h.page->controller()->state().busy) reloaded = true;
    });
    ASSERT_TRUE(h.host->navigator()->maybePop());
    EXPECT_TRUE(test::waitUntil([&] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return reloaded;
    }));
    h.settle();
  }
  SourceRoutes::registerRoute(SourceRoutes::kAccountSyncPage, {});
}

// The list pulled down past its top refreshes the connector directory once per pull, as the
// sync button does; a scroll of the list does not.
TEST(SourcePageTest, PullingTheListDownRefreshesTheConnectorDirectory) {
  auto remote = std::make_shared<test::ScreenRemoteAccess>();
  remote->session = true;
  remote->offered.append(test::screenOffer(QStringLiteral("service_1"), QStringLiteral("Share 1")));
  test::SourcesScreenFixture f(true, {}, remote);
  SourcePageHarness h(f);
  auto* scroll = h.w<QScrollArea>("sources-scroll");
  ASSERT_NE(scroll, nullptr);
  // The start-up refresh of a signed-in account first.
  ASSERT_TRUE(test::waitUntil([&] { return remote->refreshes >= 1 && !h.page->syncing(); }));
  h.settle();
  const int before = remote->refreshes;
  // A positive distance pulls the content down past its top and must add exactly one refresh; the
  // negative one further down merely scrolls and must add none.
  ASSERT_TRUE(test::dragScrollArea(scroll, 240));
  EXPECT_TRUE(test::waitUntil([&] { return remote->refreshes == before + 1; }));
  h.settle();
  ASSERT_TRUE(test::dragScrollArea(scroll, -120));
  QApplication::processEvents();
  EXPECT_EQ(remote->refreshes, before + 1);
}

TEST(SourcePageTest, TheConnectorSectionCountsCollapsesAndNotesARefreshError) {
  auto remote = std::make_shared<test::ScreenRemoteAccess>();
  remote->session = true;
  for (int i = 1; i <= 5; ++i)
    remote->offered.append(
        test::screenOffer(QString("service_%1").arg(i), QString("Share %1").arg(i)));
  test::SourcesScreenFixture f(true, {}, remote);
  run(f.sources().syncDiscoveredSources());
  {
    SourcePageHarness h(f);
    ASSERT_TRUE(h.w("connector-section"));
    EXPECT_EQ(h.w<SourceListRow>("connector-section-toggle")->titleView()->text(),
              "From Connector (5)");
    EXPECT_TRUE(h.w("discovered-service_3"));
    EXPECT_FALSE(h.entryEnabled("connector-section-menu", "connector-sync-space"));
    h.shot("source_page_connector_dark_en");
    // Collapsing hides the offered rows but leaves the sync button, so the directory can still be
    // refreshed.
    test::click(h.w<SourceListRow>("connector-section-toggle")->tapArea());
    h.settle();
    EXPECT_FALSE(h.w("discovered-service_3"));
    EXPECT_TRUE(h.w("sync-connector-sources"));
  }
  // Signed in with nothing pending and a refresh error: the section and its note, no rows.
  remote->offered.clear();
  remote->error = QStringLiteral("offline");
  // A second page is built on the same fixture to read the changed remote state from the start.
  // The error alone keeps the section visible, and with the error cleared the third page shows no
  // section at all.
  SourcePageHarness h(f);
  EXPECT_TRUE(h.w("connector-section"));
  EXPECT_TRUE(h.w("connector-sync-failed"));
  EXPECT_FALSE(h.w("discovered-service_1"));
  remote->error.reset();
  SourcePageHarness plain(f);
  EXPECT_FALSE(plain.w("connector-section"));
}

TEST(SourcePageTest, AConnectorCatalogueThatCannotBeReadSaysSoAndWhy) {
  for (const Brightness b : {Brightness::Light, Brightness::Dark})
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("zh_Hant")}) {
      test::ScopedLocale scoped(locale);
      auto remote = std::make_shared<test::ScreenRemoteAccess>();
      remote->session = true;
      remote->catalogFailure = QStringLiteral("Invalid source catalog entry");
      test::SourcesScreenFixture f(true, {}, remote);
      SourcePageHarness h(f, b, locale);
      ASSERT_TRUE(h.w("connector-section"));
      auto* note = h.w<AppText>("connector-catalog-unreadable");
      ASSERT_TRUE(note);
      // The sentence around the reason is translated, but the reason itself is shown word for word
      // as the remote side gave it, in both languages.
      EXPECT_EQ(note->text(), locale == "en"
                                  ? "The Connector's source list could not be read: Invalid "
                                    "source catalog entry"
                                  : "無法讀取 Connector 的來源列表：Invalid source catalog entry");
      h.shot(QStringLiteral("source_page_catalog_unreadable_%1_%2")
                 .arg(b == Brightness::Dark ? "dark" : "light", locale));
    }
}

}  // namespace
}  // namespace cdl

namespace cdl {
namespace {

TEST(HiddenConnectorSourcesDialogTest, RestoringTheLastHiddenSourceLeavesTheDialogOpenAndEmpty) {
  auto remote = std::make_shared<test::ScreenRemoteAccess>();
  remote->session = true;
  remote->offered = {test::screenOffer("service_1", "Photos"),
                     test::screenOffer("service_2", "Films")};
  // The key is account, connector and service joined by slashes, the same form that deleting an
  // offered source adds to this set.
  remote->hidden = {"space_a/c1/service_1"};
  test::SourcesScreenFixture f(true, {}, remote);
  run(f.sources().syncDiscoveredSources());
  SourcePageHarness h(f);
  EXPECT_FALSE(h.w("discovered-service_1"));
  EXPECT_TRUE(h.w("discovered-service_2"));
  h.choose("connector-section-menu", "connector-hidden-sources");
  ASSERT_TRUE(test::waitUntil([&] { return h.w("hidden-restore-service_1") != nullptr; }));
  // The list takes its height from its content: 160 with one hidden source listed, and 80 below
  // once it is empty.
  EXPECT_EQ(h.w("hidden-sources")->height(), 160);
  h.shot("source_hidden_sources_dark_en");
  test::click(h.w("hidden-restore-service_1"));
  ASSERT_TRUE(test::waitUntil([&] { return h.w("hidden-sources-empty") != nullptr; }));
  EXPECT_TRUE(remote->hidden.isEmpty());
  // Restoring the last entry must not close the dialog; the user does that, here with Escape.
  // After that the restored source is back among the offered rows of the page.
  EXPECT_TRUE(h.dialog());
  EXPECT_EQ(h.w("hidden-sources")->height(), 80);
  QTest::keyClick(h.dialog(), Qt::Key_Escape);
  ASSERT_TRUE(test::waitUntil([&] { return h.dialog() == nullptr; }));
  h.settle();
  EXPECT_TRUE(h.w("discovered-service_1"));
}

}  // namespace
}  // namespace cdl

namespace cdl {
namespace {

// The file-source screens as the page sees them: rows are plain labels, scans are recorded.
class RecordingFileSourcesPort : public FileSourcesPort {
 public:
  // The state comes straight from the public fields below. Setting a field notifies nobody, so a
  // test must emit changed() afterwards for the page to read it again.
  bool scanning() const override { return scanningNow; }
  std::optional<Failure> failure() const override { return failed; }
  // Keeps each request as a list of its own, so a test can tell one scan of two sources from two
  // scans of one.
  void scan(QStringList ids) override { scans.append(ids); }
  void addFileSource(QWidget*, const QString& connectionId) override { added.append(connectionId); }
  QWidget* row(const FileSource& source, const std::optional<SourceConfig>& config,
               std::function<void(SourceSelection)>) override {
    auto* label = new QLabel(source.name.value_or("-"));
    label->setObjectName("file-source-" + source.id);
    // Marks a row whose connection has no configuration. The name falls back to "-" when the file
    // source has none.
    label->setProperty("orphan", !config.has_value());
    return label;
  }
  void dispose() override {}

  bool scanningNow = false;
  std::optional<Failure> failed;
  QList<QStringList> scans;
  QStringList added;
};

// Installs the recording port for as long as the object lives. It must be created before the
// harness, because the page asks the factory for its port. The destructor clears the factory,
// whose lambda holds this object's address.
struct RecordingPortScope {
  RecordingFileSourcesPort* port = nullptr;
  RecordingPortScope() {
    FileSourcesPorts::setFactory([this](LibraryScanner&, SourceManager&) {
      auto made = std::make_unique<RecordingFileSourcesPort>();
      // Ownership goes to the caller of the factory, so this pointer is valid only while that
      // owner keeps the port, and it refers to the latest one made.
      port = made.get();
      return std::unique_ptr<FileSourcesPort>(std::move(made));
    });
  }
  ~RecordingPortScope() { FileSourcesPorts::setFactory({}); }
};

TEST(SourcePageFileSourcesTest, FileSourceCountsReadOneOrManyInEveryLanguage) {
  struct Case {
    const char* locale;
    qint64 count;
    const char* text;
  };
  // In English only 1 takes the singular and 0 takes the plural; the Chinese forms do not change
  // with the number.
  for (const Case& c : {Case{"en", 1, "1 file source"}, Case{"en", 2, "2 file sources"},
                        Case{"en", 0, "0 file sources"}, Case{"zh_Hans", 1, "1 个文件源"},
                        Case{"zh_Hans", 4, "4 个文件源"}, Case{"zh_Hant", 1, "1 個檔案來源"}}) {
    test::ScopedLocale scoped(c.locale);
    EXPECT_EQ(sourcePageFileSourceCount(nullptr, c.count), QString::fromUtf8(c.text)) << c.locale;
  }
  // Where a person reads it: the connection's row and the question before deleting it.
  RecordingPortScope scope;
  test::SourcesScreenFixture f;
  f.addLocal("nas");
  f.addFileSource("nas", "Movies");
  SourcePageHarness h(f);
  QStringList texts;
  for (QLabel* label : h.w("source-nas")->findChildren<QLabel*>()) texts << label->text();
  // "· 1 file sources" would pass this filter too, as it contains the searched text. The next
  // check, that no label has the plural, is what rules it out.
  EXPECT_EQ(texts.filter("· 1 file source").size(), 1) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.filter("file sources").isEmpty()) << texts.join(" | ").toStdString();
  h.choose("source-menu-nas", "source-delete-nas");
  ASSERT_TRUE(test::waitUntil([&] { return h.dialog() != nullptr; }));
  EXPECT_TRUE(h.text("source-dialog-text").contains("and its 1 file source with everything"))
      << h.text("source-dialog-text").toStdString();
  h.answer(false);
}

TEST(SourcePageFileSourcesTest, AHiddenPageDoesNoWorkAndCatchesUpWhenShown) {
  RecordingPortScope scope;
  test::SourcesScreenFixture f;
  f.addLocal("nas");
  f.addFileSource("nas", "Films");
  SourcePageHarness h(f);
  auto counted = [&](const QString& count) {
    QStringList texts;
    for (QLabel* label : h.w("source-nas")->findChildren<QLabel*>()) texts << label->text();
    return !texts.filter(count).isEmpty();
  };
  ASSERT_TRUE(counted("· 1 file source"));
  h.page->setVisible(false);
  // A redraw gives the scroll area a new content widget, so comparing this pointer tells whether
  // the page was rebuilt.
  QPointer<QWidget> built = h.w<QScrollArea>("sources-scroll")->widget();
  int heard = 0;
  QObject::connect(h.page->controller(), &SourcesController::changed, [&] { ++heard; });
  f.addFileSource("nas", "Shows");
  // Shows that the change did reach the controller. Without this wait an unchanged page might only
  // mean that nothing had happened yet.
  ASSERT_TRUE(test::waitUntil([&] { return heard > 0; }));
  h.settle();
  EXPECT_EQ(h.w<QScrollArea>("sources-scroll")->widget(), built.data());
  h.page->setVisible(true);
  h.settle();
  EXPECT_NE(h.w<QScrollArea>("sources-scroll")->widget(), built.data());
  EXPECT_TRUE(counted("· 2 file sources"));
}

TEST(SourcePageFileSourcesTest, AManySourcesPageComesWholeInOrderAndRedrawsKeepScrollAndFocus) {
  RecordingPortScope scope;
  test::SourcesScreenFixture f;
  QStringList ids;
  for (int i = 0; i < 24; ++i) {
    // Padded to two digits, "s00" to "s23", so that ordering by text and by number gives the same
    // sequence.
    ids << QStringLiteral("s%1").arg(i, 2, 10, QChar('0'));
    f.addLocal(ids.last());
  }
  SourcePageHarness h(f);
  // Qt gives a widget keyboard focus only in the active window, so the focus checks below need
  // this.
  QApplication::setActiveWindow(h.host.get());
  auto* scroll = h.w<QScrollArea>("sources-scroll");
  // The rows in the column's order, each once, a divider between two connections.
  auto whole = [&] {
    QWidget* content = scroll->widget();
    QStringList rows;
    int dividers = 0;
    for (int i = 0; content && i < content->layout()->count(); ++i)
      if (QWidget* w = content->layout()->itemAt(i)->widget()) {
        if (w->objectName() == QLatin1String("source-divider")) ++dividers;
        // "source-" has seven characters, so "source-s05" gives "s05". A divider gives "divider",
        // which is not among the ids and is therefore not taken for a row.
        if (ids.contains(w->objectName().mid(7))) rows << w->objectName().mid(7);
      }
    // Comparing the lists catches missing, doubled and misplaced rows at once. 24 rows need 23
    // dividers, none before the first or after the last.
    return rows == ids && dividers == ids.size() - 1;
  };
  ASSERT_TRUE(test::waitUntil(whole));
  QScrollBar* bar = scroll->verticalScrollBar();
  bar->setValue(bar->maximum());
  const int bottom = bar->value();
  ASSERT_GT(bottom, 0);
  auto lastMenu = [&] {
    // Searched anew on each call, as every redraw makes new buttons; the focus must move to the
    // new one of the same row.
    auto* menu = scroll->widget()->findChild<SourceActionsMenu*>("source-menu-s23");
    return menu ? static_cast<QWidget*>(menu->button()) : nullptr;
  };
  QPointer<QWidget> focused = lastMenu();
  focused->setFocus(Qt::OtherFocusReason);
  // Two redraws, the second while the first is still making rows.
  QPointer<QWidget> built = scroll->widget();
  Q_EMIT scope.port->changed();
  QApplication::processEvents();
  QApplication::processEvents();
  Q_EMIT scope.port->changed();
  ASSERT_TRUE(test::waitUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The wait ends when the content is a new widget, the old one is destroyed, the rows are
    // complete and the last row's new menu button has the focus.
    return scroll->widget() != built && !built && whole() && lastMenu() &&
           lastMenu()->hasFocus();
  })) << "focus on "
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                      : std::string("nothing"));
  // More than one match would mean that rows of the interrupted redraw were left behind.
  EXPECT_EQ(scroll->findChildren<QWidget*>("source-s23").size(), 1);
  EXPECT_EQ(bar->value(), bottom);
}

// The source form as the page sees it: it saves a local connection, then closes as saved.
QCoro::Task<void> sourcePageSaveAndClose(QPointer<QWidget> page, SourceManager* manager,
                                         SourceConfig config) {
  // The parameters are taken by value, so the coroutine keeps its own copies after the timer
  // callback that started it has returned. The page is held weakly, since the form may be closed
  // while the save is running.
  QCoro::Task<SourceSaveResult> saving = manager->save(config, QString());
  co_await std::move(saving);
  // The true value is the result the form closes with, which tells the sources page that something
  // was saved.
  if (page) SourceRoutes::finish(page, std::any(true));
}

TEST(SourcePageFileSourcesTest, ANewConnectionOffersAddFolderAtOnceWithTheFocusOnIt) {
  RecordingPortScope scope;
  test::SourcesScreenFixture f;
  f.addLocal("nas");
  f.addFileSource("nas", "Movies");
  const QString folder = f.media();
  SourceRoutes::registerRoute(
      SourceRoutes::kSourceInstanceForm, [folder](const SourceRouteArgs& args) -> QWidget* {
        auto* page = new QWidget;
        SourceConfig config;
        config.id = "videos";
        config.kind = SourceKind::local;
        config.name = "Videos";
        config.address = folder;
        SourceManager* manager = args.manager;
        // Once pushed: a save may complete before the factory returns.
        QTimer::singleShot(0, page, [page, manager, config] {
          detach(sourcePageSaveAndClose(page, manager, config), "test form");
        });
        return page;
      });
  SourcePageHarness h(f);
  QApplication::setActiveWindow(h.host.get());
  // A connection that has its folders shows no such step.
  EXPECT_FALSE(h.w("source-add-folder-nas"));
  test::click(h.w("add-source"));
  QWidget* next = nullptr;
  ASSERT_TRUE(test::waitUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    next = h.w("source-add-folder-videos");
    // The focus is part of the condition because the button can appear before it receives the
    // focus. The message tells the two failures apart: no button, or a button without focus.
    return next != nullptr && next->hasFocus();
  })) << (next ? "not focused; the focus is on " : "no button; the focus is on ")
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                      : std::string("nothing"));
  EXPECT_EQ(qobject_cast<AppButton*>(next)->text(), "Add folder");
  // The visible text stays short, while the accessible name says which connection the folder goes
  // to, since several rows may offer the same step.
  EXPECT_EQ(next->accessibleName(), "Add a folder to Videos");
  // It keeps the focus through the redraws that follow, and Enter or a click starts it.
  Q_EMIT scope.port->changed();
  h.settle();
  // The redraw replaced the button, so the earlier pointer must not be used any more.
  next = h.w("source-add-folder-videos");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->hasFocus());
  QTest::keyClick(next, Qt::Key_Space);
  ASSERT_TRUE(test::waitUntil([&] { return scope.port->added == QStringList{"videos"}; }));
  h.shot("source_page_next_step_dark_en");
  SourceRoutes::registerRoute(SourceRoutes::kSourceInstanceForm, {});
}

TEST(SourcePageFileSourcesTest, GroupsOfferRescanAndAddFolderOnlyWhenTheyCanRun) {
  RecordingPortScope scope;
  test::SourcesScreenFixture f;
  f.addLocal("nas");
  f.addLocal("off", false);
  const QString movies = f.addFileSource("nas", "Movies");
  const QString shows = f.addFileSource("nas", "Shows");
  // No connection called "gone" exists, so this file source belongs in the orphan card; Movies,
  // whose connection is present, must not appear there.
  f.addFileSource("gone", "Lost");
  SourcePageHarness h(f);
  ASSERT_TRUE(scope.port);
  EXPECT_TRUE(h.w("orphan-card"));
  EXPECT_TRUE(h.w("orphan-card")->findChild<QLabel*>("file-source-" + movies) == nullptr);
  EXPECT_TRUE(h.entryEnabled("source-menu-nas", "source-scan-nas"));
  EXPECT_TRUE(h.entryEnabled("source-menu-nas", "source-add-file-nas"));
  // For a disabled connection these entries are still listed, but without a callback.
  // entryEnabled() would report a failure if they were missing.
  EXPECT_FALSE(h.entryEnabled("source-menu-off", "source-scan-off"));
  EXPECT_FALSE(h.entryEnabled("source-menu-off", "source-add-file-off"));
  EXPECT_FALSE(h.entryEnabled("source-menu-off", "source-browse-off"));
  // Collapsed groups show no file-source rows; expanding shows both, indented.
  EXPECT_FALSE(h.w("file-source-" + movies));
  test::click(h.w<SourceListRow>("source-nas")->tapArea());
  h.settle();
  ASSERT_TRUE(h.w("file-source-" + movies));
  EXPECT_TRUE(h.w("file-source-" + shows));
  h.choose("source-menu-nas", "source-scan-nas");
  ASSERT_TRUE(test::waitUntil([&] { return scope.port->scans.size() == 1; }));
  // One request carries both ids in the order in which the file sources were added.
  EXPECT_EQ(scope.port->scans.first(), (QStringList{movies, shows}));
  h.choose("source-menu-nas", "source-add-file-nas");
  ASSERT_TRUE(test::waitUntil([&] { return scope.port->added == QStringList{"nas"}; }));

  // With none of them enabled, Rescan is off; while scanning, Add folder too and back is held.
  f.scanner()->setFileSourceEnabled(movies, false);
  f.scanner()->setFileSourceEnabled(shows, false);
  scope.port->scanningNow = true;
  scope.port->failed = FileSourcesPort::Failure::scan;
  // Both port fields were set by hand, so this signal is what makes the page read them and redraw.
  Q_EMIT scope.port->changed();
  h.settle();
  EXPECT_FALSE(h.entryEnabled("source-menu-nas", "source-scan-nas"));
  EXPECT_FALSE(h.entryEnabled("source-menu-nas", "source-add-file-nas"));
  EXPECT_EQ(h.w<AppAlert>("file-source-failure")->titleView()->text(),
            "Scan failed. Indexed media is retained; you can retry.");
  // The page is not browsing here, so the true result comes from the running scan: back is
  // consumed and the page stays open.
  EXPECT_TRUE(h.page->interceptBack());
  h.shot("source_page_file_sources_dark_en");
}

}  // namespace
}  // namespace cdl
