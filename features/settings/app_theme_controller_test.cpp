/*
 * Checks what the appearance controller reads from and writes to a real SQLite settings table in a
 * temporary directory. The fixture's helpers put rows in and take them out apart from the
 * controller, so a test can compare the controller's state with what reached the disk. Rows go in
 * before load() or loadNow() runs, and a second controller over the same directory shows what
 * persisted. The last two tests differ: one goes through the default store opener, the other binds
 * a fake account model whose signal makes the controller read again.
 */
#include "features/settings/app_theme_controller.h"

#include <gtest/gtest.h>

#include <QDir>

#include "data/storage/app_directories.h"
#include "l10n/app_localizations.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

class AppThemeControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = QDir(dir_.path()).filePath("configuration.sqlite3");
    // The primary key spans all four naming columns, so the same key can exist once per owner. The
    // sign-in test relies on this to keep the rows of 'local' and 'u1' apart.
    test::sqlite3Cli(
        path_,
        "CREATE TABLE settings (namespace TEXT NOT NULL, scope TEXT NOT NULL, owner_id TEXT "
        "NOT NULL, key TEXT NOT NULL, value_json TEXT NOT NULL, revision INTEGER NOT NULL, "
        "PRIMARY KEY (namespace, scope, owner_id, key));");
  }
  // The opener holds its own copy of the directory path, but the version provider captures the
  // fixture and reads version_ at the time of the call. A test can therefore change version_ and
  // make another controller to play an updated program.
  std::unique_ptr<AppThemeController> controller() {
    const QString dir = dir_.path();
    auto c =
        std::make_unique<AppThemeController>([dir]() -> std::unique_ptr<AppearanceSettingsStore> {
          return SqliteAppearanceStore::openAt(dir);
        });
    c->setVersionProvider([this] { return version_; });
    return c;
  }
  // Writes a row for the owner 'local' with revision 1. The value is pasted between SQL quotes as
  // it is, so the caller supplies the JSON quotes ("\"fr\"") and must not pass a single quote.
  void store(const QString& key, const QString& jsonValue) {
    test::sqlite3Cli(path_,
                     QStringLiteral("INSERT OR REPLACE INTO settings VALUES ('appearance','user',"
                                    "'local','%1','%2',1);")
                         .arg(key, jsonValue));
  }
  // Gives the JSON value and the revision joined by a space, such as "\"1.5\" 1", or an empty
  // string when the key has no row. The revision tells a first write from a later one.
  QString stored(const QString& key) {
    return test::sqlite3CliQuery(
        path_, QStringLiteral("SELECT value_json || ' ' || revision FROM settings "
                              "WHERE namespace='appearance' AND scope='user' AND "
                              "owner_id='local' AND key='%1'")
                   .arg(key));
  }

  QTemporaryDir dir_ = test::makeTempDir();
  QString path_;
  std::optional<QString> version_ = QStringLiteral("1.4.0");
};

TEST_F(AppThemeControllerTest, FreshInstallationLoadsTheDefaults) {
  auto c = controller();
  test::run(c->load());
  EXPECT_EQ(c->palette(), AppPalette::Dark);
  EXPECT_EQ(c->language(), "system");
  EXPECT_EQ(c->subtitleScale(), 1.0);
  EXPECT_EQ(c->subtitleLanguage(), "system");
  EXPECT_FALSE(c->developerMode());
  EXPECT_FALSE(c->developerEntryUnlocked());
  EXPECT_TRUE(c->followSystemOrientation());
  EXPECT_FALSE(c->saveFailure());
}

TEST_F(AppThemeControllerTest, StoredPaletteRowsAreReadAsTheTableSays) {
  struct Case {
    std::optional<QString> mode, palette;
    AppPalette expected;
  };
  // A palette that is empty, unknown or absent leaves the choice to themeMode, which may itself
  // name a special palette such as appletv. An unknown mode ends at Dark.
  const Case cases[] = {
      {"\"light\"", "\"\"", AppPalette::Light},
      {"\"dark\"", "\"wmc\"", AppPalette::Wmc},
      {"\"appletv\"", std::nullopt, AppPalette::AppleTv},
      {"\"sepia\"", std::nullopt, AppPalette::Dark},
      {"\"system\"", "\"nonsense\"", AppPalette::System},
  };
  for (const Case& k : cases) {
    // Without this, a case that leaves out its palette would still see the row of the case before
    // it.
    test::sqlite3Cli(path_, "DELETE FROM settings;");
    if (k.mode) store("themeMode", *k.mode);
    if (k.palette) store("themePalette", *k.palette);
    auto c = controller();
    c->loadNow();
    EXPECT_EQ(c->palette(), k.expected) << k.mode.value_or("-").toStdString();
  }
}

