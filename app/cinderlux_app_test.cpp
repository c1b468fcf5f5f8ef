/*
 * Drives the root view through a real appearance controller stored in a temporary directory, and
 * checks what the window, its open pages, worker threads, Qt's dialogs and metadata requests say
 * after a change of language or palette. The fixture supplies the system's locales and brightness
 * from its own fields, so a test alters the "system" by assigning a field and then causing a
 * rebuild. A controller is created before the view that uses it, so it is destroyed after that
 * view. The last part fills a sample page and saves screenshots of it in two languages and two
 * palettes.
 */
#include "app/cinderlux_app.h"

#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include "app/app_shell.h"
#include "core/async/worker.h"
#include "data/analytics/analytics_service.h"
#include "data/library/library_service.h"
#include "data/library/library_texts.h"
#include "data/metadata/metadata_repository.h"
#include "data/storage/app_directories.h"
#include "data/storage/server_environment.h"
#include "data/updates/app_update_service.h"
#include "features/settings/settings_page.h"
#include "l10n/ui_texts.h"
#include "data/sources/common/source_texts.h"
#include "data/sources/common/source_writes.h"
#include "l10n/l10n.h"
#include "tests/support/test_support.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/app_page.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/content_row.h"
#include "ui/components/content_state.h"
#include "ui/components/settings_section.h"
#include "ui/theme/app_background.h"

namespace cdl {
namespace {

// Gives a test its own settings directory and a fake system. The fields are read when a provider
// is called, so assigning systemLocales_ or systemBrightness_ has no effect on a running view
// until the controller changes or rebuild() is called.
class RootViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is the database file inside the directory the store opens, so a test can prepare its
    // tables from outside before a controller reads them.
    path_ = QDir(dir_.path()).filePath("configuration.sqlite3");
    CinderluxApp::setSystemLocalesProvider([this] { return systemLocales_; });
    CinderluxApp::setSystemBrightnessProvider([this] { return systemBrightness_; });
  }
  // The providers are static and the ones from SetUp capture this fixture, so they are replaced
  // before it is destroyed; otherwise a later root view would call into a dead object.
  void TearDown() override {
    CinderluxApp::setSystemLocalesProvider([] { return QStringList{}; });
    CinderluxApp::setSystemBrightnessProvider([] { return Brightness::Dark; });
  }
  // Returns a new controller over the fixture's directory. A second call within a test reads what
  // the first controller saved, which is how the tests check that a preference persists or that a
  // save failed.
  std::unique_ptr<AppThemeController> controller() {
    const QString dir = dir_.path();
    auto c =
        std::make_unique<AppThemeController>([dir]() -> std::unique_ptr<AppearanceSettingsStore> {
          return SqliteAppearanceStore::openAt(dir);
        });
    // Loading here, before the controller is handed out, means a root view built from it starts
    // with the stored palette and language rather than changing to them afterwards.
    c->loadNow();
    return c;
  }
  // Renders the window and reads a pixel three in from the right and bottom edges, so (637, 477)
  // in a 640 by 480 window. It assumes that no content covers that corner, and it sees whatever
  // overlay is still fading there.
  static QRgb backgroundPixel(CinderluxApp& app) {
    return app.grab().toImage().pixel(app.width() - 3, app.height() - 3);
  }

  test::ScopedTextLanguage textLanguage_{currentTextLanguage()};  // each root view sets it
  QTemporaryDir dir_ = test::makeTempDir();
  QString path_;
  QStringList systemLocales_{"en-US"};
  Brightness systemBrightness_ = Brightness::Dark;
};

