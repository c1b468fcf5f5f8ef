/*
 * Drives the settings root and the pages it opens inside a test host window, finding rows by
 * object name and checking the navigator, the accessible tree and the appearance controller behind
 * them. The fixture publishes a speech registry over a temporary database through a process-wide
 * lookup and withdraws it after each test. open() must come first, because it creates the page
 * that row() and keys() read. Controller changes reach the widgets through queued work, so the
 * tests wait with waitUntil before they read a rebuilt row or drop-down.
 */
#include "features/settings/settings_page.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QComboBox>
#include <QEventLoop>
#include <QMenu>
#include <QRegularExpression>
#include <QTimer>

#include "capabilities/sources/source_manager.h"
#include "capabilities/speech/asr_backend_registry.h"
#include "core/async/detach.h"
#include "data/configuration/configuration_database.h"
#include "data/sources/config/source_configuration_service.h"
#include "data/updates/app_update_service.h"
#include "features/settings/asr_settings_section.h"
#include "features/settings/settings_sections.h"
#include "l10n/ui_texts.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/settings_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/app_page.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_button.h"
#include "ui/components/content_state.h"
#include "ui/components/settings_section.h"

namespace cdl {
namespace {

// Any non-null pointer stands for the library service: the root only asks whether there is one.
LibraryService* standInLibrary() { return reinterpret_cast<LibraryService*>(alignof(void*)); }

// Member order matters here: members are destroyed in reverse, so the registry goes before the
// model store and database it was built on, and the temporary directory goes last. page_ is a
// plain pointer that the fixture never deletes, and each open() points it at the newest page.
class SettingsPageTest : public ::testing::Test {
 protected:
  // The speech pages take the registry the shell publishes: the stand-in library has none.
  void SetUp() override {
    asrDb_ = ConfigurationDatabase::openAt(dir_.path());
    asrModels_ = std::make_unique<AsrModelStore>(dir_.filePath("asr_models"));
    // The registry is given a raw pointer to the model store, so asrModels_ has to exist first and
    // outlive it. Its secrets go to an in-memory storage, which keeps the test away from the
    // system's key store.
    asrRegistry_ = std::make_unique<AsrBackendRegistry>(
        asrDb_, asrModels_.get(),
        SystemSourceSecureStore(std::make_shared<platform::MemorySecureStorage>(),
                                [](const QString& key) { return "environment.test." + key; }));
    // The lookup captures the fixture, so it must not stay set once the test is over.
    setSettingsAsrRegistryLookup([this] { return asrRegistry_.get(); });
  }
  // Both hooks outlive a test: the clock is a static that may hold a lambda over a test's local
  // time variable, and the lookup holds this fixture. An empty function puts the real clock back.
  void TearDown() override {
    AboutSection::setClockForTesting({});
    setSettingsAsrRegistryLookup({});
  }
  // Each flag decides whether one service is given to the page, and the root leaves out entries
  // whose service is absent. The caller must keep the returned host for as long as it uses page_.
  std::unique_ptr<test::UiHost> open(bool library, bool web = true, Brightness b = Brightness::Dark,
                                     const QString& locale = "en") {
    auto host = std::make_unique<test::UiHost>(b, locale);
    SettingsPageServices services;
    if (library) services.library = standInLibrary();
    // Only the presence of this factory matters to the root's rows, so an empty widget is enough.
    if (web) services.webPlaybackPage = [] { return new QWidget; };
    // Handing over an own service keeps the About section from falling back to the process-wide
    // one.
    services.updates = updates_.get();
    page_ = new SettingsPage(services);
    host->showPage(page_);
    return host;
  }
  QStringList keys() {
    QStringList out;
    for (QWidget* row : page_->rows()) out << row->objectName();
    return out;
  }
  // Looks the row up afresh on each call and gives null when there is none. The root replaces its
  // rows on a controller change, so a pointer kept across such a change could be stale.
  SettingsRow* row(const QString& key) { return page_->findChild<SettingsRow*>(key); }

