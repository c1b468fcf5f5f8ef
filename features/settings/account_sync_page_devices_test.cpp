/*
 * Drives the device, group and device-card sections of the account sync page against a fake
 * platform, checking the texts, buttons and platform requests that result. The fixture seeds
 * device and group records in the platform's book, builds a space model on the engine, and shows
 * pages in a test window. A test opens a section with open(), which waits for its load, and then
 * reads it through helpers that look widgets up by object name in page_. When a click pushes
 * another page, page_ still refers to the old one until a test repoints it. Changes are checked
 * both on the page and in the book or the count of requests sent.
 */
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include "capabilities/space/space_model.h"
#include "features/settings/account_sync_page.h"
#include "features/settings/sync_space_page.h"
#include "features/settings/watch_group_dialog.h"
#include "tests/support/space_engine_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_text.h"
#include "ui/components/settings_section.h"

namespace cdl {
namespace {

using test::run;

// A space of four devices: this one (the admin, in "Kids"), a Windows PC whose model is its
// name, a device of a platform outside the table in a group nobody named, and a revoked one.
class SpaceDevicesPage : public ::testing::Test {
 protected:
  // The records go into the book before the model is built and any page is opened, so the first
  // load already finds them.
  SpaceDevicesPage() {
    f_.cycle();
    self_ = f_.engine->localDeviceId().value_or(QString());
    f_.platform().setDeviceGroup(f_.space, self_, "g-kids");
    // "g-unnamed", used by dev_haiku below, is left out on purpose, which gives a group that has a
    // member but no name. "g-attic" is the reverse: a name with no members.
    book().watchGroups = Json::array({{{"watchGroupId", "g-kids"}, {"name", "Kids"}},
                                      {{"watchGroupId", "g-attic"}, {"name", "Attic"}}});
    addDevice("dev_win", {{"name", "Den PC"},
                          {"model", "Den PC"},
                          {"platform", "windows"},
                          {"os_version", "11"},
                          {"app_version", "1.2.3"},
                          {"watchGroupId", "g-kids"}});
    // The blanks around the model and the blank app version are test input: the card must show
    // "BeBox" trimmed and no version at all.
    addDevice("dev_haiku", {{"name", "Retro"},
                            {"model", " BeBox "},
                            {"platform", "haiku"},
                            {"app_version", "  "},
                            {"watchGroupId", "g-unnamed"}});
    // With no watchGroupId this device falls into the default group, and being revoked it must not
    // be counted there.
    addDevice("dev_old", {{"name", "Old phone"}, {"platform", "ios"}, {"revoked", true}});
    model_ = std::make_shared<SpaceModel>(*f_.engine);
    host_ = std::make_unique<test::UiHost>(Brightness::Light);
    host_->resize(720, 900);
    host_->show();
  }
  // The window goes before the model is disposed, so that no page on screen is left using a
  // disposed model.
  ~SpaceDevicesPage() override {
    host_.reset();
    model_->dispose();
  }

