/*
 * Drives the TMDB section through its widgets inside a test window, with a library in a temporary
 * directory and a secure store in memory. The fixture's open() builds the window and waits for the
 * first load; the tests then click, type and compare the settings table, the store and the shown
 * texts. Changes run as coroutines, so checks wait for the dialog to close and for the section to
 * be idle. The last test uses a system keyring in a session of its own.
 */
#include "features/settings/tmdb_settings_section.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoroFuture>
#include <QLineEdit>
#include <QPromise>

#include "data/library/library_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/keyring_session.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"
#include "ui/adaptive/app_page.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {
namespace {

// The key as the storage sees it: secure() puts "environment.test." in front of the name that the
// section uses, here "metadata.tmdbToken".
constexpr const char* kTmdbTestKey = "environment.test.metadata.tmdbToken";

// A memory store whose writes and removals wait for the test while held.
class HeldSecureStorage : public platform::MemorySecureStorage {
 public:
  // The base class does the work only after the gate opens, so a failure switched on while the
  // call is held still applies to it.
  QCoro::Task<void> write(QString key, QString value) override {
    QCoro::Task<void> waiting = waitIfHeld();
    co_await std::move(waiting);
    QCoro::Task<void> writing = MemorySecureStorage::write(key, value);
    co_await std::move(writing);
  }
  QCoro::Task<void> remove(QString key) override {
    QCoro::Task<void> waiting = waitIfHeld();
    co_await std::move(waiting);
    QCoro::Task<void> removing = MemorySecureStorage::remove(key);
    co_await std::move(removing);
  }
  // A new promise closes the gate for the calls that follow. It must be started before it can be
  // finished in letGo().
  void hold() {
    gate_ = std::make_shared<QPromise<void>>();
    gate_->start();
  }
  void letGo() {
    // Finishing the promise completes the future that held calls wait on. Without a prior hold()
    // nothing happens.
    if (gate_) gate_->finish();
    gate_.reset();
  }
  // Counts writes and removals, including those a test makes itself to prepare the store. Reads do
  // not count.
  int calls = 0;

 private:
  QCoro::Task<void> waitIfHeld() {
    ++calls;
    if (!gate_) co_return;
    // The local copy keeps the promise alive while this call waits, because letGo() drops the
    // member right after finishing it.
    std::shared_ptr<QPromise<void>> gate = gate_;
    QFuture<void> future = gate->future();
    co_await future;
  }
  std::shared_ptr<QPromise<void>> gate_;
};

class TmdbSettingsSectionTest : public ::testing::Test {
 protected:
  // Each test gets its own empty library, so settings such as the mode and the revision start out
  // absent.
  void SetUp() override {
    LibraryService::OpenOptions options;
    options.directory = dir_.path();
    options.watchExternalChanges = false;
    library_ = test::run(LibraryService::open(options));
  }
  void TearDown() override {
    // The window goes first because its section holds a plain pointer to the library, which must
    // still be open while the section exists.
    host_.reset();
    library_->close();
  }
  // The section's store shares storage_ with the fixture, so a test can hold or fail its calls and
  // look at the entries directly.
  SystemSourceSecureStore secure() {
    return SystemSourceSecureStore(
        storage_, [](const QString& key) { return QStringLiteral("environment.test.") + key; });
  }
  // The section on a settings page of a window, its first load done.
  TmdbSettingsSection* open(int width = 800, Brightness b = Brightness::Dark,
                            const QString& locale = "en") {
    // A second open() in the same test replaces the window, and section_ then points to the new
    // section. Widgets found earlier are no longer valid.
    host_ = std::make_unique<test::UiHost>(b, locale);
    host_->resize(width, 700);
    section_ = new TmdbSettingsSection(library_.get(), secure());
    auto* list = new SettingsListView;
    list->addChild(section_);
    host_->showPage(new AppPage("TMDB", list, {QStringLiteral("settings_detail")}));
    // hasToken() is absent until the load ends, whatever its outcome, which makes it the sign that
    // the token row can be used.
    EXPECT_TRUE(test::waitUntil([this] { return section_->hasToken().has_value(); }));
    QApplication::processEvents();
    return section_;
  }
  template <typename W = QWidget>
  W* find(const QString& name) {
    // Searches anew on each call. The section replaces its content on every rebuild, so a test
    // should look a widget up again after a change instead of keeping it.
    return section_->findChild<W*>(name);
  }
  QString setting(const QString& key) {
    // The fallback tells an absent setting, "(none)", from one stored as an empty string.
    return library_->repository().metadata().setting(key, QStringLiteral("(none)"));
  }
  QString statusText() { return find<SettingsRow>("tmdb-status")->label(); }
  QString tokenValue() { return find<AppText>("tmdb-token-value")->text(); }
  // Looked up from the window, since the dialog is not part of the section's own content.
  QWidget* dialog() { return host_->findChild<QWidget*>("settings-form-dialog"); }
  // Opens the token dialog by tapping the token row.
  QWidget* openTokenDialog() {
    // The token row exists on the local tab only, so that tab must be shown before this is called.
    test::click(find<SettingsRow>("tmdb-configure"));
    EXPECT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
    return dialog();
  }
  void press(QWidget* root, const QString& key) {
    auto* button = root->findChild<QAbstractButton*>(key);
    // A failed ASSERT leaves this helper only; the calling test goes on after it.
    ASSERT_NE(button, nullptr) << key.toStdString();
    test::click(button);
  }
  bool idle() { return !section_->busy(); }
  void saveToken(const QString& token) {
    QWidget* d = openTokenDialog();
    auto* field = d->findChild<QLineEdit*>("secret-input-field");
    QTest::keyClicks(field, token);
    press(d, "tmdb-save");
    // Both conditions are needed: the dialog closes before the change has finished, so its absence
    // alone would allow checks on half-written state.
    ASSERT_TRUE(test::waitUntil([this] { return !dialog() && idle(); }));
  }