TEST_F(AppThemeControllerTest, OtherStoredValues) {
  // Neither "abc" nor "no" is a usable value for its key, and the defaults 1.0 and true are
  // expected in their place.
  store("subtitleScale", "\"abc\"");
  store("followSystemOrientation", "\"no\"");
  store("developerMode", "\"true\"");
  store("developerEntryVersion", "\"1.4.0\"");
  store("language", "\"fr\"");
  auto c = controller();
  c->loadNow();
  EXPECT_EQ(c->subtitleScale(), 1.0);
  EXPECT_TRUE(c->followSystemOrientation());
  EXPECT_TRUE(c->developerMode());
  EXPECT_TRUE(c->developerEntryUnlocked());
  EXPECT_EQ(c->language(), "fr");  // kept as stored; behaves like "system"

  version_ = QStringLiteral("1.5.0");  // an update locks the entry again
  auto updated = controller();
  updated->loadNow();
  EXPECT_FALSE(updated->developerEntryUnlocked());

  // A value that is not a JSON string ends loading; what came before stays.
  store("followSystemOrientation", "false");
  auto broken = controller();
  broken->loadNow();
  EXPECT_TRUE(broken->developerEntryUnlocked() == false);
  // The default is false, so true shows that the developerMode row was still read from the table.
  EXPECT_TRUE(broken->developerMode());
  EXPECT_EQ(broken->subtitleScale(), 1.0);
}

TEST_F(AppThemeControllerTest, SettersStoreAndChoosingAModeClearsASpecialPalette) {
  auto c = controller();
  c->loadNow();
  int notified = 0;
  QObject::connect(c.get(), &AppThemeController::changed, [&] { ++notified; });
  c->setPalette(AppPalette::PurpleHaze);
  EXPECT_EQ(stored("themePalette"), "\"purplehaze\" 1");
  EXPECT_EQ(stored("themeMode"), "");
  EXPECT_EQ(c->mode(), AppThemeMode::Dark);
  // One setPalette call is expected to emit changed() twice, so a listener must cope with repeated
  // signals for one choice.
  EXPECT_EQ(notified, 2);
  c->setPalette(AppPalette::System);
  EXPECT_EQ(stored("themeMode"), "\"system\" 1");
  // The special palette's row is emptied, not deleted, which makes this its second write. Left at
  // "purplehaze", it would win over the mode at the next load.
  EXPECT_EQ(stored("themePalette"), "\"\" 2");
  EXPECT_EQ(c->palette(), AppPalette::System);
  EXPECT_EQ(c->mode(), AppThemeMode::System);
  c->setSubtitleScale(1.5);
  EXPECT_EQ(stored("subtitleScale"), "\"1.5\" 1");
  c->setSubtitleScale(1.0);
  // A whole number keeps its decimal part in the table: 1.0 is stored as "1.0", not "1".
  EXPECT_EQ(stored("subtitleScale"), "\"1.0\" 2");
  c->setFollowSystemOrientation(false);
  EXPECT_EQ(stored("followSystemOrientation"), "\"false\" 1");
  c->unlockDeveloperEntry();
  // What is stored is the version at the time of unlocking, not a flag, so the entry locks again
  // once the provider reports another version.
  EXPECT_EQ(stored("developerEntryVersion"), "\"1.4.0\" 1");
  c->setLanguage("zh-Hant");

  // Everything persists for the next window.
  auto next = controller();
  next->loadNow();
  EXPECT_EQ(next->palette(), AppPalette::System);
  EXPECT_EQ(next->language(), "zh-Hant");
  EXPECT_EQ(next->subtitleScale(), 1.0);
  EXPECT_FALSE(next->followSystemOrientation());
  EXPECT_TRUE(next->developerEntryUnlocked());
  EXPECT_EQ(AppThemeController::formatScale(1.25), "1.25");
}

