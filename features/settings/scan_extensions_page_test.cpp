/*
 * Drives the extension page and its row through real clicks and typing in a test window, over a
 * source manager with databases in a temporary directory. A test calls show() first, then
 * openPage(), and from there acts through w() and type(). Results are checked in the widgets, in
 * the page's own state, in the source manager and, for the empty list, in the database itself. The
 * cases cover parsing and limits, an empty selection, a refused save and a language switch.
 */
#include "features/settings/scan_extensions_page.h"

#include <gtest/gtest.h>

#include "capabilities/sources/source_device_settings.h"
#include "capabilities/sources/source_manager.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/sources/config/source_configuration_service.h"
#include "platform/secure_store/secure_storage.h"
#include "l10n/ui_texts.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/form_actions.h"
#include "ui/input/secret_input.h"

namespace cdl {
namespace {

class ScanExtensionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SourceManagerOptions options;
    const QString path = dir_.path();
    // path is captured by value because the manager may call these functions after SetUp() has
    // returned.
    options.openConfiguration = [path] {
      return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
    };
    options.openLibrary = [path] { return LibraryDatabase::openIn(path); };
    options.secureStorage = std::make_shared<platform::MemorySecureStorage>();
    options.capture = [](QString, OrderedJson) {};
    sources_ = std::make_unique<SourceManager>(options);
  }
  // The sources sub-page's row, shown in a window.
  void show(Brightness b = Brightness::Dark, const QString& locale = "en") {
    host_ = std::make_unique<test::UiHost>(b, locale);
    row_ = new ScanExtensionsRow(sources_.get());
    host_->showPage(new AppPage("Sources", row_, {QStringLiteral("settings_detail")}));
  }
  // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. If another
  // kind of page is on top, the cast gives null.
  ScanExtensionsPage* openPage() {
    test::click(row_->row());
    EXPECT_EQ(host_->navigator()->top()->name, "ScanExtensionsPage");
    return qobject_cast<ScanExtensionsPage*>(host_->navigator()->top()->page.data());
  }
  // Looks the widget up afresh in the top page on each call. Most actions make the page rebuild
  // its content, so a pointer kept from before a click may belong to a retired widget.
  QWidget* w(const QString& name) {
    return host_->navigator()->top()->page->findChild<QWidget*>(name);
  }
  void type(const QString& text) {
    auto* input = qobject_cast<QLineEdit*>(w("scan-ext-input"));
    // A rejected entry stays in the input, so without this the next text would be appended to it:
    // "a.b" followed by 17 x's.
    input->clear();
    // QTest types ASCII only; the full-width separators arrive as an input method would put them.
    bool ascii = true;
    for (QChar ch : text) ascii = ascii && ch.unicode() < 128;
    if (ascii)
      QTest::keyClicks(input, text);
    else
      input->insert(text);
    test::click(w("scan-ext-add"));
  }
  // Reads the raw JSON with the sqlite3 command line, so the check does not rest on the code that
  // wrote it.
  QString stored() {
    return test::sqlite3CliQuery(dir_.path() + "/configuration.sqlite3",
                                 "SELECT value_json FROM settings WHERE namespace='sources' AND "
                                 "key='scanExtensions'");
  }

  // Declared first and so destroyed last: the window goes before the source manager, and the
  // manager before the directory that holds its databases.
  QTemporaryDir dir_ = test::makeTempDir();
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<test::UiHost> host_;
  ScanExtensionsRow* row_ = nullptr;
};

TEST_F(ScanExtensionsTest, TypedExtensionsBecomeChipsAndABadOneShowsTheError) {
  show();
  EXPECT_EQ(builtInVideoExtensions().size(), 41);
  EXPECT_EQ(builtInAudioExtensions().size(), 60);
  auto* page = openPage();
  // One input mixes a glob prefix, a leading dot, capitals and both ASCII and full-width
  // separators; all come out as bare lower-case names.
  type("*.ISO, .nfo；srt");
  EXPECT_EQ(page->custom(), (QStringList{"iso", "nfo", "srt"}));
  for (const char* e : {"scan-ext-iso", "scan-ext-nfo", "scan-ext-srt"})
    EXPECT_EQ(w(e)->accessibleName(), QString("Remove ") + QString(e).mid(9));
  EXPECT_TRUE(qobject_cast<QLineEdit*>(w("scan-ext-input"))->text().isEmpty());
  // The 41 video and 60 audio extensions are all ticked and come first, so the custom ones start
  // at index 101.
  EXPECT_EQ(page->ordered().mid(101), (QStringList{"iso", "nfo", "srt"}));
  type("mkv");
  EXPECT_EQ(page->custom().size(), 3);  // a built-in one is only ticked

  type("a.b");
  auto* error = qobject_cast<QLabel*>(w("scan-ext-error"));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text(), "Use letters and digits only, up to 16 characters each.");
  // A refused entry stays in the input, unlike an accepted one, which empties it.
  EXPECT_EQ(qobject_cast<QLineEdit*>(w("scan-ext-input"))->text(), "a.b");
  // 17 characters is one over the limit and 16 is the longest allowed, so the pair pins the
  // boundary. The accepted entry also clears the earlier error.
  type(QString(17, 'x'));
  EXPECT_NE(w("scan-ext-error"), nullptr);
  type(QString(16, 'x'));
  EXPECT_EQ(w("scan-ext-error"), nullptr);
  test::screenshot(host_.get(), "scan_extensions_en_dark");

  // Removing a custom chip takes it out of what is saved.
  test::click(w("scan-ext-nfo"));
  EXPECT_FALSE(page->ordered().contains("nfo"));
}