  test::FakePlatform::SyncBook& book() { return f_.platform().syncBook(f_.space); }
  // Replaces any record already stored under the id, then copies the fields over the defaults, so
  // a caller could also override "role".
  void addDevice(const QString& id, Json fields) {
    Json& device = book().devices[id];
    device = {{"deviceId", toStd(id)}, {"role", "member"}};
    for (auto it = fields.begin(); it != fields.end(); ++it) device[it.key()] = it.value();
  }
  // Opens a page of the section over the model and waits for its load.
  AccountSyncPage* open(SpaceSettingsSection section, std::optional<QString> group = std::nullopt,
                        std::optional<QString> device = std::nullopt) {
    page_ = new AccountSyncPage(section, model_, nullptr, {}, group, device);
    host_->showPage(page_);
    // EXPECT is used because an ASSERT macro cannot return from a function that yields a value; a
    // page that fails to load therefore still reaches the caller.
    EXPECT_TRUE(test::waitUntil([this] { return page_->loaded() && !page_->busy(); }));
    QApplication::processEvents();
    return page_;
  }
  // Searches the whole tree below the page, hidden widgets included, so a null result means the
  // widget does not exist, not that it is merely hidden. Pending events run first so that the
  // latest changes are in place.
  template <typename W = QWidget>
  W* find(const QString& name) {
    QApplication::processEvents();
    return page_ ? page_->findChild<W*>(name) : nullptr;
  }
  QString description(const QString& row) {
    auto* found = find<SettingsRow>(row);
    return found && found->descriptionView() ? found->descriptionView()->text() : QString("<none>");
  }
  // The titles of the rows whose name begins with prefix, in the order shown.
  QStringList rows(const QString& prefix) {
    QApplication::processEvents();
    QList<SettingsRow*> found;
    // Asking for SettingsRow keeps out labels that share the prefix, such as
    // "space-group-count-g-kids". page_ must be alive here, since unlike find() this does not
    // check it.
    for (SettingsRow* row : page_->findChildren<SettingsRow*>())
      if (row->objectName().startsWith(prefix) && row->isVisibleTo(page_)) found << row;
    // findChildren follows the object tree, not the layout, so the rows are sorted by their
    // vertical position within the page.
    std::sort(found.begin(), found.end(), [this](SettingsRow* a, SettingsRow* b) {
      return a->mapTo(page_, QPoint()).y() < b->mapTo(page_, QPoint()).y();
    });
    QStringList titles;
    for (SettingsRow* row : found) titles << row->label();
    return titles;
  }
  QString shownText(const QString& name) {
    auto* text = find<QLabel>(name);
    return text ? text->text() : QString("<none>");
  }
  // Changes the stored role and reloads the overview, so that the model knows of the new role
  // before a page is opened.
  void makeThisDeviceAMember() {
    book().devices[self_]["role"] = "member";
    run(model_->loadSpaceOverview());
  }

  // Declared first and so destroyed last, after the model that was built on its engine.
  test::SpaceEngineFixture f_;
  QString self_;
  std::shared_ptr<SpaceModel> model_;
  std::unique_ptr<test::UiHost> host_;
  // Becomes null by itself when the page is destroyed, which find() relies on.
  QPointer<AccountSyncPage> page_;
};

TEST_F(SpaceDevicesPage, AnAdminSeesEveryGroupWithItsActiveDevicesDefaultIncluded) {
  open(SpaceSettingsSection::groups);
  // This device's group first, then by name; "Default watch group" even with nobody in it.
  EXPECT_EQ(rows("space-group-"),
            QStringList({"Kids", "Attic", "Default watch group", "Watch group"}));
  // Kids counts this device and dev_win. The default group shows 0 although dev_old belongs to it,
  // because revoked devices are not counted; "g-unnamed" has dev_haiku.
  EXPECT_EQ(shownText("space-group-count-g-kids"), "2");
  EXPECT_EQ(shownText("space-group-count-default"), "0");
  EXPECT_EQ(shownText("space-group-count-g-attic"), "0");
  EXPECT_EQ(shownText("space-group-count-g-unnamed"), "1");
  EXPECT_EQ(description("space-group-g-kids"), "This device’s group");
  EXPECT_EQ(description("space-group-default"), "<none>");
  EXPECT_TRUE(test::controlsWithoutNames(page_).isEmpty())
      << test::controlsWithoutNames(page_).join('\n').toStdString();

  // A group's row opens its devices; one nobody is in holds the single "no records" row.
  test::click(find<SettingsRow>("space-group-g-kids"));
  auto* navigator = host_->navigator();
  ASSERT_TRUE(test::waitUntil([&] { return navigator->depth() == 2; }));
  // The helpers read page_, so it must point at the pushed page before its rows are checked. That
  // page did not come through open(), hence the separate wait for its load below.
  page_ = qobject_cast<AccountSyncPage*>(navigator->top()->page.data());
  ASSERT_NE(page_, nullptr);
  EXPECT_EQ(page_->group(), QStringLiteral("g-kids"));
  ASSERT_TRUE(test::waitUntil([this] { return page_->loaded() && !page_->busy(); }));
  EXPECT_EQ(rows("sync-device-"), QStringList({f_.engine->deviceName(self_), "Den PC"}));
  open(SpaceSettingsSection::devices, QStringLiteral("g-attic"));
  EXPECT_EQ(rows("sync-device-"), QStringList());
  EXPECT_NE(find("space-no-records"), nullptr);
}

TEST_F(SpaceDevicesPage, AnAdminsDeviceListPutsThisDeviceFirstAndOffersToConnectOne) {
  open(SpaceSettingsSection::devices);
  const QStringList shown = rows("sync-device-");
  // The revoked device is listed here, unlike in the group counts, which makes four. Stopping on a
  // wrong size also protects the access to shown[0].
  ASSERT_EQ(shown.size(), 4);
  EXPECT_EQ(shown[0], f_.engine->deviceName(self_));
  EXPECT_EQ(description("sync-device-" + self_), "This device · Kids");
  EXPECT_EQ(description("sync-device-dev_haiku"), "Watch group");
  EXPECT_EQ(description("sync-device-dev_old"), "Default watch group · Revoked");
  EXPECT_NE(find<SettingsRow>("space-approve-device"), nullptr);
  EXPECT_TRUE(test::controlsWithoutNames(page_).isEmpty())
      << test::controlsWithoutNames(page_).join('\n').toStdString();

  test::click(find<SettingsRow>("sync-device-dev_win"));
  ASSERT_TRUE(test::waitUntil([this] { return host_->navigator()->depth() == 2; }));
  // Kept in a local so that page_ still means the list, where the "Connect a device" row is looked
  // up after going back.
  auto* card = qobject_cast<AccountSyncPage*>(host_->navigator()->top()->page.data());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->section(), SpaceSettingsSection::device);
  EXPECT_EQ(card->device(), QStringLiteral("dev_win"));

