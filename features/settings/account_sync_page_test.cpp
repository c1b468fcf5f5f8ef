/*
 * Puts the sharing and sync page over a space model, an engine and a fake platform, then checks
 * what its sections show and which requests they send. A test first shapes the platform's data,
 * signs out or adds a device, then calls open(), which shows a new page and waits until it is
 * idle. The readers such as find() and texts() look at the current page_, so another open()
 * switches them to the new page. Tests that need a half-done state hold an answer back with a
 * fault and release it later.
 */
#include "features/settings/account_sync_page.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QProgressBar>

#include "capabilities/sources/source_manager.h"
#include "capabilities/space/space_model.h"
#include "core/capabilities/plugin_exception.h"
#include "data/sources/config/source_configuration_service.h"
#include "data/sync/sync_store.h"
#include "tests/support/space_engine_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/settings_section.h"

namespace cdl {
namespace {

using test::PlatformFault;
using test::run;
using Section = SpaceSettingsSection;

// The profile load and the device registration, the two requests that the tests fail, hold back or
// count.
const QByteArray kSyncCurrentPath = "/v1/spaces/current";
const QByteArray kSyncRegisterPath = "/v1/spaces/devices/register";

// The engine fixture and the model are made on first use, so a test can change the platform before
// the model or the page exists, or drop f_ and model_ and start again with a new platform.
class AccountSyncPageTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The page uses the model and the sources, so the window goes first. The source manager's
    // dispose() is awaited while the manager still exists, and the model goes before the engine it
    // refers to, since f_ is destroyed last.
    host_.reset();
    if (sources_) run(sources_->dispose());
    model_.reset();
  }

  test::SpaceEngineFixture& f() {
    if (!f_) f_ = std::make_unique<test::SpaceEngineFixture>();
    return *f_;
  }
  std::shared_ptr<SpaceModel> model() {
    if (!model_) model_ = std::make_shared<SpaceModel>(*f().engine);
    return model_;
  }
  // Another device registered first: this one joins as a member.
  void becomeMember() {
    // Writes an admin into the platform's device list. It must run before the page registers this
    // device, which would otherwise become the administrator itself.
    f().platform().syncBook(f().space).devices[QStringLiteral("dev_admin")] = {
        {"deviceId", "dev_admin"}, {"role", "admin"}, {"watchGroupId", "default"}, {"version", 1}};
  }
  void signOut() { run(f().spaceSession->logout()); }

  // The page on the test window, after its start-up load.
  AccountSyncPage* open(Section section = Section::overview,
                        std::optional<QString> device = std::nullopt,
                        Brightness brightness = Brightness::Light, const QString& locale = "en") {
    // The old window takes its page with it, so page_ and pointers found earlier may not be used
    // until the new page is stored.
    host_.reset();
    host_ = std::make_unique<test::UiHost>(brightness, locale);
    host_->resize(720, 1100);
    page_ = new AccountSyncPage(section, model(), sources_.get(), {}, std::nullopt, device);
    host_->showPage(page_);
    // The start-up load sends requests, so the page is ready only once it is loaded and idle. A
    // test that holds one of those answers back has to build the page itself.
    EXPECT_TRUE(test::waitUntil([&] { return page_->loaded() && !page_->busy(); }));
    QApplication::processEvents();
    return page_;
  }
  template <typename W = QWidget>
  W* find(const QString& name) {
    // Pending events run first, because a change in the model may have queued a rebuild. Search
    // again after an action: a pointer from before may belong to a widget that has been replaced.
    QApplication::processEvents();
    return page_->findChild<W*>(name);
  }
  // Every text shown on the page's list, in order.
  QStringList texts() {
    QApplication::processEvents();
    QStringList out;
    // isVisibleTo(page_) looks at the widgets up to the page, so texts in a hidden section are
    // left out whether or not the window itself is shown.
    for (AppText* text : page_->body()->findChildren<AppText*>())
      if (text->isVisibleTo(page_) && !text->text().isEmpty()) out << text->text();
    return out;
  }
  QStringList buttons() {
    QStringList out;
    for (AppButton* button : page_->body()->findChildren<AppButton*>())
      if (button->isVisibleTo(page_)) out << button->text();
    return out;
  }
  // An empty text means that there is no failure line, so a test can compare with QString() to
  // prove its absence.
  QString failureLine() {
    auto* alert = find<AppAlert>("sync-failure");
    return alert ? alert->titleView()->text() : QString();
  }
  QString description(const QString& row) {
    auto* found = find<SettingsRow>(row);
    return found && found->descriptionView() ? found->descriptionView()->text() : QString();
  }
  // Reads a text value only; a row whose trailing widget is a button, or a row that is missing,
  // gives an empty text.
  QString trailing(const QString& row) {
    auto* found = find<SettingsRow>(row);
    auto* text = found ? qobject_cast<AppText*>(found->trailing()) : nullptr;
    return text ? text->text() : QString();
  }
  void tap(const QString& row) {
    // ASSERT returns from this helper alone; the test itself carries on after a missing row.
    auto* found = find<SettingsRow>(row);
    ASSERT_NE(found, nullptr) << row.toStdString();
    test::click(found);
  }