  QTemporaryDir dir_ = test::makeTempDir();
  sql::Database asrDb_;
  std::unique_ptr<AsrModelStore> asrModels_;
  std::unique_ptr<AsrBackendRegistry> asrRegistry_;
  test::ScopedAppearance appearance_;
  std::unique_ptr<AppUpdateService> updates_ =
      std::make_unique<AppUpdateService>(AppUpdateConfig{});
  SettingsPage* page_ = nullptr;
};

// With both services there are 13 entries. Without the library and the web page five go (space,
// subtitles, web playback, scrape, tmdb), which leaves 8, and Account disappears as a group
// because space was its only entry.
TEST_F(SettingsPageTest, TheRootListsThirteenEntriesInSixGroupsAndASubsetWithoutTheLibrary) {
  auto host = open(true);
  EXPECT_EQ(page_->groupTitles(),
            (QStringList{"Account", "General", "Playback", "Media library", "Ask", "Application"}));
  EXPECT_EQ(keys(), (QStringList{"settings-space", "settings-Appearance", "settings-player",
                                 "settings-subtitles", "settings-web-playback", "settings-Sources",
                                 "settings-scrape", "settings-tmdb", "plugin-group-external",
                                 "plugin-group-builtIn", "assistant-advanced-settings",
                                 "settings-user-feedback", "settings-About Cinderlux"}));
  EXPECT_EQ(row("settings-player")->accessibleName(), "Player");
  EXPECT_NE(row("settings-player")->chevronView(), nullptr);
  test::screenshot(host.get(), "settings_root_en_dark");

  // This moves page_ to the second page while the first host is still alive, so the checks below
  // read the bare root.
  auto bare = open(false, false);
  EXPECT_EQ(page_->groupTitles(),
            (QStringList{"General", "Playback", "Media library", "Ask", "Application"}));
  EXPECT_EQ(keys(), (QStringList{"settings-Appearance", "settings-player", "settings-Sources",
                                 "plugin-group-external", "plugin-group-builtIn",
                                 "assistant-advanced-settings", "settings-user-feedback",
                                 "settings-About Cinderlux"}));
}

TEST_F(SettingsPageTest, SubPagesShowTheHeaderOnlyWhereTheyKeepIt) {
  auto host = open(true);
  test::click(row("settings-Appearance"));
  // Depth counts the root itself, so 2 means the root with one page on top.
  ASSERT_EQ(host->navigator()->depth(), 2);
  EXPECT_EQ(host->navigator()->top()->name, "settings_page");
  auto* appearancePage = qobject_cast<AppPage*>(host->navigator()->top()->page.data());
  EXPECT_EQ(appearancePage->title(), "Appearance");
  auto* section = appearancePage->findChild<SettingsSection*>();
  ASSERT_NE(section, nullptr);
  // The page title already says "Appearance", so a section header with the same words is left out.
  EXPECT_FALSE(section->headerShown());
  test::screenshot(host.get(), "settings_appearance_en_dark");
  // Going back after each page puts the root on top again, where the next row is clicked.
  host->navigator()->maybePop();

  test::click(row("settings-player"));
  EXPECT_EQ(host->navigator()->top()->name, "settings_player");
  auto* player = host->navigator()->top()->page.data();
  section = player->findChild<SettingsSection*>();
  ASSERT_TRUE(section->headerShown());
  // The entry is called "Player" while its section is headed "Playback", so this header tells
  // something the entry doesn't and stays shown.
  EXPECT_EQ(section->header()->text(), "Playback");
  host->navigator()->maybePop();

  test::click(row("settings-Sources"));
  auto* sources = host->navigator()->top()->page.data();
  EXPECT_NE(sources->findChild<QWidget*>("scan-extensions"), nullptr);
  // The sources page holds more than one part, so the section is looked up by name rather than by
  // type alone.
  EXPECT_FALSE(sources->findChild<SettingsSection*>("sources")->headerShown());
  host->navigator()->maybePop();

  // Entries of subsystems not built yet open on "Unavailable".
  test::click(row("settings-space"));
  EXPECT_NE(host->navigator()->top()->page->findChild<QWidget*>("settings-unavailable"), nullptr);
}

// Until the shell has its plugin manager, a capability entry opens its group's page loading.
TEST_F(SettingsPageTest, CapabilityEntriesWithoutThePluginManagerShowTheirPageLoading) {
  auto host = open(true);
  // Takes the widget to search as a parameter because the model group's entry sits on the advanced
  // page, not on the root. An ASSERT that fails in here leaves only the lambda, and the test goes
  // on with the next entry; the trace names the key that failed.
  auto opensLoading = [&](QWidget* from, const char* key, const char* title) {
    SCOPED_TRACE(key);
    auto* entry = from->findChild<SettingsRow*>(key);
    ASSERT_NE(entry, nullptr);
    test::click(entry);
    EXPECT_EQ(host->navigator()->top()->name, "PluginGroupPage");
    auto* page = qobject_cast<AppPage*>(host->navigator()->top()->page.data());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->title(), title);
    EXPECT_EQ(page->source()->read()["pageType"], "plugin_group");
    auto* state = page->findChild<ContentState*>();
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->loading());
    EXPECT_EQ(state->messageView()->text(), "Loading…");
    // Pops only the group page, so the page that held the entry is on top again for the next call.
    host->navigator()->maybePop();
  };
  opensLoading(page_, "plugin-group-external", "External capabilities");
  opensLoading(page_, "plugin-group-builtIn", "Built-in capabilities");
  // The advanced page stays open, and the last call searches in it instead of in page_.
  test::click(row("assistant-advanced-settings"));
  opensLoading(host->navigator()->top()->page.data(), "plugin-group-model", "LLM Model");
}