  // "Connect a device" opens the approve page.
  host_->navigator()->maybePop();
  ASSERT_TRUE(test::waitUntil([this] { return host_->navigator()->depth() == 1; }));
  test::click(find<SettingsRow>("space-approve-device"));
  ASSERT_TRUE(test::waitUntil([this] {
    return qobject_cast<SyncSpaceApprovePage*>(host_->navigator()->top()->page.data()) != nullptr;
  }));
}

TEST_F(SpaceDevicesPage, TheCardShowsRoleGroupAndDetailsAndARevokedOneNoActions) {
  struct Case {
    const char* device;
    const char* subtitle;
  };
  // For dev_win, platform "windows" and os_version "11" join as "Windows 11", and app_version
  // "1.2.3" becomes "v1.2.3". dev_old has no model or versions, so its role and platform are what
  // remains.
  const Case cases[] = {
      // The model equal to the name is left out; the platform label and version join.
      {"dev_win", "Family member · Kids · Windows 11 · v1.2.3"},
      // A group nobody named reads "Watch group"; a platform outside the table as it is;
      // blanks are no version.
      {"dev_haiku", "Family member · Watch group · BeBox · haiku"},
      // Revoked: no group.
      {"dev_old", "Family member · iOS"},
  };
  for (const Case& c : cases) {
    open(SpaceSettingsSection::device, std::nullopt, QString::fromLatin1(c.device));
    const QString key = QStringLiteral("sync-device-") + c.device;
    EXPECT_EQ(description(key), c.subtitle) << c.device;
    const bool revoked = QLatin1String(c.device) == QLatin1String("dev_old");
    EXPECT_EQ(shownText("sync-device-revoked"), revoked ? "Revoked" : "<none>") << c.device;
    // The buttons must be absent on a revoked device's card, not just disabled.
    EXPECT_EQ(find<QAbstractButton>(QStringLiteral("watch-group-device-") + c.device) != nullptr,
              !revoked)
        << c.device;
    EXPECT_EQ(find<QAbstractButton>(QStringLiteral("sync-device-revoke-") + c.device) != nullptr,
              !revoked)
        << c.device;
  }
  open(SpaceSettingsSection::device, std::nullopt, self_);
  // Only the beginning is compared, as the fixture sets no platform or version for this device.
  EXPECT_TRUE(description("sync-device-" + self_).startsWith("This device · Administrator · Kids"))
      << description("sync-device-" + self_).toStdString();
}

TEST_F(SpaceDevicesPage, AMemberSeesOnlyItsOwnDeviceAndGroupAndMayOnlyRevokeItself) {
  makeThisDeviceAMember();
  open(SpaceSettingsSection::groups);
  EXPECT_EQ(rows("space-group-"), QStringList({"Kids"}));
  // Den PC is in Kids too, but a member's count covers just its own device: 1 where the admin sees
  // 2.
  EXPECT_EQ(shownText("space-group-count-g-kids"), "1");
  open(SpaceSettingsSection::devices);
  EXPECT_EQ(rows("sync-device-"), QStringList({f_.engine->deviceName(self_)}));
  EXPECT_EQ(find<SettingsRow>("space-approve-device"), nullptr);
  open(SpaceSettingsSection::device, std::nullopt, self_);
  EXPECT_EQ(find<QAbstractButton>("watch-group-device-" + self_), nullptr);
  EXPECT_NE(find<QAbstractButton>("sync-device-revoke-" + self_), nullptr);
}

TEST_F(SpaceDevicesPage, MovingADeviceCreatesItsNewGroupAndACancelChangesNothing) {
  open(SpaceSettingsSection::device, std::nullopt, QStringLiteral("dev_win"));
  auto* move = find<QAbstractButton>("watch-group-device-dev_win");
  ASSERT_NE(move, nullptr);
  test::click(move);
  // Looks the dialog up afresh on each call, because the test opens two in turn and gets null
  // while none exists. It searches from the host, not from the page.
  auto dialog = [this] { return host_->findChild<WatchGroupDialog*>("watch-group-dialog"); };
  ASSERT_TRUE(test::waitUntil([&] { return dialog() != nullptr; }));
  // While the dialog is open a second move cannot start.
  ASSERT_TRUE(test::waitUntil([&] {
    // The button is found again on each try instead of reusing the earlier pointer, which would
    // dangle if the page rebuilt its card.
    auto* again = find<QAbstractButton>("watch-group-device-dev_win");
    return again && !again->isEnabled();
  }));
  EXPECT_EQ(dialog()->group(), "g-kids");
  EXPECT_TRUE(test::controlsWithoutNames(dialog()).isEmpty())
      << test::controlsWithoutNames(dialog()).join('\n').toStdString();
  test::click(host_->findChild<QAbstractButton*>("watch-group-cancel"));
  ASSERT_TRUE(test::waitUntil([&] {
    auto* again = find<QAbstractButton>("watch-group-device-dev_win");
    return again && again->isEnabled();
  }));
  // Cancelling must not have created a group on the platform.
  EXPECT_EQ(f_.platform().count("POST", "/v1/spaces/watch-groups"), 0);

  test::click(find<QAbstractButton>("watch-group-device-dev_win"));
  ASSERT_TRUE(test::waitUntil([&] { return dialog() != nullptr; }));
  // Index 0 is the choice of a new group, whose name field starts out with the device's name.
  dialog()->selector()->setCurrentIndex(0);
  EXPECT_EQ(dialog()->nameField()->text(), "Den PC");
  dialog()->nameField()->setText(" Study ");
  // Read before confirming, while the dialog is still there; the device's record must end up with
  // this same id.
  const QString id = dialog()->newGroupId();
  test::click(host_->findChild<QAbstractButton*>("watch-group-confirm"));
  ASSERT_TRUE(test::waitUntil([&] {
    return book().devices["dev_win"].value("watchGroupId", "") == toStd(id) && !page_->busy();
  }));
  EXPECT_EQ(page_->error(), std::nullopt);
  // The page catches up after the record changes, so this waits too. " Study " comes out as
  // "Study", so the typed name is trimmed.
  ASSERT_TRUE(test::waitUntil([&] {
    return description("sync-device-dev_win") == "Family member · Study · Windows 11 · v1.2.3";
  })) << description("sync-device-dev_win").toStdString();
}

TEST_F(SpaceDevicesPage, AFailedReloadOfTheGroupsShowsItsCodeAndFreesTheButton) {
  open(SpaceSettingsSection::device, std::nullopt, QStringLiteral("dev_win"));
  // Set after open() so that the page's own load succeeds and the fault hits the reload that the
  // click starts. "busy" is the error code here, unrelated to page_->busy().
  f_.platform().fault("GET", "/v1/spaces/watch-groups", test::PlatformFault::error(503, "busy"));
  test::click(find<QAbstractButton>("watch-group-device-dev_win"));
  ASSERT_TRUE(test::waitUntil([this] { return page_->error() == QStringLiteral("busy"); }));
  ASSERT_TRUE(test::waitUntil([&] {
    auto* again = find<QAbstractButton>("watch-group-device-dev_win");
    return again && again->isEnabled();
  }));
  auto* failure = find<AppAlert>("sync-failure");
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->titleView()->text(), "Sync could not finish (busy). Cached data is retained.");
  // The groups are reloaded before the dialog is shown, so a failed reload means no dialog opens.
  EXPECT_EQ(host_->findChild<WatchGroupDialog*>("watch-group-dialog"), nullptr);
}