  QTemporaryDir dir_ = test::makeTempDir();
  std::unique_ptr<LibraryService> library_;
  std::shared_ptr<HeldSecureStorage> storage_ = std::make_shared<HeldSecureStorage>();
  std::unique_ptr<test::UiHost> host_;
  TmdbSettingsSection* section_ = nullptr;
};

// With neither a mode nor a token stored, cloud is in effect. Its tab has nothing to configure, so
// the description moves to the status section as its footnote.
TEST_F(TmdbSettingsSectionTest, AFreshInstallationShowsCloudInUseWithoutTheDetail) {
  open();
  EXPECT_TRUE(section_->config().cloud);
  EXPECT_TRUE(section_->cloudTab());
  EXPECT_EQ(statusText(), "In use");
  EXPECT_NE(find("tmdb-in-use-icon"), nullptr);
  auto* tmdb = find<SettingsSection>("tmdb-section");
  ASSERT_NE(tmdb->footnote(), nullptr);
  EXPECT_TRUE(tmdb->footnote()->text().startsWith("No token needed."));
  EXPECT_EQ(find("tmdb-detail"), nullptr);
  // The effective mode's tab carries the check mark.
  EXPECT_TRUE(find<AppButton>("tmdb-tab-cloud")->appIcon().has_value());
  EXPECT_FALSE(find<AppButton>("tmdb-tab-local")->appIcon().has_value());
}

TEST_F(TmdbSettingsSectionTest, ATokenSavedOnTheLocalTabKeepsCloudUntilLocalImportIsEnabled) {
  open();
  test::click(find("tmdb-tab-local"));
  EXPECT_FALSE(section_->cloudTab());
  EXPECT_EQ(statusText(), "Not in use");
  EXPECT_NE(find("tmdb-not-in-use-icon"), nullptr);
  EXPECT_EQ(tokenValue(), "Not set");
  // Local import cannot be enabled before a token is stored. The same button is enabled further
  // down, once saveToken() has run.
  EXPECT_FALSE(find<AppButton>("tmdb-enable-mode")->isEnabled());
  EXPECT_EQ(find<AppButton>("tmdb-enable-mode")->text(), "Enable local import");
  // The detail part is shown on this tab, so it carries the description and the status section has
  // none.
  EXPECT_EQ(find<SettingsSection>("tmdb-section")->footnote(), nullptr);
  EXPECT_TRUE(find<SettingsSection>("tmdb-detail")->footnote()->text().startsWith("Connect"));

  // Without a stored token the dialog has no remove button and no placeholder.
  QWidget* d = openTokenDialog();
  EXPECT_EQ(d->findChild<QWidget*>("tmdb-forget"), nullptr);
  EXPECT_EQ(d->findChild<QLineEdit*>("secret-input-field")->placeholderText(), "");
  test::screenshot(host_.get(), "tmdb_token_dialog_en_dark");
  press(d, "tmdb-cancel");
  ASSERT_TRUE(test::waitUntil([this] { return !dialog(); }));

  // The typed blanks around the token must not reach the store: "  tok-123 " is stored as
  // "tok-123".
  saveToken("  tok-123 ");
  EXPECT_EQ(storage_->entries().value(kTmdbTestKey), "tok-123");
  // No mode was stored before. Saving writes the one in effect, because a token without a stored
  // mode would otherwise mean local import.
  EXPECT_EQ(setting("tmdbMode"), "cloud");
  const QString firstRevision = setting("tmdbRevision");
  EXPECT_NE(firstRevision, "(none)");
  EXPECT_EQ(setting("tmdbToken"), "(none)") << "the token never enters the settings table";
  EXPECT_TRUE(section_->config().cloud);
  EXPECT_EQ(tokenValue(), "Saved");
  EXPECT_EQ(statusText(), "Not in use");
  EXPECT_TRUE(find<AppButton>("tmdb-enable-mode")->isEnabled());

  test::click(find("tmdb-enable-mode"));
  ASSERT_TRUE(test::waitUntil([this] { return idle() && !section_->config().cloud; }));
  EXPECT_EQ(setting("tmdbMode"), "local");
  // The comparison is numeric and strict. It also holds if both changes fall within one clock
  // tick, as the section then adds one to the stored revision.
  EXPECT_GT(setting("tmdbRevision").toLongLong(), firstRevision.toLongLong());
  EXPECT_EQ(statusText(), "In use");
  EXPECT_EQ(find("tmdb-enable-mode"), nullptr);
  EXPECT_TRUE(find<AppButton>("tmdb-tab-local")->appIcon().has_value());
}

TEST_F(TmdbSettingsSectionTest, TheDialogNeverLoadsTheStoredTokenAndAnUntouchedSaveWritesNothing) {
  // Stored before open(), so the first load finds the token.
  test::run(storage_->write(kTmdbTestKey, "secret-tok"));
  library_->repository().metadata().setSetting("tmdbMode", "local");
  library_->repository().metadata().setSetting("tmdbRevision", "7");
  open();
  EXPECT_FALSE(section_->cloudTab()) << "a new section starts on the effective mode's tab";
  EXPECT_EQ(tokenValue(), "Saved");
  // Taken after the preparation above, which itself counted as a call. The later comparison
  // therefore concerns the untouched save alone.
  const int storeCalls = storage_->calls;

  QWidget* d = openTokenDialog();
  auto* field = d->findChild<QLineEdit*>("secret-input-field");
  EXPECT_EQ(field->text(), "");
  EXPECT_EQ(field->placeholderText(), "Saved");
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_NE(d->findChild<QWidget*>("tmdb-forget"), nullptr);
  // Saving an empty field still goes through run() and its rebuilds, but apply() returns before it
  // touches the settings or the store.
  press(d, "tmdb-save");
  ASSERT_TRUE(test::waitUntil([this] { return !dialog() && idle(); }));
  EXPECT_EQ(setting("tmdbRevision"), "7");
  EXPECT_EQ(storage_->calls, storeCalls);
  EXPECT_EQ(storage_->entries().value(kTmdbTestKey), "secret-tok");

  // Typed text dismissed by Escape or Cancel changes nothing either.
  for (const bool escape : {true, false}) {
    d = openTokenDialog();
    QTest::keyClicks(d->findChild<QLineEdit*>("secret-input-field"), "other");
    if (escape)
      QTest::keyClick(d, Qt::Key_Escape);
    else
      press(d, "tmdb-cancel");
    ASSERT_TRUE(test::waitUntil([this] { return !dialog(); }));
    // Gives the waiting coroutine a chance to continue after the dialog has closed, so that a
    // wrong write would show up in the checks below.
    QApplication::processEvents();
    EXPECT_EQ(setting("tmdbRevision"), "7");
    EXPECT_EQ(storage_->entries().value(kTmdbTestKey), "secret-tok");
  }
}

TEST_F(TmdbSettingsSectionTest, RemovingTheCredentialInLocalModeKeepsLocalWithoutAToken) {
  test::run(storage_->write(kTmdbTestKey, "secret-tok"));
  library_->repository().metadata().setSetting("tmdbMode", "local");
  open();
  QWidget* d = openTokenDialog();
  press(d, "tmdb-forget");
  ASSERT_TRUE(test::waitUntil([this] { return !dialog() && idle(); }));
  EXPECT_FALSE(storage_->entries().contains(kTmdbTestKey));
  EXPECT_EQ(setting("tmdbMode"), "local");
  EXPECT_NE(setting("tmdbRevision"), "(none)");
  // The stored mode "local" outlasts the token. The section stays in local import without being
  // configured, instead of falling back to cloud.
  EXPECT_FALSE(section_->config().cloud);
  EXPECT_FALSE(section_->config().configured());
  EXPECT_EQ(tokenValue(), "Not set");
  EXPECT_EQ(statusText(), "In use");
}

TEST_F(TmdbSettingsSectionTest, WhileAChangeRunsEveryControlIsDisabledAndAFailureIsShown) {
  open();
  test::click(find("tmdb-tab-local"));
  // Held after the first load and before the save, so the write stops at the gate and the busy
  // state lasts long enough to be examined.
  storage_->hold();
  QWidget* d = openTokenDialog();
  QTest::keyClicks(d->findChild<QLineEdit*>("secret-input-field"), "tok");
  press(d, "tmdb-save");
  ASSERT_TRUE(test::waitUntil([this] { return section_->busy(); }));
  QApplication::processEvents();
  EXPECT_FALSE(find("tmdb-tab-cloud")->isEnabled());
  EXPECT_FALSE(find("tmdb-tab-local")->isEnabled());
  EXPECT_FALSE(find("tmdb-configure")->isEnabled());
  EXPECT_FALSE(find("tmdb-enable-mode")->isEnabled());
  // Taps meanwhile change nothing.
  test::click(find("tmdb-tab-cloud"));
  test::click(find("tmdb-configure"));
  EXPECT_FALSE(section_->cloudTab());
  EXPECT_EQ(dialog(), nullptr);
  // Failure is switched on before the gate opens. In the other order the held write could go
  // through first.
  storage_->setFailing(true);
  storage_->letGo();
  ASSERT_TRUE(test::waitUntil([this] { return idle(); }));
  EXPECT_TRUE(section_->failed());
  EXPECT_EQ(find<SettingsRow>("tmdb-status")->descriptionView()->text(),
            "Metadata could not be read. Existing media remains available.");
  // The write threw before apply() reached the token members, so the section still reports no
  // token.
  EXPECT_EQ(tokenValue(), "Not set");
  test::screenshot(host_.get(), "tmdb_failed_en_dark");

  // The next change clears the failure.
  storage_->setFailing(false);
  // The new change resets the failure at its start and this time reaches the end, which shows that
  // a failure does not block later attempts.
  saveToken("tok");
  EXPECT_FALSE(section_->failed());
  EXPECT_EQ(tokenValue(), "Saved");
}

TEST_F(TmdbSettingsSectionTest, ACompactWindowAsksForTheTokenOnAPage) {
  test::run(storage_->write(kTmdbTestKey, "secret-tok"));
  library_->repository().metadata().setSetting("tmdbMode", "cloud");
  // At a width of 420 the section counts as compact and pushes a page instead of opening the
  // dialog.
  open(420);
  test::click(find("tmdb-tab-local"));
  test::click(find<SettingsRow>("tmdb-configure"));
  // The page is on the stack as soon as the tap returns: depth 1 is the settings page, depth 2 the
  // token form.
  ASSERT_EQ(host_->navigator()->depth(), 2);
  QWidget* page = host_->navigator()->top()->page;
  EXPECT_EQ(qobject_cast<AppPage*>(page)->title(), "Configure TMDB");
  auto* field = page->findChild<QLineEdit*>("secret-input-field");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text(), "");
  EXPECT_EQ(field->placeholderText(), "Saved");
  ASSERT_NE(page->findChild<QWidget*>("tmdb-forget"), nullptr);
  test::screenshot(host_.get(), "tmdb_token_page_compact_en_dark");
  QTest::keyClicks(field, "new-tok");
  // Read before the press, because the change may already be under way when press() returns.
  const QString before = setting("tmdbRevision");
  press(page, "tmdb-save");
  // The answer arrives once the page is gone.
  ASSERT_TRUE(test::waitUntil([&] {
    // The page leaves the stack before the save starts, and at that moment the section is still
    // idle. Only the new revision proves that the change has taken place.
    return host_->navigator()->depth() == 1 && idle() && setting("tmdbRevision") != before;
  }));
  EXPECT_EQ(storage_->entries().value(kTmdbTestKey), "new-tok");
  EXPECT_EQ(setting("tmdbMode"), "cloud");