TEST_F(SettingsPageTest, EightQuickVersionTapsUnlockTheDeveloperEntryAndAPauseStartsAgain) {
  QDateTime now = QDateTime::fromString("2026-01-01T10:00:00", Qt::ISODate);
  // The clock reads the local variable by reference, so moving now forward is all it takes to let
  // time pass for the section, without real waiting.
  AboutSection::setClockForTesting([&] { return now; });
  auto host = open(true);
  test::click(row("settings-About Cinderlux"));
  auto* about = host->navigator()->top()->page->findChild<AboutSection*>();
  auto* version = about->findChild<QWidget*>("about-version");
  ASSERT_NE(version, nullptr);
  test::screenshot(host.get(), "settings_about_en_dark");

  // Five taps, exactly 2 s of pause, three taps: the count restarts at 1 and reaches 3.
  for (int i = 0; i < 5; ++i) {
    // Steps of 300 ms are below the 2000 ms limit, so these five taps count 1 to 5.
    now = now.addMSecs(300);
    test::click(version);
  }
  // The loop below adds another 300 ms before its first tap, so that tap comes 2300 ms after the
  // fifth one. That is past the limit and counts as 1, and the two after it bring the count to 3.
  now = now.addMSecs(2000);
  for (int i = 0; i < 3; ++i) {
    now = now.addMSecs(300);
    test::click(version);
  }
  EXPECT_EQ(about->tapCount(), 3);
  EXPECT_FALSE(appearance_.controller()->developerEntryUnlocked());

  // Five more seconds make the next tap a first one again, so the eight taps below count from 1
  // and not from the 3 reached above.
  now = now.addSecs(5);
  QStringList toasts;
  for (int i = 0; i < 8; ++i) {
    now = now.addMSecs(500);
    test::click(version);
    // Recorded after every tap so that an index in the list is the tap number minus one. The first
    // three taps show no message of their own, so those entries are not checked.
    toasts << host->toast();
  }
  // Entries 3 to 6 belong to taps 4 to 7, where 8 minus the count gives 4, 3, 2 and 1.
  EXPECT_EQ(toasts.mid(3, 4), (QStringList{"4 more taps to show the developer entry",
                                           "3 more taps to show the developer entry",
                                           "2 more taps to show the developer entry",
                                           "1 more taps to show the developer entry"}));
  EXPECT_EQ(toasts.last(), "Developer entry is now shown in Settings.");
  EXPECT_EQ(appearance_.rows().value("developerEntryVersion"), "1.4.0");
  // The root shows the entry at once, between feedback and About.
  ASSERT_TRUE(test::waitUntil([&] { return row("settings-developer") != nullptr; }));
  // The keys are read only after the wait, since unlocking merely queues the root's rebuild.
  const QStringList k = keys();
  EXPECT_EQ(k.indexOf("settings-developer"), k.indexOf("settings-user-feedback") + 1);
  // The pointer is still good here: the About section does not rebuild itself on a controller
  // change as the other sections do.
  test::click(version);
  EXPECT_EQ(host->toast(), "Developer entry is already shown.");
}