  std::unique_ptr<test::SpaceEngineFixture> f_;
  std::unique_ptr<SourceManager> sources_;
  std::shared_ptr<SpaceModel> model_;
  std::unique_ptr<test::UiHost> host_;
  AccountSyncPage* page_ = nullptr;
};

TEST_F(AccountSyncPageTest, WithoutAnAccountTheHomeInvitesAndOffersOnlyEnabling) {
  signOut();
  // Signing out may send a request of its own. Clearing the log after it lets the later count of
  // zero speak for the page alone.
  f().platform().clearLog();
  open();
  EXPECT_EQ(page_->title(), "Sharing & Sync");
  const QStringList shown = texts();
  ASSERT_FALSE(shown.isEmpty());
  EXPECT_EQ(shown.front(),
            "Create or join a space to share media and watch history. No email needed.");
  EXPECT_EQ(buttons(), QStringList{"Enable space sync"});
  EXPECT_EQ(find<SettingsRow>("sync-space-state")->label(), "Space sync paused");
  EXPECT_EQ(find("sync-current-device-role"), nullptr);
  EXPECT_EQ(find("space-nav-groups"), nullptr);
  // Neither the device nor the overview was asked for.
  EXPECT_EQ(f().platform().log().size(), 0);
  EXPECT_EQ(test::controlsWithoutNames(page_), QStringList{});
}

TEST_F(AccountSyncPageTest, WithAnAccountTheHomeShowsTheRoleAndThreeSections) {
  // In the default set-up this device is the only one, hence the administrator's role and the
  // device count of 1.
  open();
  EXPECT_EQ(find<SettingsRow>("sync-current-device-role")->label(), "This device’s role");
  EXPECT_EQ(trailing("sync-current-device-role"), "Administrator");
  QStringList titles;
  for (SettingsSection* section : page_->body()->findChildren<SettingsSection*>())
    if (section->header() && section->headerShown()) titles << section->header()->text();
  EXPECT_EQ(titles, (QStringList{"Family watching", "Media and connections", "Space settings"}));
  EXPECT_EQ(find<AppText>("space-nav-groups-summary")->text(), "Default watch group");
  EXPECT_EQ(find<AppText>("space-nav-devices-summary")->text(), "1");
  EXPECT_EQ(description("space-nav-media"), "Shared sources 0 · Resources 0");
  EXPECT_NE(find("space-nav-connections"), nullptr);
  EXPECT_EQ(find<AppText>("space-nav-sync-summary")->text(), "Space sync enabled");
  EXPECT_EQ(failureLine(), QString());
  EXPECT_EQ(test::controlsWithoutNames(page_), QStringList{});

  // A home row opens its section on a page of its own, over the same model.
  tap("space-nav-sync");
  ASSERT_TRUE(test::waitUntil([&] { return host_->navigator()->depth() == 2; }));
  auto* sub = qobject_cast<AccountSyncPage*>(host_->navigator()->top()->page.data());
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->section(), Section::sync);
  EXPECT_EQ(sub->title(), "Sync and preferences");
  EXPECT_EQ(host_->navigator()->top()->name, "space_sync");
  // The same model pointer proves that the sub-page shares its state with the home page instead of
  // loading its own.
  EXPECT_EQ(sub->space(), page_->space());
}