TEST_F(ScanExtensionsTest, ClearingEverythingStoresAnEmptyListAndTheRowShowsAStar) {
  show();
  // Nothing has been stored yet, so the manager reports the defaults.
  EXPECT_EQ(row_->summary(), defaultScanExtensions().join(", "));
  auto* page = openPage();
  auto* video = qobject_cast<AppButton*>(w("scan-ext-group-video"));
  EXPECT_EQ(video->text(), "Clear");
  test::click(video);
  // Fetched again by name, since the click replaced the button that video points to.
  EXPECT_EQ(qobject_cast<AppButton*>(w("scan-ext-group-video"))->text(), "Select all");
  test::click(w("scan-ext-group-audio"));
  auto* custom = page->findChild<SettingsSection*>("scan-ext-custom-section");
  EXPECT_TRUE(custom->footnote()->text().endsWith("Nothing selected: every file will be kept."));
  test::click(w("scan-ext-save"));
  ASSERT_TRUE(test::waitUntil([&] { return host_->navigator()->depth() == 1; }));
  // An empty list is stored as such. That keeps it apart from having no stored value, which would
  // bring the defaults back.
  EXPECT_EQ(stored(), "[]");
  EXPECT_EQ(row_->findChild<QLabel*>("scan-extensions-value")->text(), "*");

  // Restoring the defaults saves all 101 built-in extensions.
  openPage();
  test::click(w("scan-ext-defaults"));
  test::click(w("scan-ext-save"));
  ASSERT_TRUE(test::waitUntil([&] { return host_->navigator()->depth() == 1; }));
  EXPECT_EQ(sources_->scanExtensions(), defaultScanExtensions());
  EXPECT_EQ(sources_->scanExtensions().size(), 101);
}

TEST_F(ScanExtensionsTest, ARefusedSaveShowsTheFailureAndKeepsThePage) {
  show();
  auto* page = openPage();
  QStringList many;
  // x0 to x99 each fit the page's own pattern, so the page accepts them and the refusal has to
  // come from the source manager: 101 built-in plus 100 custom make 201.
  for (int i = 0; i < 100; ++i) many << QString("x%1").arg(i);
  type(many.join(' '));
  ASSERT_EQ(page->ordered().size(), 201);  // past what the source manager accepts
  test::click(w("scan-ext-save"));
  ASSERT_TRUE(test::waitUntil([&] { return page->saveFailed(); }));
  EXPECT_EQ(host_->navigator()->depth(), 2);
  auto* status = page->findChild<QLabel*>("form-status-text");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(), "Could not save preferences");
  // The button works again after the failure, so the user can shorten the list and retry with the
  // selection intact.
  EXPECT_TRUE(w("scan-ext-save")->isEnabled());
  EXPECT_EQ(page->ordered().size(), 201);
  EXPECT_EQ(sources_->scanExtensions(), defaultScanExtensions());  // nothing was stored
}

TEST_F(ScanExtensionsTest, Screenshots) {
  for (const QString locale : {"en", "zh_Hant"}) {
    test::ScopedLocale scoped(locale);
    for (Brightness b : {Brightness::Light, Brightness::Dark}) {
      // Each round gets a new window and row. Nothing is saved here, so each page starts from the
      // defaults although the source manager is shared.
      show(b, locale);
      openPage();
      type("iso srt");
      test::screenshot(host_.get(),
                       "scan_extensions_" + locale + (b == Brightness::Light ? "_light" : "_dark"));
    }
  }
}

// The open page and the row under it follow a switch at once and back, a shown error too; the
// chips typed meanwhile stay.
TEST_F(ScanExtensionsTest, OpenPageAndRowFollowALanguageSwitchAndBack) {
  test::ScopedLocale restore("en");
  show();
  auto* page = openPage();
  type("iso");
  // Rejected after "iso" was accepted, so a custom chip and an error are both on the page when the
  // language changes.
  type("a.b");
  struct Shown {
    const char* what;
    std::function<QString()> read;
    UiText id;
  };
  // Each entry reads its text through a function, because the switch rebuilds the widgets and a
  // pointer taken now would be out of date.
  const Shown shown[] = {
      {"title", [&] { return page->title(); }, UiText::ScanExtensionsTitle},
      {"row", [&] { return row_->row()->label(); }, UiText::ScanExtensionsTitle},
      {"add", [&] { return qobject_cast<AppButton*>(w("scan-ext-add"))->text(); }, UiText::Add},
      {"error", [&] { return qobject_cast<QLabel*>(w("scan-ext-error"))->text(); },
       UiText::InvalidExtension},
  };
  for (const QString locale : {"zh_Hant", "en"}) {
    SCOPED_TRACE(locale.toStdString());
    host_->switchLanguage(locale);
    for (const Shown& t : shown) {
      const QString expected = uiText(t.id, locale);
      // Makes sure the two translations differ; if they were equal, the check below would pass
      // even with no switch at all.
      ASSERT_NE(expected, uiText(t.id, locale == "en" ? "zh_Hant" : "en")) << t.what;
      EXPECT_TRUE(test::waitUntil([&] { return t.read() == expected; }, 5000))
          << t.what << ": " << t.read().toStdString();
    }
    // The chip was never saved, so it survives only because the rebuild draws from the page's
    // members and does not reload the stored list.
    EXPECT_EQ(page->custom(), QStringList{"iso"});
    if (locale == "zh_Hant") test::screenshot(host_.get(), "scan_extensions_after_switch_zh_hant");
  }
}

}  // namespace
}  // namespace cdl