// The three starting values are chosen to be outside what the rows offer. "fr" shows as System,
// "ja" gets an entry of its own, and 1.1 shows as 100% because it equals none of the listed
// scales.
TEST_F(SettingsPageTest, SectionsShowAndChangeTheControllersPreferences) {
  auto* c = appearance_.controller();
  c->setLanguage("fr");
  c->setSubtitleLanguage("ja");
  c->setSubtitleScale(1.1);
  auto host = open(true);
  test::click(row("settings-Appearance"));
  auto* page = host->navigator()->top()->page.data();
  auto* language = page->findChild<SettingsChoiceRow*>("settings-language");
  EXPECT_EQ(language->currentLabel(), "System");
  auto* theme = page->findChild<SettingsChoiceRow*>("settings-theme");
  theme->menuRow()->menu()->actions()[1]->trigger();  // Light
  EXPECT_EQ(c->palette(), AppPalette::Light);
  host->navigator()->maybePop();

  test::click(row("settings-subtitles"));
  page = host->navigator()->top()->page.data();
  auto* subtitle = page->findChild<QComboBox*>("settings-subtitle-language");
  // Four fixed entries (system, off, zh, en) plus one for the stored "ja".
  ASSERT_EQ(subtitle->count(), 5);
  EXPECT_EQ(subtitle->currentText(), "ja");
  auto* size = page->findChild<QComboBox*>("settings-subtitle-size");
  EXPECT_EQ(size->currentText(), "100%");
  // The signal is emitted by hand because the row saves on activated, which Qt sends for a
  // person's choice and not for a setCurrentIndex call.
  subtitle->activated(subtitle->findData("en"));
  EXPECT_EQ(c->subtitleLanguage(), "en");
  // The stored value is one of the list now: its own entry goes.
  ASSERT_TRUE(test::waitUntil([&] { return subtitle->count() == 4; }));
  EXPECT_EQ(subtitle->currentText(), "English");
  EXPECT_EQ(subtitle->findText("ja"), -1);
  // A change made elsewhere shows in both rows.
  c->setSubtitleLanguage("ko");
  // Both changes arrive before the event loop runs again, so each drop-down refills once and
  // already sees the final values.
  c->setSubtitleScale(1.5);
  ASSERT_TRUE(test::waitUntil([&] { return subtitle->currentText() == "ko"; }));
  // "ko" is not in the fixed list either, so the fifth entry is back.
  EXPECT_EQ(subtitle->count(), 5);
  EXPECT_TRUE(test::waitUntil([&] { return size->currentText() == "150%"; }));
  EXPECT_NE(page->findChild<QWidget*>("settings-speech-recognition"), nullptr);

  // A failed save shows the alert in the appearance section.
  host->navigator()->maybePop();
  // Set before the palette change so that the write it causes is the one that fails. The palette
  // was switched to Light above, so Dark is a real change.
  test::MemoryAppearanceStore::failWrites = true;
  c->setPalette(AppPalette::Dark);
  test::click(row("settings-Appearance"));
  // The page is opened after the failure, so the alert is expected in its very first build and
  // nothing is waited for.
  page = host->navigator()->top()->page.data();
  EXPECT_NE(page->findChild<QWidget*>("preferences-save-failed"), nullptr);
}

// The controls assistive technology reaches from a widget down: "role name | description" each.
QStringList settingsAccessibleTree(QWidget* root) {
  QStringList nodes;
  QList<QAccessibleInterface*> pending{QAccessible::queryAccessibleInterface(root)};
  while (!pending.isEmpty()) {
    QAccessibleInterface* node = pending.takeFirst();
    if (!node || node->state().invisible) continue;
    // Texts read inside their control are not controls.
    if (node->role() != QAccessible::StaticText)
      nodes << QString::number(node->role()) + " " + node->text(QAccessible::Name) + " | " +
                   node->text(QAccessible::Description);
    for (int i = 0; i < node->childCount(); ++i) pending << node->child(i);
  }
  return nodes;
}