// A text field's context menu reads 複製, 剪下, 貼上 and 全選 in Traditional Chinese, the toolkit's own
// wordings otherwise.
TEST_F(RootViewTest, TextFieldMenusUseTheTraditionalKitWordings) {
  auto c = controller();
  auto* body = new QWidget;
  auto* line = new QLineEdit(QStringLiteral("text"), body);
  auto* edit = new QPlainTextEdit(QStringLiteral("text"), body);
  // Moves the second field below the first, since the body has no layout and both would otherwise
  // sit at the origin.
  edit->move(0, 40);
  AppPage* home = new AppPage(QStringLiteral("Home"), body, {QStringLiteral("home")});
  CinderluxApp app(c.get(), home);
  app.resize(600, 400);
  app.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
  // Sends a synthetic right click to the target, waits for a visible popup among the top-level
  // widgets, and returns its action texts without separators. The list is empty when no menu
  // appears in time.
  auto openMenu = [&](QWidget* target) -> QStringList {
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), target->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(target, &event);
    QMenu* menu = nullptr;
    test::waitUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible()) menu = m;
      return menu != nullptr;
    });
    QStringList labels;
    if (!menu) return labels;
    // A menu text can carry its shortcut after a tab, so "複製\tCtrl+C" is cut to "複製" before it is
    // compared.
    for (QAction* action : menu->actions())
      if (!action->isSeparator()) labels << action->text().section(QLatin1Char('\t'), 0, 0);
    // The popup is closed and pending events are run before returning, so that the next call does
    // not pick up this menu in place of its own.
    menu->close();
    QApplication::processEvents();
    return labels;
  };
  c->setLanguage("zh-Hant");
  // A plain text edit is a scroll area that takes its mouse and context menu events through the
  // viewport, so the event goes there and not to the edit itself.
  for (QWidget* target : {static_cast<QWidget*>(line), edit->viewport()}) {
    const QStringList labels = openMenu(target);
    for (const char* label : {"複製", "剪下", "貼上", "全選"})
      EXPECT_TRUE(labels.contains(QString::fromUtf8(label))) << labels.join(" | ").toStdString();
  }
  c->setLanguage("zh-Hans");
  EXPECT_FALSE(openMenu(line).contains(QStringLiteral("全選")));
}

TEST_F(RootViewTest, LanguageFollowsThePreferenceOrTheSystemAndSwitchesAtOnce) {
  // The stored preference is still "system", so this list decides. French is passed over and zh-TW
  // is matched, which gives zh_Hant.
  systemLocales_ = {"fr-FR", "zh-TW"};
  auto c = controller();
  AppPage* home = new AppPage(QStringLiteral("Home"), new QWidget, {QStringLiteral("home")});
  CinderluxApp app(c.get(), home);
  EXPECT_EQ(app.localizations().localeName(), "zh_Hant");
  EXPECT_EQ(l10n().localeName(), "zh_Hant");  // code without a widget speaks the same language
  EXPECT_EQ(currentTextLanguage(), TextLanguage::TraditionalChinese);  // and so do workers
  // Compares addresses, so the page must find the very object the root view holds and not an equal
  // one.
  EXPECT_EQ(&AppLocalizations::of(home), &app.localizations());
  EXPECT_EQ(app.widgetStrings().textFieldMenu().copy(), "複製");
  // Index 1 is the second family of the font list; the language choice must put the Traditional
  // Chinese font there.
  EXPECT_EQ(app.providedTheme().p.families.value(1), "Noto Sans CJK TC");
  c->setLanguage("en");
  EXPECT_EQ(app.localizations().localeName(), "en");
  EXPECT_EQ(l10n().localeName(), "en");
  EXPECT_EQ(currentTextLanguage(), TextLanguage::English);
  // German is put in the system list before an explicit choice is made, which shows that a chosen
  // language wins over the system's.
  systemLocales_ = {"de-DE"};
  c->setLanguage("zh-Hant");
  EXPECT_EQ(app.localizations().localeName(), "zh_Hant");
  EXPECT_EQ(currentTextLanguage(), TextLanguage::TraditionalChinese);
  // The page was built before these switches, so its tooltip proves that existing widgets are
  // translated again.
  EXPECT_EQ(home->backButton()->toolTip(), "返回");
  EXPECT_EQ(&AppAppearance::of(home), c.get());
  c->setLanguage("zh-Hans");
  EXPECT_EQ(l10n().localeName(), "zh_Hans");
  EXPECT_EQ(currentTextLanguage(), TextLanguage::SimplifiedChinese);
}