  // Leaving the page by its back button gives no answer.
  test::click(find<SettingsRow>("tmdb-configure"));
  ASSERT_EQ(host_->navigator()->depth(), 2);
  const QString revision = setting("tmdbRevision");
  // Popping from outside skips the page's buttons, so the shared answer keeps its initial none and
  // nothing is written.
  host_->navigator()->maybePop();
  ASSERT_TRUE(test::waitUntil([this] { return host_->navigator()->depth() == 1; }));
  QApplication::processEvents();
  EXPECT_EQ(setting("tmdbRevision"), revision);
  EXPECT_EQ(storage_->entries().value(kTmdbTestKey), "new-tok");
}

TEST_F(TmdbSettingsSectionTest, EveryControlIsNamedForAssistiveTechnology) {
  test::run(storage_->write(kTmdbTestKey, "secret-tok"));
  // Cloud is stored as the mode so that the local tab is not in use. Otherwise the enable button,
  // one of the checked controls, would not exist.
  library_->repository().metadata().setSetting("tmdbMode", "cloud");
  open();
  test::click(find("tmdb-tab-local"));
  for (const QString key :
       {"tmdb-tab-cloud", "tmdb-tab-local", "tmdb-configure", "tmdb-enable-mode"}) {
    QWidget* w = find(key);
    ASSERT_NE(w, nullptr) << key.toStdString();
    EXPECT_FALSE(w->accessibleName().isEmpty()) << key.toStdString();
    // Asks Qt's accessibility layer for the role as well, since a name alone does not tell a
    // screen reader that the row can be pressed.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::Button) << key.toStdString();
  }
  QWidget* d = openTokenDialog();
  auto* field = d->findChild<QLineEdit*>("secret-input-field");
  EXPECT_EQ(field->accessibleName(), "TMDB read access token");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(field)->role(), QAccessible::EditableText);
  EXPECT_NE(d->findChild<SecretInput*>("tmdb-token"), nullptr);
  for (const QString key : {"tmdb-forget", "tmdb-cancel", "tmdb-save"})
    EXPECT_EQ(QAccessible::queryAccessibleInterface(d->findChild<QWidget*>(key))->role(),
              QAccessible::Button);
  QTest::keyClick(d, Qt::Key_Escape);
}