TEST_F(SettingsPageTest, EveryControlOfTheSectionsIsNamedAndReachableByKeyboard) {
  // Unlocked before the page is created, so the root lists the developer entry that the last part
  // of this test opens.
  appearance_.controller()->unlockDeveloperEntry();
  auto host = open(true);
  // Theme and Language: one button each that opens its menu, named after its row and described by
  // the current choice; no unnamed-role wrapper takes the name first.
  test::click(row("settings-Appearance"));
  QWidget* page = host->navigator()->top()->page.data();
  const QStringList tree = settingsAccessibleTree(page);
  for (const auto& [name, value] : {std::pair{"Theme", "Dark"}, std::pair{"Language", "System"}}) {
    SCOPED_TRACE(name);
    // The bar in the pattern ties the match to the end of the name, so a node that merely has the
    // word in its description is not caught. Comparing with a list of one then also fails when a
    // second node carries the same name.
    const QStringList named = tree.filter(QRegularExpression(QString(" %1 ").arg(name) + "\\|"));
    EXPECT_EQ(named, QStringList{QString("%1 %2 | %3").arg(QAccessible::Button).arg(name, value)})
        << tree.join("; ").toStdString();
  }
  auto* theme = page->findChild<SettingsChoiceRow*>("settings-theme");
  ASSERT_NE(theme->menuRow(), nullptr);
  EXPECT_EQ(theme->menuRow()->row()->objectName(), "settings-theme");
  EXPECT_TRUE(theme->menuRow()->row()->focusPolicy() & Qt::TabFocus);
  // Only the body is searched, so the page's own header is not part of this check.
  EXPECT_EQ(test::controlsWithoutNames(qobject_cast<AppPage*>(page)->body()), QStringList{});
  host->navigator()->maybePop();

  // The version is a button of its own: Tab reaches it and Enter taps it.
  test::click(row("settings-About Cinderlux"));
  page = host->navigator()->top()->page.data();
  auto* about = page->findChild<AboutSection*>();
  auto* version = about->findChild<QWidget*>("about-version");
  EXPECT_TRUE(version->focusPolicy() & Qt::TabFocus);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(version)->role(), QAccessible::Button);
  EXPECT_EQ(test::controlsWithoutNames(qobject_cast<AppPage*>(page)->body()), QStringList{});
  // A widget has keyboard focus only in the active window, so the window is activated before the
  // focus is set and waited for.
  host->activateWindow();
  version->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(test::waitUntil([&] { return version->hasFocus(); }));
  // Return goes through the button's own key handler and Space through Qt's. The entry is already
  // unlocked, so a tap has a visible answer at once instead of needing eight.
  QTest::keyClick(version, Qt::Key_Return);
  QTest::keyClick(version, Qt::Key_Space);
  EXPECT_EQ(host->toast(), "Developer entry is already shown.");
  host->navigator()->maybePop();

  // The server environment's drop-down carries the row's name.
  ASSERT_TRUE(test::waitUntil([&] { return row("settings-developer") != nullptr; }));
  // Clicked only after the wait above, since the root may still be due to rebuild its rows after
  // the unlock.
  test::click(row("settings-developer"));
  page = host->navigator()->top()->page.data();
  auto* environment = page->findChild<QComboBox*>("server-environment");
  ASSERT_NE(environment, nullptr);
  EXPECT_EQ(environment->accessibleName(), "Server environment");
  EXPECT_EQ(test::controlsWithoutNames(qobject_cast<AppPage*>(page)->body()), QStringList{});
}

// The same section is reached in two ways: through the row on the Subtitles page and through the
// plugin editor opener. Both must work on the fixture's registry, which the second half shows by
// finding the backend that the first half chose.
TEST_F(SettingsPageTest, BothSpeechEntriesOpenTheSectionOverTheShellsRegistry) {
  auto host = open(true);
  AppNavigator* navigator = host->navigator();
  test::click(row("settings-subtitles"));
  auto* speech = navigator->top()->page->findChild<SettingsRow*>("settings-speech-recognition");
  ASSERT_NE(speech, nullptr);
  test::click(speech);
  EXPECT_EQ(navigator->top()->name, "SpeechRecognitionSettingsPage");
  auto* page = qobject_cast<AppPage*>(navigator->top()->page.data());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->title(), "Speech recognition");
  EXPECT_EQ(page->findChild<QWidget*>("settings-unavailable"), nullptr);
  auto* section = page->findChild<AsrSettingsSection*>("asr");
  ASSERT_NE(section, nullptr);
  EXPECT_TRUE(page->findChild<SettingsSection*>("asr-recognition")->headerShown());
  test::click(section->findChild<SettingsRow*>("asr-mode-embedded"));
  // Read from the registry and not from the page, which proves that the click was stored where the
  // second page will look.
  EXPECT_EQ(asrRegistry_->defaultBackendId(), "embedded");
  // Two pages are open here, speech on top of Subtitles. Both are popped so that a depth of 2
  // below means exactly the editor page.
  navigator->maybePop();
  navigator->maybePop();

  // This plugin needs neither the model settings opener nor the sources, so both are left empty.
  const PluginEditorOpener opener = pluginEditorOpener(standInLibrary(), {}, nullptr);
  // A QCoro task starts running when it is called, so the page is already open on the next line
  // although nothing has awaited the task.
  QCoro::Task<void> editing = opener(page_, QStringLiteral("asr.whisper"));
  ASSERT_EQ(navigator->depth(), 2);
  EXPECT_EQ(navigator->top()->name, "settings_page");
  page = qobject_cast<AppPage*>(navigator->top()->page.data());
  EXPECT_EQ(page->title(), "Speech recognition");
  ASSERT_NE(page->findChild<AsrSettingsSection*>("asr"), nullptr);
  // Opened on the on-device backend chosen above: the models show, under their header.
  auto* models = page->findChild<SettingsSection*>("asr-models");
  ASSERT_NE(models, nullptr);
  EXPECT_TRUE(models->headerShown());
  // The page has to close before the task is run to its end: the task completes on closing, and
  // run first it would wait for a page that nobody closes.
  navigator->maybePop();
  test::run(std::move(editing));
}