TEST_F(SpaceDevicesPage, RevokingAsksFirstAndOnlyAConfirmationSendsIt) {
  open(SpaceSettingsSection::device, std::nullopt, QStringLiteral("dev_win"));
  const QByteArray path = "/v1/spaces/devices/dev_win/revoke";
  // Cancelling comes first because it leaves the button in place for the second round. The request
  // count is cumulative: 0 after the cancel, 1 after the confirmation.
  for (const bool confirm : {false, true}) {
    test::click(find<QAbstractButton>("sync-device-revoke-dev_win"));
    QWidget* dialog = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
      dialog = host_->findChild<QWidget*>("settings-dialog");
      // Existing is not enough: the dialog must be visible before its buttons are clicked.
      return dialog && dialog->isVisible();
    }));
    // The page counts as busy while the question is open, so the wait for it to be idle below also
    // covers the answer being handled.
    EXPECT_TRUE(page_->busy());
    QAbstractButton* chosen = nullptr;
    for (auto* button : dialog->findChildren<QAbstractButton*>())
      if (button->text() == (confirm ? "Revoke sync access" : "Cancel")) chosen = button;
    ASSERT_NE(chosen, nullptr);
    test::click(chosen);
    ASSERT_TRUE(test::waitUntil([this] { return !page_->busy(); }));
    EXPECT_EQ(f_.platform().count("POST", path), confirm ? 1 : 0);
  }
  ASSERT_TRUE(test::waitUntil([this] { return shownText("sync-device-revoked") == "Revoked"; }));
  EXPECT_EQ(book().devices["dev_win"]["revoked"], true);
  EXPECT_EQ(find<QAbstractButton>("sync-device-revoke-dev_win"), nullptr);
}