// Texts raised by services on their own threads follow the language chosen in the window.
TEST_F(RootViewTest, ServiceTextsOnWorkersFollowTheChosenLanguage) {
  auto c = controller();
  CinderluxApp app(c.get());
  Worker worker(QStringLiteral("texts"));
  // Runs on the worker's thread and takes one text from each of three separate text tables, so a
  // table that missed the switch shows up in the comparison. Index 2 is the local folder label.
  auto read = []() {
    return QStringList{libraryText(LibraryText::scanIncomplete),
                       sources::writeText(sources::WriteText::SmbWriteFailed),
                       sourceText(SourceText::LocalFolderLabel)};
  };
  EXPECT_EQ(test::run(worker.call(read)).value(2), "Local folder");
  c->setLanguage("zh-Hant");
  EXPECT_EQ(test::run(worker.call(read)),
            (QStringList{"掃描未完成。請檢查來源後重試",
                         "寫入 SMB 失敗。請確認該帳戶可以寫入此共用。", "本機資料夾"}));
  c->setLanguage("zh-Hans");
  EXPECT_EQ(test::run(worker.call(read)).value(2), "本地文件夹");
  // Stops the worker's thread while the view and the controller still exist.
  worker.shutdown();
}

TEST_F(RootViewTest, PaletteAndModePersistAndReThemeTheRunningWindow) {
  auto c = controller();
  CinderluxApp app(c.get());
  app.resize(640, 480);
  app.show();
  EXPECT_EQ(app.providedTheme().brightness, Brightness::Dark);
  EXPECT_EQ(QColor(backgroundPixel(app)), paletteColors(AppPalette::Dark)->background);
  c->setPalette(AppPalette::Light);
  EXPECT_EQ(app.providedTheme().brightness, Brightness::Light);
  // The old look fades out over 200 ms, then only the new one shows.
  QPointer<QLabel> fade = app.findChild<QLabel*>("theme-fade");
  EXPECT_NE(fade, nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !fade; }));
  EXPECT_EQ(app.findChild<QLabel*>("theme-fade"), nullptr);
  EXPECT_EQ(QColor(backgroundPixel(app)), paletteColors(AppPalette::Light)->background);
  EXPECT_TRUE(app.background()->decoration()->gradient.isEmpty());
  c->setPalette(AppPalette::BlueRadiance);
  // Read from the decoration and not from a pixel, since this second change may still be fading.
  EXPECT_EQ(app.background()->decoration()->gradient,
            paletteColors(AppPalette::BlueRadiance)->backgroundGradient);
  EXPECT_EQ(app.providedTheme().colors.primary, paletteColors(AppPalette::BlueRadiance)->primary);

  // The next window reads it back.
  auto next = controller();
  EXPECT_EQ(next->palette(), AppPalette::BlueRadiance);

  // `system` follows the system's brightness.
  systemBrightness_ = Brightness::Light;
  c->setPalette(AppPalette::System);
  EXPECT_EQ(app.providedTheme().brightness, Brightness::Light);
  systemBrightness_ = Brightness::Dark;
  // Changing the field alone notifies nobody. The controller keeps its palette here, so the view
  // has to be told to ask for the brightness again.
  app.rebuild();
  EXPECT_EQ(app.providedTheme().brightness, Brightness::Dark);
  // What is stored is the choice to follow the system, not the dark look it currently resolves to.
  EXPECT_EQ(controller()->palette(), AppPalette::System);
}

TEST_F(RootViewTest, AnUnwritableSettingsTableKeepsTheDefaultsAndShowsTheFailure) {
  // Prepares the settings table before a controller opens the store, with a trigger that aborts
  // each insert. Reads therefore work and find no rows, while a save fails.
  test::sqlite3Cli(
      path_,
      "CREATE TABLE settings (namespace TEXT NOT NULL, scope TEXT NOT NULL, owner_id TEXT NOT "
      "NULL, "
      "key TEXT NOT NULL, value_json TEXT NOT NULL, revision INTEGER NOT NULL, PRIMARY KEY "
      "(namespace, scope, owner_id, key));"
      "CREATE TRIGGER ro BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'read only'); END;");
  systemLocales_ = {"zh-TW"};
  auto c = controller();
  CinderluxApp app(c.get());
  EXPECT_EQ(c->palette(), AppPalette::Dark);
  EXPECT_EQ(app.localizations().localeName(), "zh_Hant");
  c->setLanguage("en");
  EXPECT_EQ(app.localizations().localeName(), "en");  // switched for this run
  EXPECT_EQ(c->saveFailureText(AppLocalizations::of(app.navigator())),
            "Could not save preferences");
  // A fresh controller sees the table as it was, so the English choice lasted for the first
  // controller alone and the default returns.
  EXPECT_EQ(controller()->language(), "system");
}