// Goes through two locales and two brightness levels, four windows in all, with three screenshots
// each. The suffix keeps the twelve names apart, for example "tmdb_dialog_zh_Hant_dark".
TEST_F(TmdbSettingsSectionTest, ScreenshotsInEnglishAndTraditionalChineseLightAndDark) {
  test::run(storage_->write(kTmdbTestKey, "secret-tok"));
  for (const QString locale : {"en", "zh_Hant"}) {
    test::ScopedLocale scoped(locale);
    for (const Brightness b : {Brightness::Light, Brightness::Dark}) {
      const QString suffix =
          locale + (b == Brightness::Light ? QStringLiteral("_light") : QStringLiteral("_dark"));
      open(800, b, locale);
      test::screenshot(host_.get(), "tmdb_cloud_" + suffix);
      test::click(find("tmdb-tab-local"));
      test::screenshot(host_.get(), "tmdb_local_" + suffix);
      // A stored token without a mode: local import is in effect.
      if (locale == "zh_Hant") {
        EXPECT_EQ(statusText(), "生效中");
      }
      openTokenDialog();
      test::screenshot(host_.get(), "tmdb_dialog_" + suffix);
      QTest::keyClick(dialog(), Qt::Key_Escape);
      // The dialog must be gone before the next round, where open() replaces the window it belongs
      // to.
      ASSERT_TRUE(test::waitUntil([this] { return !dialog(); }));
    }
  }
}