TEST_F(SpaceDevicesPage, ScreenshotOfADeviceCard) {
  for (const QString locale : {"en", "zh_Hant"}) {
    test::ScopedLocale scoped(locale);
    for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
      // Replaces the fixture's window, since brightness and locale are given when a host is built.
      // This makes four rounds, two locales by two brightnesses.
      host_ = std::make_unique<test::UiHost>(brightness, locale);
      host_->resize(720, 520);
      open(SpaceSettingsSection::device, std::nullopt, QStringLiteral("dev_win"));
      const bool english = locale == QLatin1String("en");
      // The group name "Kids" is stored data and stays the same in both languages; the role is
      // translated.
      EXPECT_EQ(description("sync-device-dev_win"),
                english ? "Family member · Kids · Windows 11 · v1.2.3"
                        : "家庭成員 · Kids · Windows 11 · v1.2.3");
      EXPECT_EQ(find<QAbstractButton>("sync-device-revoke-dev_win")->text(),
                english ? "Revoke sync access" : "撤銷同步權限");
      EXPECT_EQ(find<QAbstractButton>("watch-group-device-dev_win")->text(),
                english ? "Watch group" : "觀看群組");
      EXPECT_TRUE(test::controlsWithoutNames(page_).isEmpty())
          << test::controlsWithoutNames(page_).join('\n').toStdString();
      // Both buttons fit inside the card.
      auto* card = find<SettingsRow>("sync-device-dev_win");
      for (const char* key : {"sync-device-revoke-dev_win", "watch-group-device-dev_win"}) {
        auto* button = find<QAbstractButton>(key);
        // Maps the button's corner into the card's coordinates and adds its size; touching the
        // edge still counts as inside. Label lengths differ by language, so each round checks it.
        EXPECT_TRUE(card->rect().contains(QRect(button->mapTo(card, QPoint()), button->size())))
            << key;
      }
      // The name carries locale and brightness, for example "space-device-card-zh_Hant-dark", so
      // the rounds do not share one.
      const QString name = QStringLiteral("space-device-card-%1-%2")
                               .arg(locale, brightness == Brightness::Light ? "light" : "dark");
      EXPECT_TRUE(test::screenshot(host_.get(), name));
    }
  }
}

}  // namespace
}  // namespace cdl