TEST_F(RootViewTest, PointerReleasesBecomeInteractionsAndRoutesAreTracked) {
  // The analytics service is shared by the whole process, so the fields set here are put back at
  // the end of the test. The screen name is set before the root view is built, and the observer's
  // current screen is expected to match it.
  auto& analytics = AnalyticsService::instance();
  analytics.shellScreenName = QStringLiteral("settings");
  std::vector<OrderedJson> interactions;
  // Collects interaction events and ignores other names. It holds a reference to the local vector,
  // so it must be removed before that vector goes out of scope.
  analytics.forwarder = [&interactions](QString name, OrderedJson props) -> QCoro::Task<void> {
    if (name == QLatin1String("ui_interaction")) interactions.push_back(props);
    co_return;
  };
  auto c = controller();
  CinderluxApp app(c.get());
  app.resize(640, 480);
  app.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
  EXPECT_EQ(app.navigationObserver().current(), "settings");
  // The click goes to the window and not to a widget, so it takes Qt's normal delivery path
  // through the application. The point is in window coordinates and is expected back unchanged as
  // 120 and 80.
  QTest::mouseClick(app.windowHandle(), Qt::LeftButton, {}, QPoint(120, 80));
  ASSERT_TRUE(test::waitUntil([&] { return !interactions.empty(); }));
  // Gives a second report of the same click the chance to arrive before the count is checked.
  QCoreApplication::processEvents();
  ASSERT_EQ(interactions.size(), 1u);
  EXPECT_EQ(interactions[0]["x"], 120.0);
  EXPECT_EQ(interactions[0]["y"], 80.0);
  EXPECT_EQ(interactions[0]["screen_name"], "settings");

  ASSERT_TRUE(app.navigator()->pushNamed("/design-system"));
  // A route name with "/" is not a screen name: nothing is reported and the current one stays.
  EXPECT_EQ(app.navigationObserver().current(), "settings");
  auto* gallery = qobject_cast<AppPage*>(app.navigator()->currentWidget());
  ASSERT_NE(gallery, nullptr);
  // The page type is looked up from the body upwards, so the scope has to enclose the page's
  // content.
  EXPECT_EQ(PageContextScope::maybeOf(gallery->body())->read()["pageType"], "component_gallery");
  // Drops the reference to the local vector and restores the screen name for tests that run later
  // in this process.
  analytics.forwarder = nullptr;
  analytics.shellScreenName = QStringLiteral("home");
}