// The token saved through the section lands in a real gnome-keyring, where the configuration
// reads it back.
TEST(TmdbSettingsKeyring, ASavedTokenIsReadBackFromTheSystemKeyring) {
  // Outside a keyring session the test starts itself again inside one and judges that run by its
  // result. Inside the session it skips this branch and does the real work.
  if (!test::inKeyringSession()) {
    QByteArray output;
    const int code = test::runInKeyringSession(QStringLiteral("TmdbSettingsKeyring.*"), &output);
    EXPECT_EQ(code, 0) << output.toStdString();
    // The exit code alone is not enough, as a filter that matches nothing can also end with 0. The
    // output must show that one test passed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    return;
  }
  QTemporaryDir dir = test::makeTempDir();
  LibraryService::OpenOptions options;
  options.directory = dir.path();
  options.watchExternalChanges = false;
  std::unique_ptr<LibraryService> library = test::run(LibraryService::open(options));
  auto keyring = std::make_shared<platform::KeychainSecureStorage>(QStringLiteral("CinderluxTest"));
  const SystemSourceSecureStore secure(
      keyring, [](const QString& key) { return QStringLiteral("environment.test.") + key; });
  {
    // The window lives in this inner scope, so the section is destroyed before the token is read
    // back. What is checked afterwards comes from the keyring, not from the section's members.
    test::UiHost host;
    auto* section = new TmdbSettingsSection(library.get(), secure);
    auto* list = new SettingsListView;
    list->addChild(section);
    host.showPage(new AppPage("TMDB", list, {QStringLiteral("settings_detail")}));
    ASSERT_TRUE(test::waitUntil([&] { return section->hasToken().has_value(); }));
    test::click(section->findChild<QWidget*>("tmdb-tab-local"));
    test::click(section->findChild<QWidget*>("tmdb-configure"));
    QWidget* dialog = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
      dialog = host.findChild<QWidget*>("settings-form-dialog");
      return dialog != nullptr;
    }));
    QTest::keyClicks(dialog->findChild<QLineEdit*>("secret-input-field"), "keyring-tok");
    test::click(dialog->findChild<QWidget*>("tmdb-save"));
    // apply() sets the token flag before run() clears busy, so both are awaited to be sure that
    // the change has ended.
    ASSERT_TRUE(test::waitUntil([&] { return section->hasToken() == true && !section->busy(); }));
  }
  // Reads with the full prefixed key straight from the storage, without the section or its store
  // in between.
  EXPECT_EQ(test::run(keyring->read(QString::fromLatin1(kTmdbTestKey))), "keyring-tok");
  MetadataRepository& metadata = library->repository().metadata();
  // The lambdas capture locals by reference. That holds because test::run returns the finished
  // result while those locals still exist.
  const TmdbConfig config = test::run(TmdbConfig::fromSettings(
      [&](const QString& key, const QString& fallback) { return metadata.setting(key, fallback); },
      [&](const QString& key, const QString& value) { metadata.setSetting(key, value); }, secure));
  EXPECT_EQ(config.token, "keyring-tok");
  EXPECT_TRUE(config.cloud) << "saving a token pinned the mode in effect";
  library->close();
}

}  // namespace
}  // namespace cdl