// The caller of a plugin's settings editor resumes once the person goes back from its page.
TEST_F(SettingsPageTest, APluginEditorClosedInsideTheEventLoopReachesTheCaller) {
  auto host = open(true);
  const PluginEditorOpener opener = pluginEditorOpener(standInLibrary(), {}, nullptr);
  bool closed = false;
  // The coroutine takes its values as parameters and captures nothing. Parameters are copied into
  // the coroutine's frame and last as long as it does, whereas captures would live only in the
  // lambda object.
  auto edit = [](PluginEditorOpener opener, QWidget* context, bool* out) -> QCoro::Task<void> {
    QCoro::Task<void> editing = opener(context, QStringLiteral("asr.whisper"));
    co_await std::move(editing);  // g++ 12: see docs/ARCHITECTURE.md
    *out = true;
  };
  detach(edit(opener, page_, &closed), "test");
  AppNavigator* navigator = host->navigator();
  ASSERT_TRUE(test::waitUntil([&] { return navigator->depth() == 2; }));
  auto* editor = qobject_cast<AppPage*>(navigator->top()->page.data());
  ASSERT_NE(editor, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return editor->backButton()->isVisible(); }));
  // Going back inside a running event loop, where the popped page's deferred deletion runs.
  QEventLoop loop;
  // Queued so that the click happens once loop.exec() is running, which is the situation under
  // test.
  QTimer::singleShot(0, &loop, [&] { test::click(editor->backButton()); });
  int ticks = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    // Stops as soon as the caller has resumed, or after 3000 ticks of 10 ms, about 30 seconds, so
    // a caller that never resumes fails the check below instead of hanging the run.
    if (closed || ++ticks > 3000) loop.quit();
  });
  poll.start(10);
  loop.exec();
  EXPECT_TRUE(closed);
  EXPECT_EQ(navigator->depth(), 1);
}

// Goes through two languages and two brightnesses, so four rounds, each with a host of its own.
// Rows are picked by position because some object names contain the translated title and differ
// between the languages.
TEST_F(SettingsPageTest, Screenshots) {
  for (const QString locale : {"en", "zh_Hant"}) {
    test::ScopedLocale scoped(locale);
    for (Brightness b : {Brightness::Light, Brightness::Dark}) {
      const QString suffix = locale + (b == Brightness::Light ? "_light" : "_dark");
      auto host = open(true, true, b, locale);
      test::screenshot(host.get(), "settings_root_" + suffix);
      // The header and the list sit on the theme's background.
      const std::string background = AppTheme::build(b).colors.background.name().toStdString();
      // The sample points lie 4 pixels from an edge, where plain background is expected rather
      // than text or a row.
      EXPECT_EQ(test::shownColor(host.get(), page_->header(), {page_->header()->width() / 2, 4})
                    .name()
                    .toStdString(),
                background);
      EXPECT_EQ(test::shownColor(host.get(), page_->body(), {4, 4}).name().toStdString(),
                background);
      test::click(page_->rows()[1]);  // keyed by its title in this language
      test::screenshot(host.get(), "settings_appearance_" + suffix);
      host->navigator()->maybePop();
      test::click(page_->rows().last());
      test::screenshot(host.get(), "settings_about_" + suffix);
      host->navigator()->maybePop();
      // At a width of 420 the choice row turns compact, and a click on it then opens its choices
      // in a way that going back closes.
      host->resize(420, 700);
      QApplication::processEvents();
      test::click(page_->rows()[1]);  // keyed by its title in this language
      auto* theme = host->navigator()->top()->page->findChild<SettingsChoiceRow*>("settings-theme");
      // The row changes its form only after the new size has reached it, so a click before this
      // could still meet the wide form.
      ASSERT_TRUE(test::waitUntil([&] { return theme->compact(); }));
      test::click(theme->row());
      test::screenshot(host.get(), "settings_choice_" + suffix);
      host->navigator()->maybePop();
      QList<SettingsSheetAction> actions;
      for (AppPalette p : {AppPalette::Dark, AppPalette::Light, AppPalette::System})
        actions << SettingsSheetAction{paletteLabel(p, l10n()), {}, false, p == AppPalette::Dark};
      // Detached because the sheet's task ends only with a choice or a cancel, and the test has to
      // go on while the sheet is open to photograph it.
      detach(showSettingsActionSheet(host.get(), actions, uiText(host.get(), UiText::Theme)),
             "test");
      auto* sheet = host->findChild<QWidget*>("settings-sheet");
      ASSERT_NE(sheet, nullptr);
      test::screenshot(host.get(), "settings_sheet_" + suffix);
      // Cancelling ends the detached task before this round's host is destroyed.
      test::click(sheet->findChild<QWidget*>("sheet-cancel"));
    }
  }
}