TEST_F(AccountSyncPageTest, AMemberSeesNoRecordsInTheAdminSections) {
  becomeMember();
  open();
  EXPECT_EQ(trailing("sync-current-device-role"), "Family member");
  EXPECT_EQ(find("space-nav-connections"), nullptr);
  // A section whose records a member may not see, its device if it takes one, and the title it
  // still shows.
  struct Case {
    Section section;
    std::optional<QString> device;
    const char* title;
  };
  const Case cases[] = {
      {Section::sources, {}, "Shared sources"},
      {Section::connections, {}, "Connectors and remote access"},
      {Section::services, {}, "Media services"},
      {Section::diagnostics, {}, "Connection details and diagnostics"},
      {Section::device, QStringLiteral("dev_admin"), "Devices and pairing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(spaceSectionName(c.section).toStdString());
    open(c.section, c.device);
    EXPECT_EQ(page_->title(), c.title);
    // The comparison covers the whole list, so a stray row beside the message would fail too.
    EXPECT_EQ(texts(), QStringList{"No shared records yet."});
    EXPECT_EQ(find("connector-connection-details"), nullptr);
  }
}

TEST_F(AccountSyncPageTest, ASubPageOfAReplacedAccountShowsOnlyNoRecords) {
  open(Section::sync);
  ASSERT_NE(find("sync-space-controls"), nullptr);
  // Another space on the same session: neither the account nor the cached profile match.
  const QString other = f().relay.createSpace(*f().spaceSession);
  ASSERT_NE(other, f().space);
  model()->disable();  // any notification rebuilds the page
  // The sub-page was opened for the first space, so its controls must go once the session belongs
  // to another one.
  ASSERT_TRUE(test::waitUntil([&] { return find("sync-space-controls") == nullptr; }));
  EXPECT_EQ(texts(), QStringList{"No shared records yet."});

  // The home list is never hidden that way.
  open();
  EXPECT_NE(find("sync-current-device-role"), nullptr);
}

TEST_F(AccountSyncPageTest, TheCatalogBarCountsTheUploadedResources) {
  f().bindSource();
  // 26 resources need two batches: 25 fill the first and one is left for the second.
  for (int i = 0; i < 26; ++i)
    f().addResource(QStringLiteral("r%1").arg(i), QStringLiteral("\\Movies\\f%1.mkv").arg(i),
                    QStringLiteral("f%1.mkv").arg(i));
  open();
  EXPECT_EQ(find("sync-catalog-progress"), nullptr);
  // The second batch waits: the first one's 25 are up.
  int batches = 0;
  test::FakePlatform& platform = f().platform();
  // Runs for each batch request. The fault is set while the first is being handled, so it catches
  // the second, whose answer is then held.
  platform.onResourceBatch = [&](Json&) {
    if (++batches == 1)
      platform.fault("POST", "/v1/data/resources/batch",
                     PlatformFault::held(PlatformFault::Delivery::stallHead));
  };
  QFuture<void> cycle = f().engine->synchronize();
  ASSERT_TRUE(test::waitUntil([&] { return find("sync-catalog-progress") != nullptr; }));
  ASSERT_TRUE(test::waitUntil([&] {
    auto* text = find<AppText>("sync-catalog-progress-text");
    return text && text->text() == "Uploading media catalog: 25 / 26";
  }));
  // The bar counts in thousandths: 25 * 1000 / 26 is 961 in integer division.
  EXPECT_EQ(find<QProgressBar>("sync-catalog-bar")->value(), 25 * 1000 / 26);
  // The bar moves on the first answer; the second batch may still be on its way.
  ASSERT_TRUE(test::waitUntil([&] { return platform.server().heldAnswers() == 1; }));
  platform.releaseHeld();
  // The cycle can end only after the held answer is released, so waiting for it any earlier would
  // hang.
  run(awaitFuture(cycle));
  ASSERT_TRUE(test::waitUntil([&] { return find("sync-catalog-progress") == nullptr; }));
  // Counted aside once the bindings moved.
  EXPECT_TRUE(test::waitUntil(
      [&] { return description("space-nav-media") == "Shared sources 1 · Resources 26"; }))
      << description("space-nav-media").toStdString();
}

TEST_F(AccountSyncPageTest, TheFailureLineNamesTheCode) {
  struct Case {
    const char* code;
    const char* shown;
  };
  // The two linking codes share one sentence; the other two are named in brackets inside the
  // general one.
  const Case cases[] = {
      {"sync_unavailable", "Sync could not finish (sync_unavailable). Cached data is retained."},
      {"account_has_space",
       "This account or space is already linked. Use the existing space; data from different "
       "spaces is not merged automatically."},
      {"space_has_account",
       "This account or space is already linked. Use the existing space; data from different "
       "spaces is not merged automatically."},
      {"sync_device_revoked",
       "Sync could not finish (sync_device_revoked). Cached data is retained."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The fault must be in place before open(), because the page's start-up load asks for this
    // path.
    f().platform().fault("GET", kSyncCurrentPath, PlatformFault::error(409, c.code));
    open();
    EXPECT_EQ(page_->error(), QString::fromLatin1(c.code));
    EXPECT_EQ(failureLine(), QString::fromUtf8(c.shown));
    // The page's own code never offers the restore.
    EXPECT_EQ(find("sync-restore-device"), nullptr);
  }
}

TEST_F(AccountSyncPageTest, ThePagesCodeWinsAndOnlyARevokedEngineOffersTheRestore) {
  // The engine's last cycle failed: this device was revoked.
  f().platform().fault("GET", kSyncCurrentPath, PlatformFault::error(403, "sync_device_revoked"));
  // A failed cycle leaves its code in the engine. The page opened next has no error of its own and
  // shows that one.
  f().cycle();
  ASSERT_EQ(f().engine->lastFailure(), QStringLiteral("sync_device_revoked"));
  open(Section::account);
  EXPECT_EQ(failureLine(), "Sync could not finish (sync_device_revoked). Cached data is retained.");
  auto* restore = find<AppButton>("sync-restore-device");
  ASSERT_NE(restore, nullptr);
  EXPECT_EQ(restore->text(), "Sign in again to restore this device");
  EXPECT_TRUE(restore->isEnabled());

  // A failing action's own code is shown over the engine's; the restore stays offered.
  f().platform().fault("GET", kSyncCurrentPath, PlatformFault::error(409, "account_has_space"));
  auto* refresh = find<QAbstractButton>("sync-space-refresh");
  ASSERT_NE(refresh, nullptr);
  test::click(refresh);
  ASSERT_TRUE(test::waitUntil([&] { return !page_->busy() && page_->error(); }));
  EXPECT_EQ(failureLine(),
            "This account or space is already linked. Use the existing space; data from "
            "different spaces is not merged automatically.");
  EXPECT_NE(find("sync-restore-device"), nullptr);

  // A space without an e-mail account restores through its recovery key; a cancel sends nothing.
  ASSERT_TRUE(model()->anonymous());
  f().platform().clearLog();
  test::click(find<QAbstractButton>("sync-restore-device"));
  QWidget* dialog = nullptr;
  ASSERT_TRUE(test::waitUntil(
      [&] { return (dialog = host_->findChild<QWidget*>("settings-form-dialog")) != nullptr; }));
  EXPECT_TRUE(page_->busy());
  test::click(dialog->findChild<QAbstractButton*>("sync-space-recover-cancel"));
  ASSERT_TRUE(test::waitUntil([&] { return !page_->busy(); }));
  // The code left by the failed refresh is gone too: the restore started a new run, and a cancel
  // is not an error.
  EXPECT_EQ(page_->error(), std::nullopt);
  EXPECT_EQ(f().platform().log().size(), 0);
}

TEST_F(AccountSyncPageTest, AFailedSourceLoadShowsItsCodeAndTheOverviewStillLoads) {
  SourceManagerOptions options;
  // Opening the configuration throws a plain runtime_error, which has to reach the page as the
  // code writeFailed.
  options.openConfiguration = []() -> std::unique_ptr<SourceConfigurationService> {
    throw std::runtime_error("disk gone");
  };
  options.capture = [](QString, OrderedJson) {};
  sources_ = std::make_unique<SourceManager>(options);
  f().platform().clearLog();
  open();
  EXPECT_EQ(page_->error(), QStringLiteral("writeFailed"));
  EXPECT_EQ(failureLine(), "Sync could not finish (writeFailed). Cached data is retained.");
  // One request each shows that the failed source load did not stop the profile load or the
  // registration.
  EXPECT_EQ(f().platform().count("GET", kSyncCurrentPath), 1);
  EXPECT_EQ(f().platform().count("POST", kSyncRegisterPath), 1);
  EXPECT_EQ(trailing("sync-current-device-role"), "Administrator");
}

TEST_F(AccountSyncPageTest, WhileTheDeviceRegistersItsRoleIsNotConfirmed) {
  // The held registration keeps the page busy. open() would wait for it to become idle, so the
  // window and the page are built by hand here.
  f().platform().fault("POST", kSyncRegisterPath,
                       PlatformFault::held(PlatformFault::Delivery::stallHead));
  host_ = std::make_unique<test::UiHost>(Brightness::Light, "en");
  page_ = new AccountSyncPage(Section::overview, model(), nullptr);
  host_->showPage(page_);
  ASSERT_TRUE(test::waitUntil([&] { return page_->busy() && find("sync-busy") != nullptr; }));
  EXPECT_EQ(trailing("sync-current-device-role"), "Not confirmed — sync to check");
  f().platform().releaseHeld();
  ASSERT_TRUE(test::waitUntil([&] { return page_->loaded(); }));
  EXPECT_EQ(trailing("sync-current-device-role"), "Administrator");
  EXPECT_EQ(find("sync-busy"), nullptr);
}

TEST_F(AccountSyncPageTest, SpaceDetailsFollowTheProfile) {
  // The platform's profile and what the page makes of it. A version of nullopt means that no
  // version row may exist.
  struct Case {
    const char* name;
    Json current;
    const char* key;
    std::optional<QString> version;
  };
  // No key, a key with a backup, then two versions that give no row: 0 because only positive
  // numbers count, "3" because it is text.
  const Case cases[] = {
      {"no key", {{"keyId", nullptr}}, "Not set up", std::nullopt},
      {"backed up",
       {{"keyId", "k1"}, {"hasKeyBackup", true}, {"recoveryVersion", 2}},
       "Established · recoverable with the recovery key",
       QStringLiteral("2")},
      {"version 0",
       {{"keyId", "k1"}, {"hasKeyBackup", false}, {"recoveryVersion", 0}},
       "Established",
       std::nullopt},
      {"version text", {{"keyId", "k1"}, {"recoveryVersion", "3"}}, "Established", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the profile on the platform; the open() after it loads that profile, so each case
    // starts with a new page.
    f().platform().syncBook(f().space).current = c.current;
    open(Section::account);
    EXPECT_EQ(description("sync-space-id"), f().space);
    EXPECT_EQ(description("sync-space-linked-email"), "Not linked");
    EXPECT_EQ(description("sync-space-key"), QString::fromUtf8(c.key));
    EXPECT_EQ(trailing("sync-space-recovery-version"), c.version.value_or(QString()));
    EXPECT_EQ(find("sync-space-recovery-version") != nullptr, c.version.has_value());
  }
  // Revoked devices count in neither number.
  test::FakePlatform::SyncBook& book = f().platform().syncBook(f().space);
  // Counted are this device as admin and dev_m as member. dev_r is an admin but revoked, so the
  // admins stay at 1.
  book.devices[QStringLiteral("dev_m")] = {{"deviceId", "dev_m"}, {"role", "member"}};
  book.devices[QStringLiteral("dev_r")] = {
      {"deviceId", "dev_r"}, {"role", "admin"}, {"revoked", true}};
  open(Section::account);
  EXPECT_EQ(description("sync-space-roles"), "Admins 1 · Members 1");
  EXPECT_EQ(trailing("sync-space-roles"), "Administrator");
  EXPECT_EQ(description("sync-space-resources"), "Shared sources 0 · Resources 0");
}

TEST_F(AccountSyncPageTest, ConnectorsCountTheirServicesAndServicesNameTheirConnector) {
  // c1 has a name and a status with a translation. c2 has neither, so it shows its id and
  // "offline" as sent.
  f().platform().setResources(
      f().space, "connectors",
      Json::array({{{"connectorId", "c1"}, {"name", "Home"}, {"status", "enabled"}},
                   {{"connectorId", "c2"}, {"status", "offline"}}}));
  // s1 belongs to c1, s2 to a connector that is not listed, s3 to none. Only s1 is counted, which
  // leaves c1 with 1 service and c2 with 0.
  f().platform().setResources(f().space, "services",
                              Json::array({{{"serviceId", "s1"},
                                            {"name", "Jellyfin"},
                                            {"type", "jellyfin"},
                                            {"connectorId", "c1"},
                                            {"status", "disabled"}},
                                           {{"serviceId", "s2"}, {"connectorId", "c9"}},
                                           {{"serviceId", "s3"}, {"type", "plex"}}}));
  open(Section::connections);
  EXPECT_EQ(find<SettingsRow>("sync-connector-c1")->label(), "Home");
  EXPECT_EQ(description("sync-connector-c1"), "1 service");
  EXPECT_EQ(trailing("sync-connector-c1"), "Enabled");
  EXPECT_EQ(find<SettingsRow>("sync-connector-c2")->label(), "c2");
  EXPECT_EQ(description("sync-connector-c2"), "0 services");
  EXPECT_EQ(trailing("sync-connector-c2"), "offline");
  EXPECT_EQ(find<AppText>("space-nav-services-summary")->text(), "3");
  EXPECT_NE(find("space-nav-diagnostics"), nullptr);
  // The connections page leads to the services by a row with their number, 3, and does not list
  // them itself.
  EXPECT_EQ(find("sync-space-services"), nullptr);

  open(Section::services);
  EXPECT_EQ(find<SettingsRow>("sync-service-s1")->label(), "Jellyfin");
  EXPECT_EQ(description("sync-service-s1"), "jellyfin · Home");
  EXPECT_EQ(trailing("sync-service-s1"), "Disabled");
  // No type and an unlisted connector leave the bare id c9.
  EXPECT_EQ(description("sync-service-s2"), "c9");
  EXPECT_EQ(description("sync-service-s3"), "plex");
  EXPECT_EQ(find("sync-space-connectors"), nullptr);

  // Without any: one row each.
  f().platform().setResources(f().space, "connectors", Json::array());
  f().platform().setResources(f().space, "services", Json::array());
  open(Section::connections);
  EXPECT_EQ(find<SettingsRow>("sync-no-connector")->label(),
            "No Connector is bound to this Space.");
  open(Section::services);
  EXPECT_EQ(find<SettingsRow>("sync-no-services")->label(), "No media services yet.");
}

TEST_F(AccountSyncPageTest, AMemberSeesOnlyDisconnectInTheAccountSection) {
  open(Section::account);
  for (const char* row : {"sync-space-overview", "space-link-email-row", "space-recovery-key-row",
                          "space-disconnect-row"})
    EXPECT_NE(find(row), nullptr) << row;
  EXPECT_EQ(find<AppButton>("space-link-email")->text(), "Link an email account");
  EXPECT_EQ(description("space-link-email-row"), "Link an email to access this space with it.");

  // The first open() has already registered this device as the administrator. A new platform is
  // needed before becomeMember() can put another admin first; f() and model() make both anew at
  // their next use.
  f_.reset();
  model_.reset();
  becomeMember();
  open(Section::account);
  for (const char* row : {"sync-space-overview", "space-link-email-row", "space-recovery-key-row"})
    EXPECT_EQ(find(row), nullptr) << row;
  EXPECT_NE(find("space-disconnect-row"), nullptr);
  // The sign-out row belongs to an email account; a member on a space session has none.
  EXPECT_EQ(find("space-email-logout"), nullptr);

  // Without an account the list is empty.
  signOut();
  open(Section::account);
  EXPECT_EQ(texts(), QStringList{});
}

TEST_F(AccountSyncPageTest, WithTheEmailAccountTheDeviceIsNotPreparedAndSignOutIsOffered) {
  // The space session has to end first, so that the login gives an account without one.
  signOut();
  f().platform().addAccount("a@example.org", "correct horse battery");
  run(model()->login("a@example.org", "correct horse battery"));
  ASSERT_TRUE(model()->accountId().has_value());
  ASSERT_FALSE(model()->usesSpaceSession());
  f().platform().clearLog();
  open(Section::account);
  // For an email account the profile is loaded, but this device is not registered.
  EXPECT_EQ(f().platform().count("POST", kSyncRegisterPath), 0);
  EXPECT_GE(f().platform().count("GET", kSyncCurrentPath), 1);
  EXPECT_EQ(find<SettingsRow>("space-email-account")->label(), "a@example.org");
  EXPECT_EQ(find<AppButton>("space-email-logout")->text(), "Sign out");
  // Nothing of the space session's section.
  EXPECT_EQ(find("space-disconnect-row"), nullptr);
  EXPECT_EQ(find("space-link-email-row"), nullptr);

  test::click(find<QAbstractButton>("space-email-logout"));
  // Both are awaited, because the account can disappear while the run that signs out is still
  // going on.
  ASSERT_TRUE(test::waitUntil([&] { return !model()->accountId() && !page_->busy(); }));
}

TEST_F(AccountSyncPageTest, TheSyncControlsFollowConsentAndPendingWork) {
  open(Section::sync);
  EXPECT_EQ(find<SettingsRow>("sync-space-state")->label(), "Space sync enabled");
  EXPECT_EQ(description("sync-space-state"), f().space);
  // The list of buttons is compared whole, so "Enable space sync" must be absent while sync is on.
  EXPECT_EQ(buttons(), (QStringList{"Sync now", "Pause sync"}));
  EXPECT_EQ(find("space-data-pending"), nullptr);
  // The upload counts show zeros too.
  EXPECT_EQ(trailing("sync-progress-queued"), "0");
  EXPECT_EQ(trailing("sync-progress-unmapped"), "0");

  // A proposal written straight to the store stands for a change not yet uploaded. The page is
  // opened again so that it reads the new count.
  f().store().put(f().space, QStringLiteral("proposal"), QStringLiteral("p1"),
                  OrderedJson{{"document_id", "media:m1"}});
  open(Section::sync);
  EXPECT_EQ(trailing("space-data-pending"), "1");

  test::click(find<QAbstractButton>("sync-pause"));
  ASSERT_TRUE(test::waitUntil([&] { return find("sync-pause") == nullptr; }));
  EXPECT_EQ(find<SettingsRow>("sync-space-state")->label(), "Space sync paused");
  EXPECT_EQ(buttons(), QStringList{"Enable space sync"});
  EXPECT_FALSE(model()->enabled());

  // Enabling asks first; a cancel changes nothing, a confirmation switches sync on.
  test::click(find<QAbstractButton>("sync-enable"));
  QWidget* dialog = nullptr;
  ASSERT_TRUE(
      test::waitUntil([&] { return (dialog = host_->findChild<QWidget*>("settings-dialog")); }));
  // The question comes before the run, so the page is still idle.
  EXPECT_FALSE(page_->busy());
  test::click(dialog->findChild<AppButton*>("settings-dialog-cancel"));
  // Waits until the first dialog is gone, otherwise the next search by name could find it again.
  ASSERT_TRUE(test::waitUntil([&] { return !host_->findChild<QWidget*>("settings-dialog"); }));
  EXPECT_FALSE(model()->enabled());
  test::click(find<QAbstractButton>("sync-enable"));
  ASSERT_TRUE(
      test::waitUntil([&] { return (dialog = host_->findChild<QWidget*>("settings-dialog")); }));
  test::click(dialog->findChild<AppButton*>("settings-dialog-confirm"));
  ASSERT_TRUE(test::waitUntil([&] { return model()->enabled() && !page_->busy(); }));
  ASSERT_TRUE(test::waitUntil([&] { return find("sync-pause") != nullptr; }));
}

TEST_F(AccountSyncPageTest, TheAccountAndConnectorActionsOpenTheirPages) {
  open(Section::connections);
  // The number of loads so far is the base for the comparison after the binding page is closed.
  const int overviews = f().platform().count("GET", kSyncCurrentPath);
  tap("space-bind-connector");
  ASSERT_TRUE(test::waitUntil([&] { return host_->navigator()->depth() == 2; }));
  EXPECT_EQ(host_->navigator()->top()->page->objectName(), "ConnectorBindingPage");
  // Left without binding: the overview is not reloaded.
  ASSERT_TRUE(host_->navigator()->maybePop());
  ASSERT_TRUE(test::waitUntil([&] {
    // Deferred deletes are delivered by hand, because processing events inside a test may not run
    // them, and the popped page would linger.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return host_->navigator()->depth() == 1;
  }));
  QApplication::processEvents();
  EXPECT_EQ(f().platform().count("GET", kSyncCurrentPath), overviews);
  EXPECT_FALSE(page_->busy());

  open(Section::account);
  test::click(find<QAbstractButton>("space-link-email"));
  ASSERT_TRUE(test::waitUntil([&] { return host_->navigator()->depth() == 2; }));
  EXPECT_EQ(host_->navigator()->top()->page->objectName(), "PlatformLoginPage");
  // Signing in goes on outside the page's runner, so the page under it is idle.
  EXPECT_FALSE(page_->busy());
  ASSERT_TRUE(host_->navigator()->maybePop());

  // The recovery key dialog keeps the page busy while it is open.
  ASSERT_TRUE(test::waitUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return host_->navigator()->depth() == 1;
  }));
  test::click(find<QAbstractButton>("space-recovery-key"));
  QWidget* dialog = nullptr;
  ASSERT_TRUE(test::waitUntil(
      [&] { return (dialog = host_->findChild<QWidget*>("settings-form-dialog")) != nullptr; }));
  EXPECT_TRUE(page_->busy());
  // Built while the page is busy, the button is disabled, so the space cannot be left while the
  // key dialog is open.
  EXPECT_FALSE(find<QAbstractButton>("space-disconnect")->isEnabled());
  test::click(dialog->findChild<QAbstractButton*>("sync-space-recovery-saved"));
  ASSERT_TRUE(test::waitUntil([&] { return !page_->busy(); }));
  EXPECT_EQ(page_->error(), std::nullopt);
}

TEST_F(AccountSyncPageTest, DisconnectingAsksThenLeavesAndClosesASubPage) {
  // Taps disconnect on the given page and answers the question with the named dialog button. Its
  // ASSERT lines leave only this lambda, not the test.
  auto disconnect = [&](AccountSyncPage* page, const char* button) {
    QAbstractButton* leave = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
      // The button is searched for until it is enabled, as a page still busy may have it disabled
      // or not built yet.
      leave = page->findChild<QAbstractButton*>("space-disconnect");
      return leave && leave->isEnabled();
    }));
    test::click(leave);
    QWidget* dialog = nullptr;
    ASSERT_TRUE(test::waitUntil(
        [&] { return (dialog = host_->findChild<QWidget*>("settings-dialog")) != nullptr; }));
    EXPECT_EQ(dialog->findChild<AppText*>("settings-dialog-title")->text(),
              "Disconnect this space");
    test::click(dialog->findChild<AppButton*>(button));
  };
  open();
  tap("space-nav-account");
  ASSERT_TRUE(test::waitUntil([&] { return host_->navigator()->depth() == 2; }));
  auto* sub = qobject_cast<AccountSyncPage*>(host_->navigator()->top()->page.data());
  ASSERT_TRUE(test::waitUntil([&] { return sub->loaded(); }));
  // The cancelled round comes first: the account has to survive it before the confirmed round may
  // remove it.
  disconnect(sub, "settings-dialog-cancel");
  ASSERT_TRUE(test::waitUntil([&] { return !sub->busy(); }));
  EXPECT_TRUE(model()->accountId().has_value());
  disconnect(sub, "settings-dialog-confirm");
  ASSERT_TRUE(test::waitUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return host_->navigator()->depth() == 1;
  }));
  EXPECT_EQ(model()->accountId(), std::nullopt);
  // page_ is still the home page. With the sub-page closed it must show the invitation, because
  // the account is gone from the model they share.
  ASSERT_TRUE(test::waitUntil([&] { return find("space-invitation") != nullptr; }));
  // Said once, above the sync rows, not again as the state row's description.
  EXPECT_EQ(texts().count(
                "Create or join a space to share media and watch history. No email needed."),
            1)
      << texts().join('\n').toStdString();
}