// Every text of an open page follows a switch at once and back: titles of the pages under the
// one on top too, section headers, rows, status texts and the progress bar's name.
TEST_F(RootViewTest, OpenSettingsPagesFollowALanguageSwitchAndBack) {
  auto c = controller();
  AppUpdateService updates{AppUpdateConfig{}};
  SettingsPageServices services;
  services.updates = &updates;
  auto* settings = new SettingsPage(services);
  CinderluxApp app(c.get(), settings);
  app.resize(900, 700);
  app.show();
  AppNavigator* nav = app.navigator();
  // Activates a row found by object name and returns the page that is then on top, or null when
  // the row is missing or the top widget is not a page.
  auto openFrom = [nav](QWidget* page, const char* row) -> AppPage* {
    auto* found = page->findChild<SettingsRow*>(QString::fromLatin1(row));
    if (!found) return nullptr;
    found->activate();
    return qobject_cast<AppPage*>(nav->currentWidget());
  };
  // These three pages are opened from the settings page although it is covered after the first,
  // which leaves them stacked in the navigator. The model group is then opened from the advanced
  // page.
  AppPage* about = openFrom(settings, "settings-About Cinderlux");
  AppPage* player = openFrom(settings, "settings-player");
  AppPage* advanced = openFrom(settings, "assistant-advanced-settings");
  ASSERT_TRUE(about && player && advanced);
  AppPage* group = openFrom(advanced, "plugin-group-model");
  ASSERT_NE(group, nullptr);
  auto* loading = new ContentState(uiTextOf(UiText::Loading), true);
  // Pushed last, so the pages checked below lie under another page while the language changes.
  nav->push(new AppPage(QStringLiteral("Cinderlux"), loading, {QStringLiteral("sample")}));

  // Reads the first section's header and gives an empty text if there is none, so a missing header
  // appears as a failed comparison and not as a crash.
  auto header = [](QWidget* page) {
    auto* section = page->findChild<SettingsSection*>();
    return section && section->header() ? section->header()->text() : QString();
  };
  auto rowLabel = [](QWidget* page, const char* name) {
    // The row is looked up again on each read, so a row that was rebuilt during the switch is
    // still found.
    auto* row = page->findChild<SettingsRow*>(QString::fromLatin1(name));
    return row ? row->label() : QString();
  };
  // One text on screen with its expected wording in both languages. The reader is a function
  // because the text is fetched anew at every poll.
  struct Shown {
    const char* what;
    std::function<QString()> read;
    QString en, hant;
  };
  const Shown shown[] = {
      {"settings title", [&] { return settings->title(); }, "Settings", "設定"},
      {"settings group", [&] { return settings->groupTitles().value(0); }, "General", "一般"},
      {"about title", [&] { return about->title(); }, "About Cinderlux", "關於 Cinderlux"},
      {"about header", [&] { return header(about); }, "About Cinderlux", "關於 Cinderlux"},
      {"about tagline",
       [&] {
         auto* row = about->findChild<SettingsRow*>(QStringLiteral("about-row"));
         return row && row->descriptionView() ? row->descriptionView()->text() : QString();
       },
       "Your media. A quieter place to play.", "你的媒體，安靜地播放。"},
      {"update row", [&] { return rowLabel(about, "app-update-check-row"); }, "Check for updates",
       "檢查更新"},
      {"player title", [&] { return player->title(); }, "Player", "播放器"},
      {"player header", [&] { return header(player); }, "Playback", "播放"},
      {"advanced title", [&] { return advanced->title(); }, "Advanced settings", "進階設定"},
      {"advanced row", [&] { return rowLabel(advanced, "plugin-group-model"); }, "LLM Model",
       "LLM 模型"},
      {"group title", [&] { return group->title(); }, "LLM Model", "LLM 模型"},
      {"group loading",
       [&] {
         auto* state = group->findChild<ContentState*>();
         return state ? state->messageView()->text() : QString();
       },
       "Loading…", "載入中…"},
      {"loading state", [&] { return loading->messageView()->text(); }, "Loading…", "載入中…"},
      {"progress name", [&] { return loading->progressBar()->accessibleName(); }, "Progress",
       "進度"},
  };
  // English comes second because the pages start in English; checking it first would pass without
  // any switch having happened.
  for (const char* language : {"zh-Hant", "en"}) {
    SCOPED_TRACE(language);
    c->setLanguage(QString::fromLatin1(language));
    const bool hant = QLatin1String(language) == QLatin1String("zh-Hant");
    for (const Shown& text : shown) {
      const QString expected = hant ? text.hant : text.en;
      // Polls for up to five seconds, so a text that is updated through the event loop or by a
      // late load also counts. The message names the text and what it showed instead.
      EXPECT_TRUE(test::waitUntil([&] { return text.read() == expected; }, 5000))
          << text.what << ": " << text.read().toStdString();
    }
  }
}

// Qt's own dialogs speak the chosen language, switched live, and English again after.
TEST_F(RootViewTest, QtsOwnDialogsAndButtonsSpeakTheChosenLanguage) {
  auto c = controller();
  CinderluxApp app(c.get(), new QWidget);
  // Built before the first switch and kept through the loop, so it stands for a dialog that is
  // already open.
  QFileDialog openDialog;
  // A native dialog takes its labels from the platform, while Qt's own widget dialog takes them
  // from the installed translations, which are what is tested here.
  openDialog.setOption(QFileDialog::DontUseNativeDialog);
  struct Shown {
    const char* language;
    QString cancel, lookIn;
  };
  // English is last, so its row checks the return from a translation and not the starting state.
  const Shown shown[] = {{"zh-Hant", "取消", "尋找於："},
                         {"zh-Hans", "取消", "查找范围："},
                         {"en", "Cancel", "Look in:"}};
  for (const Shown& s : shown) {
    SCOPED_TRACE(s.language);
    c->setLanguage(QString::fromLatin1(s.language));
    // This box and the file dialog below are created after the switch and can be checked at once.
    // The older dialog is polled, since it may follow only when events are delivered.
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), s.cancel);
    QFileDialog fresh;
    fresh.setOption(QFileDialog::DontUseNativeDialog);
    EXPECT_EQ(fresh.labelText(QFileDialog::LookIn), s.lookIn);
    // A dialog already open follows too.
    EXPECT_TRUE(test::waitUntil(
        [&] { return openDialog.labelText(QFileDialog::LookIn) == s.lookIn; }, 5000))
        << openDialog.labelText(QFileDialog::LookIn).toStdString();
  }
}