// The open Subtitles page follows a switch at once and back: its rows, the drop-downs' names
// and the named choices; the chosen value stays.
TEST_F(SettingsPageTest, OpenSubtitlesRowsFollowALanguageSwitchAndBack) {
  // Puts the language back when the test ends, even if an ASSERT leaves it halfway through a
  // switch.
  test::ScopedLocale restore("en");
  auto host = open(true);
  test::click(row("settings-subtitles"));
  auto* page = qobject_cast<AppPage*>(host->navigator()->top()->page.data());
  ASSERT_NE(page, nullptr);
  auto* language = page->findChild<QComboBox*>("settings-subtitle-language");
  auto* size = page->findChild<QComboBox*>("settings-subtitle-size");
  ASSERT_TRUE(language && size);
  // Only changes what is displayed, since setCurrentIndex does not emit activated and so saves
  // nothing. The choice must survive both switches, which it does because a switch replaces the
  // entries' texts and does not refill the list.
  language->setCurrentIndex(language->findData("off"));
  // Climbs from the drop-down to the settings row around it and gives an empty string when there
  // is none.
  auto rowOf = [](QWidget* w) {
    while (w && !qobject_cast<SettingsRow*>(w)) w = w->parentWidget();
    return w ? static_cast<SettingsRow*>(w)->label() : QString();
  };
  struct Shown {
    const char* what;
    std::function<QString()> read;
    UiText id;
  };
  // Each reader fetches its text from the live widget at the time of the call, so the same table
  // serves both languages.
  const Shown shown[] = {
      {"title", [&] { return page->title(); }, UiText::Subtitles},
      {"language row", [&] { return rowOf(language); }, UiText::DefaultSubtitleLanguage},
      {"language name", [&] { return language->accessibleName(); },
       UiText::DefaultSubtitleLanguage},
      {"system choice", [&] { return language->itemText(language->findData("system")); },
       UiText::System},
      {"off choice", [&] { return language->currentText(); }, UiText::SubtitlesOff},
      {"size row", [&] { return rowOf(size); }, UiText::SubtitleSize},
      {"size name", [&] { return size->accessibleName(); }, UiText::SubtitleSize},
  };
  for (const QString locale : {"zh_Hant", "en"}) {
    SCOPED_TRACE(locale.toStdString());
    host->switchLanguage(locale);
    for (const Shown& t : shown) {
      const QString expected = uiText(t.id, locale);
      // Makes sure the two translations differ. If they were equal, a text that never changed
      // would pass the check below.
      ASSERT_NE(expected, uiText(t.id, locale == "en" ? "zh_Hant" : "en")) << t.what;
      EXPECT_TRUE(test::waitUntil([&] { return t.read() == expected; }, 5000))
          << t.what << ": " << t.read().toStdString();
    }
    if (locale == "zh_Hant")
      test::screenshot(host.get(), "settings_subtitles_after_switch_zh_hant");
  }
}

}  // namespace
}  // namespace cdl