TEST_F(AppThemeControllerTest, UnwritableTableKeepsTheChangeInMemoryAndReportsTheFailure) {
  // The triggers abort inserts and updates but leave reads alone, so loading works and the failure
  // appears at the first setter.
  test::sqlite3Cli(path_,
                   "CREATE TRIGGER no_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, "
                   "'read only'); END;"
                   "CREATE TRIGGER no_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, "
                   "'read only'); END;");
  auto c = controller();
  c->loadNow();
  EXPECT_EQ(c->palette(), AppPalette::Dark);
  c->setLanguage("en");
  EXPECT_EQ(c->language(), "en");
  ASSERT_TRUE(c->saveFailure());
  EXPECT_EQ(*c->saveFailure(), "preferenceSaveFailed");
  EXPECT_EQ(c->saveFailureText(lookupAppLocalizations({"en", {}, {}})),
            "Could not save preferences");
  EXPECT_EQ(stored("language"), "");
  test::sqlite3Cli(path_, "DROP TRIGGER no_insert; DROP TRIGGER no_update;");
  c->setSubtitleLanguage("en");
  EXPECT_FALSE(c->saveFailure());  // the next successful write clears it
}

TEST(AppThemeControllerDefaultStoreTest,
     PersistsThroughTheConfigurationServiceOfTheActiveEnvironment) {
  QTemporaryDir support = test::makeTempDir();
  QTemporaryDir cache = test::makeTempDir();
  setPlatformDirectoriesForTesting(support.path(), cache.path());
  {
    // The inner scope destroys the first controller before the second one loads, so the values
    // checked below must come from the stored configuration.
    AppThemeController first;
    test::run(first.load());
    first.setPalette(AppPalette::Light);
    first.setLanguage("zh-Hans");
    EXPECT_FALSE(first.saveFailure());
  }
  AppThemeController second;
  test::run(second.load());
  EXPECT_EQ(second.palette(), AppPalette::Light);
  EXPECT_EQ(second.language(), "zh-Hans");
  clearPlatformDirectoriesForTesting();
}

// Stands in for the sync space model: an account id and a changed() signal.
class FakeSpaceModel : public QObject {
  Q_OBJECT
 public:
  std::optional<QString> accountId;
  void change() { Q_EMIT changed(); }
 Q_SIGNALS:
  void changed();
};

TEST_F(AppThemeControllerTest, ASignInReadsTheNewAccountsPreferences) {
  auto c = controller();
  c->loadNow();
  // Set to something other than the default before the account changes, so that the check after
  // the sign-in can tell a kept value from a reset one.
  c->setDeveloperMode(true);
  FakeSpaceModel space;
  c->bindSpace(&space, [&space] { return space.accountId; });
  int notified = 0;
  QObject::connect(c.get(), &AppThemeController::changed, [&] { ++notified; });
  space.change();  // the same (absent) account: nothing happens
  EXPECT_EQ(notified, 0);
  // The account's own rows; the settings table's owner follows the signed-in session.
  test::sqlite3Cli(
      path_,
      "INSERT INTO settings VALUES ('sync_space','device','local','session',"
      "'{\"userId\":\"u1\",\"accessToken\":\"a\",\"refreshToken\":\"r\"}',1);"
      "INSERT INTO settings VALUES ('appearance','user','u1','themePalette','\"wmc\"',1);"
      "INSERT INTO settings VALUES ('appearance','user','u1','language','\"zh-Hans\"',1);");
  // The signal carries no account id. The controller asks the callback given to bindSpace, so the
  // id and the account's rows must be in place before the signal fires.
  space.accountId = QStringLiteral("u1");
  space.change();
  // Palette and language both change, yet the whole re-read gives a single notification.
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(c->palette(), AppPalette::Wmc);
  EXPECT_EQ(c->language(), "zh-Hans");
  EXPECT_TRUE(c->developerMode());  // not re-read
  // Writes follow the account too: the new row must belong to u1, not to 'local'.
  c->setSubtitleLanguage("en");
  EXPECT_EQ(
      test::sqlite3CliQuery(path_, "SELECT owner_id FROM settings WHERE key = 'subtitleLanguage'"),
      "u1");
}

}  // namespace
}  // namespace cdl

#include "app_theme_controller_test.moc"