// TMDB is asked in the interface's language, whatever the system's, and follows a switch.
TEST_F(RootViewTest, MetadataRequestsFollowTheInterfaceLanguage) {
  QTemporaryDir support = test::makeTempDir();
  QTemporaryDir cache = test::makeTempDir();
  ServerEnvironment::resetForTesting();
  // Points the application's support and cache directories at temporary ones, so the library that
  // the shell opens does not touch the user's own data.
  setPlatformDirectoriesForTesting(support.path(), cache.path());
  systemLocales_ = {"en-US"};
  auto c = controller();
  c->setLanguage("zh-Hant");
  {
    // The inner block destroys the view and its shell before the directories are reset below.
    CinderluxApp app(c.get());
    auto* shell = app.findChild<AppShell*>();
    ASSERT_NE(shell, nullptr);
    // The shell loads its library asynchronously. Waiting for either outcome ends the wait early
    // on a load error, and the next check then tells the two apart.
    ASSERT_TRUE(test::waitUntil([&] { return shell->library() || shell->loadError(); }, 20000));
    ASSERT_NE(shell->library(), nullptr);
    MetadataRepository& metadata = shell->library()->repository().metadata();
    // The system says en-US while the interface is Traditional Chinese, so zh-TW can come only
    // from the interface. The same repository object is then asked after each switch.
    EXPECT_EQ(metadata.language(), "zh-TW");
    c->setLanguage("zh-Hans");
    EXPECT_EQ(metadata.language(), "zh-CN");
    c->setLanguage("en");
    EXPECT_EQ(metadata.language(), "en-US");
    c->setLanguage("zh-Hant");
    EXPECT_EQ(metadata.language(), "zh-TW");
  }
  clearPlatformDirectoriesForTesting();
  ServerEnvironment::resetForTesting();
}