TEST_F(AccountSyncPageTest, HomeScreenshotsInBothLanguagesAndThemes) {
  // Two languages times two themes give four screenshots, such as sharing_home_en_light.
  for (const QString locale : {"en", "zh_Hant"}) {
    test::ScopedLocale scoped(locale);
    for (const Brightness b : {Brightness::Light, Brightness::Dark}) {
      open(Section::overview, std::nullopt, b, locale);
      const QStringList shown = texts();
      if (locale == "en") {
        for (const char* text :
             {"This device’s role", "Administrator", "Family watching", "Viewing groups",
              "Default watch group", "Devices and pairing", "Media and connections", "Shared media",
              "Connectors and remote access", "Space settings", "Sync and preferences",
              "Space sync enabled", "Account and recovery"})
          EXPECT_TRUE(shown.contains(QString::fromUtf8(text))) << text;
      } else {
        EXPECT_EQ(page_->title(), "共享與同步");
        for (const char* text : {"此裝置的角色", "管理員", "家庭觀看", "預設觀看群組", "媒體與連線",
                                 "空間設定", "空間同步已啟用", "帳戶與復原"})
          EXPECT_TRUE(shown.contains(QString::fromUtf8(text))) << text;
      }
      EXPECT_EQ(test::controlsWithoutNames(page_), QStringList{});
      const QString suffix =
          locale + (b == Brightness::Light ? QStringLiteral("_light") : QStringLiteral("_dark"));
      EXPECT_TRUE(test::screenshot(host_.get(), "sharing_home_" + suffix));
    }
  }
}

}  // namespace
}  // namespace cdl