TEST(CurrentLocalizationTest, EnglishBeforeTheRootViewFirstBuilds) {
  // This branch runs in the child process started below. The variable tells the child to check the
  // texts and return, which also stops it from starting another child.
  if (qEnvironmentVariableIsSet("CDL_FRESH_PROCESS")) {
    EXPECT_EQ(l10n().localeName(), "en");
    EXPECT_EQ(l10n().preferenceSaveFailed(), "Could not save preferences");
    return;
  }
  // A process of its own, so no root view of another test has built before.
  qputenv("CDL_FRESH_PROCESS", "1");
  QByteArray out;
  // Runs this same test program with a filter that leaves just this test; the child inherits the
  // environment variable.
  const int code = test::runProgram(QCoreApplication::applicationFilePath(),
                                    {"--gtest_filter=CurrentLocalizationTest.*"}, &out);
  qunsetenv("CDL_FRESH_PROCESS");
  EXPECT_EQ(code, 0) << out.toStdString();
  // A filter that matches nothing would also exit with 0, so the output has to confirm that one
  // test really passed.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

// The texts of the sample page, per language.
struct SampleTexts {
  QString title, rowTitle1, rowSub1, rowTitle2, rowSub2, size1, size2, loading, empty, saved,
      savedDetail, toast, retry;
};

// Gives the Traditional Chinese texts for zh_Hant and the English ones for any other locale. The
// values are matched to the fields of SampleTexts by position, so both lists must keep its order.
SampleTexts sampleTexts(const QString& locale) {
  if (locale == QLatin1String("zh_Hant"))
    return {"媒體庫",
            "客廳 NAS",
            "SMB · 1,204 個項目",
            "本機資料夾",
            "D:\\影片 · 318 個項目",
            "2.1 TB",
            "512 GB",
            "正在載入片庫…",
            "這個資料夾沒有影片",
            "掃描完成",
            "已新增 24 部電影和 3 部影集。",
            "已重新連線到客廳 NAS",
            "重試"};
  return {"Library",
          "Living room NAS",
          "SMB · 1,204 items",
          "Local folder",
          "D:\\Videos · 318 items",
          "2.1 TB",
          "512 GB",
          "Loading the library…",
          "No videos in this folder",
          "Scan finished",
          "24 films and 3 series were added.",
          "Reconnected to the living room NAS",
          "Retry"};
}

// Builds a page from alerts, content rows and two content states. The error alert is added only
// when the controller reports a failed save, so a normal run shows the success alert alone.
QWidget* samplePage(const SampleTexts& t, AppThemeController& c, const AppLocalizations& l) {
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(24, 16, 24, 16);
  column->setSpacing(12);
  column->addWidget(new AppAlert(t.saved, t.savedDetail, nullptr, FeedbackKind::Success));
  if (c.saveFailure())
    column->addWidget(new AppAlert(c.saveFailureText(l), {},
                                   new AppButton(t.retry, AppButtonVariant::Outline),
                                   FeedbackKind::Error));
  column->addWidget(ContentRow::withText(t.rowTitle1, t.rowSub1, new IconView(AppIcon::Inbox, 20),
                                         new AppText(t.size1, AppTextRole::Muted), [] {}));
  column->addWidget(ContentRow::withText(t.rowTitle2, t.rowSub2, new IconView(AppIcon::Inbox, 20),
                                         new AppText(t.size2, AppTextRole::Muted), [] {}));
  auto* states = new QHBoxLayout;
  states->addWidget(new ContentState(t.loading, true));
  states->addWidget(new ContentState(t.empty, false));
  column->addLayout(states, 1);
  // Width 20 picks out the icons made for the rows above; icons of another size in the alerts and
  // states keep their own colour.
  for (IconView* icon : body->findChildren<IconView*>())
    if (icon->width() == 20) icon->setColor(QColor("#A1A1AA"));
  return new AppPage(t.title, body, {QStringLiteral("library_grid")},
                     {new AppButton(AppIcon::Sparkles, t.retry, AppButtonVariant::Ghost)});
}

TEST_F(RootViewTest, ScreenshotsOfASamplePageLightAndDarkInEnglishAndTraditionalChinese) {
  struct Shot {
    const char* language;
    AppPalette palette;
    FeedbackKind toast;
    const char* file;
  };
  const Shot shots[] = {
      {"en", AppPalette::Light, FeedbackKind::Info, "sample-page-en-light.png"},
      {"en", AppPalette::Dark, FeedbackKind::Error, "sample-page-en-dark.png"},
      {"zh-Hant", AppPalette::Light, FeedbackKind::Success, "sample-page-zh-hant-light.png"},
      {"zh-Hant", AppPalette::Dark, FeedbackKind::Error, "sample-page-zh-hant-dark.png"}};
  for (const Shot& s : shots) {
    // The shots share one settings directory, so a new controller starts with the previous shot's
    // choices. Both values are therefore set each time, and before the view exists, so that no
    // fade from an old look ends up in the picture.
    auto c = controller();
    c->setPalette(s.palette);
    c->setLanguage(s.language);
    // The language is explicit, so an empty system list is enough; "zh-Hant" yields the
    // localizations named zh_Hant.
    const AppLocalizations& l = lookupAppLocalizations(localeForPreference(s.language, {}));
    const SampleTexts texts = sampleTexts(l.localeName());
    // From here on this name hides the fixture's controller() function within the loop body.
    AppThemeController* controller = c.get();
    // The page is made under the root view so that its texts and theme come from there.
    CinderluxApp app(controller, nullptr);
    app.navigator()->push(samplePage(texts, *controller, l), "library");
    app.resize(900, 680);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    showAppToast(app.navigator()->currentWidget(), texts.toast, s.toast);
    Toaster* toaster = Toaster::of(app.navigator()->currentWidget());
    ASSERT_NE(toaster, nullptr);
    // The toast must be visible before the grab, or the picture would lack it.
    ASSERT_TRUE(
        test::waitUntil([&] { return toaster->current() && toaster->current()->isVisible(); }));
    QCoreApplication::processEvents();  // its pending layout
    const QString path = QDir(test::artifactsDir()).filePath(QString::fromLatin1(s.file));
    ASSERT_TRUE(app.grab().save(path)) << path.toStdString();
    EXPECT_EQ(app.localizations().localeName(), l.localeName());
  }
}

}  // namespace
}  // namespace cdl
