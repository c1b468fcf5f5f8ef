// The plugin group page and the plugin detail view as a person uses them: a real source manager
// with a local folder and an SMB share, the real plugin manager over it.
#include "features/assistant/plugins/plugin_group_page.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QScrollBar>

#include "capabilities/capability_switches.h"
#include "data/sources/config/source_configuration_service.h"
#include "features/assistant/plugins/plugin_detail_view.h"
#include "l10n/plugin_screen_texts.h"
#include "tests/support/settings_fixture.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_switch.h"
#include "ui/components/content_state.h"
#include "ui/components/settings_section.h"
#include "ui/theme/settings_list_view.h"

namespace cdl::assistant {
namespace {

// The gate is a by-value parameter, so the coroutine's own frame keeps it alive while suspended.
// The value it returns matters less than the moment: a refresh that asks for it cannot finish
// until the gate opens.
QCoro::Task<std::optional<bool>> pageTestGatedTmdb(std::shared_ptr<test::Gate> gate) {
  QFuture<void> opened = gate->promise->future();
  co_await opened;
  co_return true;
}

// Runs the page in a test window over a real source manager and plugin manager. A test adds
// sources, refreshes, opens the page at a chosen width and then finds widgets by object name.
class PluginGroupPageTest : public test::SourceManagerTest {
 protected:
  // The base fixture has to be set up first, since manager() builds on it.
  void SetUp() override {
    test::SourceManagerTest::SetUp();
    sources_ = manager(false);
  }
  // Goes from the users to what they use: the widgets first, then the plugin manager, which works
  // on *sources_, and the sources last. Another order would leave one of them holding something
  // already destroyed.
  void TearDown() override {
    host_.reset();
    if (plugins_) plugins_->dispose();
    plugins_.reset();
    if (sources_) test::run(sources_->dispose());
  }
  // A local folder "films" and the SMB share "nas" (its grant needs no connection).
  void addSources() {
    test::run(sources_->save(local("films"), QString()));
    test::run(sources_->save(test::loopbackSambaConfig(), test::SambaServer::kPassword));
  }
  // With `gate`, every refresh waits on it (the TMDB settings are read through it).
  PluginManager& plugins(std::shared_ptr<test::Gate> gate = nullptr) {
    // The manager is made on the first call and kept, so a gate counts only there; later calls
    // ignore their argument. A test that needs the gate must call this before open() or
    // refreshed().
    if (!plugins_) {
      PluginManagerProviders providers;
      if (gate) providers.tmdb = [gate] { return pageTestGatedTmdb(gate); };
      plugins_ = std::make_unique<PluginManager>(*sources_, std::move(providers));
    }
    return *plugins_;
  }
  PluginGroupPage* open(PluginGroup group, int width, Brightness brightness = Brightness::Light,
                        const QString& locale = "en") {
    // Opening again replaces the window together with its page. Pointers to widgets of the earlier
    // page must not be used after that, while the plugin manager and its snapshots carry on.
    host_ = std::make_unique<test::UiHost>(brightness, locale);
    host_->resize(width, 900);
    PluginGroupPageInputs inputs;
    inputs.group = group;
    inputs.manager = &plugins();
    // Stands in for the settings page: it records the id and finishes at once, so the view's wait
    // for the editor ends without any user action.
    inputs.editorOpener = [this](QWidget*, QString id) -> QCoro::Task<void> {
      opened_ << id;
      co_return;
    };
    page_ = new PluginGroupPage(std::move(inputs));
    host_->showPage(page_);
    return page_;
  }
  void refreshed() {
    // Waits for the refresh and then lets pending events run, so the page has rebuilt before the
    // test looks at it.
    test::run(plugins().refresh());
    QApplication::processEvents();
  }
  template <typename T = QWidget>
  T* w(const QString& name) {
    // Pending events run first, so the lookup sees rebuilds that were still queued. The result may
    // be null, and it goes stale with the next rebuild, so tests look widgets up again after a
    // change.
    QApplication::processEvents();
    return host_->findChild<T*>(name);
  }
  QString value(const QString& rowName) {
    auto* row = w<SettingsRow>(rowName);
    // Keeps a missing row apart from a row without a description, which gives an empty string.
    // Comparing with "" therefore also proves that the row exists.
    if (!row) return QStringLiteral("(no row)");
    // Visibility is asked relative to the row, so a description counts even when the row itself is
    // not on screen.
    return row->descriptionView() && row->descriptionView()->isVisibleTo(row)
               ? row->descriptionView()->text()
               : QString();
  }
  QStringList badges(const QString& pluginId) {
    // Gives the texts in a fixed order, configured before available, and skips a badge that is
    // absent. The length of the list thus tells how many badges the plugin has.
    QStringList out;
    for (const QString& key : {QStringLiteral("plugin-configured-"), QStringLiteral("plugin-available-")})
      if (auto* badge = w<QLabel>(key + pluginId)) out << badge->text();
    return out;
  }

  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<PluginManager> plugins_;
  std::unique_ptr<test::UiHost> host_;
  PluginGroupPage* page_ = nullptr;
  QStringList opened_;
};

TEST(PluginGroupLayout, SplitsFrom840ForTheListGroupsOnly) {
  struct Case {
    double width;
    PluginGroup group;
    bool splits;
  };
  // Pairs of 840 and 839.9 pin the inclusive limit for both list groups. The width of 2000 shows
  // that the other two groups do not split however wide the page is.
  const Case cases[] = {{840, PluginGroup::builtIn, true},   {839.9, PluginGroup::builtIn, false},
                        {840, PluginGroup::external, true},  {839.9, PluginGroup::external, false},
                        {2000, PluginGroup::model, false},   {2000, PluginGroup::whisper, false}};
  for (const Case& c : cases)
    EXPECT_EQ(PluginGroupPage::splits(c.width, c.group), c.splits)
        << c.width << " " << pluginGroupName(c.group).toStdString();
}

TEST(PluginGroupLayout, RevisionLinesOfAnInstance) {
  test::ScopedLocale english("en");
  struct Case {
    std::optional<qint64> saved, applied;
    std::optional<QString> error;
    int playing;
    const char* line;
  };
  // Covers saved without applied ("not yet"), an applied revision behind the saved one (3 against
  // 2 adds the pending note), equal revisions with an error, playback without any revision, and
  // nothing at all, which must give an empty line.
  const Case cases[] = {
      {3, std::nullopt, std::nullopt, 0,
       "Saved revision 3 · In effect not yet · Active playback 0 · Running requests 0"},
      {3, 2, std::nullopt, 0,
       "Saved revision 3 · In effect 2 · New settings pending; the old revision still serves "
       "calls in progress · Active playback 0 · Running requests 0"},
      {3, 3, QStringLiteral("timeout"), 0,
       "Saved revision 3 · In effect 3 · Active playback 0 · Running requests 0 · Last error: "
       "timeout"},
      {std::nullopt, std::nullopt, std::nullopt, 1, "Active playback 1 · Running requests 0"},
      {std::nullopt, std::nullopt, std::nullopt, 0, ""},
  };
  for (const Case& c : cases) {
    PluginInstanceView instance;
    instance.savedRevision = c.saved;
    instance.appliedRevision = c.applied;
    instance.errorCode = c.error;
    instance.playing = c.playing;
    EXPECT_EQ(PluginDetailView::runtimeLine(nullptr, instance), QString::fromUtf8(c.line));
  }
  // With a null context there is no widget to take a language from, so the line follows the locale
  // set here.
  test::ScopedLocale traditional("zh_Hant");
  PluginInstanceView pending;
  pending.savedRevision = 3;
  EXPECT_EQ(PluginDetailView::runtimeLine(nullptr, pending),
            QString::fromUtf8("已儲存修訂 3 · 實際生效 尚未生效 · 活動播放 0 · 進行中請求 0"));
}

TEST_F(PluginGroupPageTest, WideSplitsIntoListDividerAndDetailAndNarrowListsOnly) {
  test::ScopedLocale english("en");
  addSources();
  refreshed();
  // Exactly the limit, so the page must split. The check on the page's width below makes sure that
  // the window passes its full width on to the page.
  open(PluginGroup::builtIn, 840);
  ASSERT_EQ(page_->width(), 840);
  EXPECT_TRUE(page_->wide());
  EXPECT_EQ(w("plugin-list-pane")->width(), 400);
  EXPECT_TRUE(w("plugin-pane-divider")->isVisible());
  EXPECT_EQ(w("plugin-pane-divider")->width(), 1);
  ASSERT_NE(w("plugin-detail-empty"), nullptr);
  EXPECT_TRUE(w("plugin-detail-empty")->isVisible());
  // A wide row selects in place and leads nowhere, so it has no chevron.
  EXPECT_EQ(w("plugin-row-source.smb")->findChild<QWidget*>("settings-row-chevron"), nullptr);

  // A tap selects in place: the detail of that plugin, the row highlighted.
  test::click(w("plugin-row-source.smb"));
  EXPECT_EQ(page_->selection(), "source.smb");
  ASSERT_NE(w<PluginDetailView>("plugin-detail-source.smb"), nullptr);
  // The published context has to follow the selection, not just the visible panes.
  EXPECT_EQ(page_->source()->read()["state"]["selectedId"], "source.smb");
  // Another refresh keeps the same detail view (its state survives).
  QPointer<QWidget> detail = w("plugin-detail-source.smb");
  // The refresh rebuilds the list, but the detail's key is unchanged, so the view must be the same
  // object as before.
  refreshed();
  EXPECT_EQ(w("plugin-detail-source.smb"), detail.data());

  // One pixel below the limit. The change arrives through a resize event, hence the wait on
  // wide().
  host_->resize(839, 900);
  ASSERT_TRUE(test::waitUntil([&] { return !page_->wide(); }));
  EXPECT_FALSE(w("plugin-pane-divider")->isVisible());
  EXPECT_EQ(w("plugin-detail-source.smb"), nullptr);
  // The list must have lost its fixed 400 when the detail went away.
  EXPECT_GT(w("plugin-list-pane")->width(), 400);
  ASSERT_NE(w("plugin-row-source.smb")->findChild<QWidget*>("settings-row-chevron"), nullptr);
  // Narrow: a tap pushes the detail page.
  test::click(w("plugin-row-source.smb"));
  EXPECT_EQ(host_->navigator()->top()->name, "AppPage");
  auto* pushed = qobject_cast<AppPage*>(host_->navigator()->top()->page.data());
  ASSERT_NE(pushed, nullptr);
  EXPECT_EQ(pushed->title(), "SMB");
  // The pushed page publishes its own context, with the plugin as its entity, in place of the
  // group page's selection.
  EXPECT_EQ(pushed->source()->read()["pageType"], "plugin_detail");
  EXPECT_EQ(pushed->source()->read()["entity"]["plugin_id"], "source.smb");
  host_->navigator()->maybePop();
  // The selection stays for the next wide layout.
  host_->resize(1200, 900);
  // Nothing is tapped after the resize: the detail comes back from the selection kept while the
  // page was narrow.
  ASSERT_TRUE(test::waitUntil([&] { return page_->wide(); }));
  EXPECT_NE(w("plugin-detail-source.smb"), nullptr);
}

TEST_F(PluginGroupPageTest, BeforeTheFirstRefreshTheHintCountsZeroAndProgressShows) {
  test::ScopedLocale english("en");
  addSources();
  auto gate = std::make_shared<test::Gate>();
  // Creates the manager with the gate before open() asks for it. Otherwise open() would create one
  // without a gate, and the loading state could be over before it is checked.
  plugins(gate);
  open(PluginGroup::builtIn, 600);
  // The page asked for the first refresh; until it lands the hint counts nothing.
  ASSERT_TRUE(plugins().snapshots().isEmpty());
  EXPECT_EQ(w<QLabel>("plugin-builtin-hint")->text(),
            QString::fromUtf8("0 capabilities ship with the App, all open by default — nothing to "
                              "enable one by one"));
  EXPECT_NE(w("plugin-builtin-loading"), nullptr);
  EXPECT_EQ(w("plugin-row-source.smb"), nullptr);
  // Lets the waiting refresh finish. The manager's change signal then rebuilds the list with no
  // further action on the page.
  gate->open();
  ASSERT_TRUE(test::waitUntil([&] { return w("plugin-row-source.smb") != nullptr; }));
  EXPECT_EQ(w("plugin-builtin-loading"), nullptr);
  // The count includes plugins this platform does not support, as the list filters by group alone.
  // It changes whenever a plugin is added to or removed from the group.
  EXPECT_TRUE(w<QLabel>("plugin-builtin-hint")->text().startsWith("17 capabilities"))
      << w<QLabel>("plugin-builtin-hint")->text().toStdString();
}

TEST_F(PluginGroupPageTest, RowsCountInstancesAndUnsupportedPluginsEndWithTheirReason) {
  // One SMB share and no DLNA source, which is where the counts of 1 and 0 below come from.
  addSources();
  for (const char* locale : {"en", "zh_Hans", "zh_Hant"}) {
    SCOPED_TRACE(locale);
    test::ScopedLocale language(locale);
    // Refreshed under each locale before opening, so the snapshot's reason and the row that ends
    // with it are compared in the same language.
    refreshed();
    open(PluginGroup::builtIn, 600, Brightness::Light, locale);
    const QString smb = value("plugin-row-source.smb");
    const QString dlna = value("plugin-row-source.dlna");
    const QString ffmpeg = value("plugin-row-media.ffmpeg");
    const PluginSnapshot* processing = plugins().snapshot("media.ffmpeg");
    ASSERT_NE(processing, nullptr);
    // The checks on the reason need a plugin that is unsupported where the test runs, so the test
    // stops here if it is supported.
    ASSERT_FALSE(processing->platformSupported);
    EXPECT_TRUE(ffmpeg.endsWith(*processing->reason)) << ffmpeg.toStdString();
    EXPECT_EQ(badges("media.ffmpeg"), QStringList{pluginScreenText(PluginScreenText::Unavailable,
                                                                   locale)});
    // A usable plugin shows both badges, while the unsupported one above has a single one.
    EXPECT_EQ(badges("source.smb").size(), 2);
    if (QLatin1String(locale) == "en") {
      // In English 1 takes the singular and 0 the plural; the Chinese texts use one form for both.
      EXPECT_TRUE(smb.contains(" · 1 instance")) << smb.toStdString();
      EXPECT_TRUE(dlna.contains(" · 0 instances")) << dlna.toStdString();
      EXPECT_EQ(badges("media.ffmpeg"), QStringList{"Unavailable"});
      EXPECT_EQ(badges("source.smb"), (QStringList{"Configured", "Available"}));
    } else if (QLatin1String(locale) == "zh_Hans") {
      EXPECT_TRUE(smb.contains(QString::fromUtf8(" · 1 个实例"))) << smb.toStdString();
      EXPECT_TRUE(dlna.contains(QString::fromUtf8(" · 0 个实例"))) << dlna.toStdString();
    } else {
      EXPECT_TRUE(smb.contains(QString::fromUtf8(" · 1 個實例"))) << smb.toStdString();
      EXPECT_TRUE(dlna.contains(QString::fromUtf8(" · 0 個實例"))) << dlna.toStdString();
      EXPECT_EQ(badges("media.ffmpeg"), QStringList{QString::fromUtf8("無法使用")});
    }
    // Sections by category in order of first occurrence.
    EXPECT_NE(w<SettingsSection>("plugin-builtin-source"), nullptr);
    EXPECT_NE(w<SettingsSection>("plugin-builtin-metadata"), nullptr);
  }
}

TEST_F(PluginGroupPageTest, WriteGrantsOnSmbALocalSourceAndAPolicyStoredElsewhere) {
  test::ScopedLocale english("en");
  addSources();
  refreshed();
  open(PluginGroup::builtIn, 1100);
  test::click(w("plugin-row-source.smb"));
  auto* view = w<PluginDetailView>("plugin-detail-source.smb");
  ASSERT_NE(view, nullptr);
  ASSERT_NE(w<SettingsSection>("plugin-source-write"), nullptr);
  auto* toggle = w<AppSwitch>("source-write-switch-nas");
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->isChecked());
  // Scrolled down to the switch, the view stays there through the rebuilds of the change.
  auto scrollOf = [&] {
    auto* list = view->findChild<SettingsListView*>();
    return list ? list->verticalScrollBar()->value() : -1;
  };
  QScrollBar* bar = view->findChild<SettingsListView*>()->verticalScrollBar();
  // If everything fitted in the window, the position would be 0 before and after, and the scroll
  // check would prove nothing.
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  const int scrolled = scrollOf();
  test::click(toggle);
  ASSERT_TRUE(test::waitUntil([&] { return !view->busy(); }));
  EXPECT_TRUE(test::waitUntil([&] { return scrollOf() == scrolled; })) << scrollOf();
  EXPECT_TRUE(plugins().sourceWriteGranted("nas"));
  // The rebuild replaces the switch, so it is looked up anew on each try instead of reusing the
  // pointer that was clicked.
  ASSERT_TRUE(test::waitUntil([&] {
    auto* now = w<AppSwitch>("source-write-switch-nas");
    return now && now->isChecked() && now->isEnabled();
  }));
  EXPECT_EQ(host_->toast(), "");

  // Another window stores the grant off meanwhile: a conflict, and the switch shows the store.
  auto service =
      std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(dir_.path()));
  // The factory lambda captures this plain pointer, so service must stay alive as long as window
  // does.
  SourceConfigurationService* other = service.get();
  CapabilitySwitches window(configurationSwitchStoreFactory([other] { return other; }));
  // Written through a second service on the same directory, so the page still shows the grant as
  // on. The click that follows then acts on outdated settings.
  window.setSourceWrite("nas", false);
  test::click(w<AppSwitch>("source-write-switch-nas"));
  ASSERT_TRUE(test::waitUntil([&] { return !view->busy() && !host_->toast().isEmpty(); }));
  EXPECT_EQ(host_->toast(), "Settings were changed in another window. Please reload.");
  ASSERT_TRUE(test::waitUntil([&] {
    auto* now = w<AppSwitch>("source-write-switch-nas");
    return now && !now->isChecked() && now->isEnabled();
  }));
  EXPECT_FALSE(plugins().sourceWriteGranted("nas"));

  // The share is gone before this view refreshed: no writable source answers.
  qint64 revision = 0;
  // Removing a source takes its current revision, so it is read from the manager instead of being
  // assumed.
  for (const SourceConfig& config : sources_->configs())
    if (config.id == "nas") revision = config.revision;
  test::run(sources_->remove("nas", revision));
  QApplication::processEvents();
  auto* stale = w<AppSwitch>("source-write-switch-nas");
  // The rest relies on a switch that is still shown for a removed source. If the view had
  // refreshed by itself, there would be nothing stale to click.
  ASSERT_NE(stale, nullptr) << "the view refreshed on the removal";
  test::click(stale);
  ASSERT_TRUE(test::waitUntil(
      [&] { return host_->toast() == "Target source is not writable." && !view->busy(); }));
  EXPECT_FALSE(plugins().sourceWriteGranted("nas"));
  // The refresh after the failure shows what is there now.
  EXPECT_EQ(w("source-write-switch-nas"), nullptr);
}

TEST_F(PluginGroupPageTest, DiagnosticsCopyAsTwoSpaceJsonAndDeveloperModeAddsToolLists) {
  test::ScopedLocale english("en");
  addSources();
  refreshed();
  {
    open(PluginGroup::builtIn, 1100);
    test::click(w("plugin-row-source.smb"));
    const QString browse = value("plugin-capability-source.browse");
    EXPECT_FALSE(browse.contains("source.browse")) << browse.toStdString();
    EXPECT_FALSE(browse.contains("tools: "));
    // The row is there but has no description; the sentence about what is left out belongs to
    // developer mode, as the second half shows.
    EXPECT_EQ(value("plugin-copy-diagnostics"), "");
    // Emptied first, so that text left from earlier cannot pass for the copied diagnostics.
    QGuiApplication::clipboard()->clear();
    test::click(w("plugin-copy-diagnostics"));
    const QString copied = QGuiApplication::clipboard()->text();
    EXPECT_EQ(copied, QString::fromStdString(plugins().diagnostics("source.smb").dump(2)));
    EXPECT_TRUE(copied.startsWith("{\n  \"plugin\": \"source.smb\"")) << copied.toStdString();
    EXPECT_FALSE(copied.contains("NAS"));
    EXPECT_EQ(host_->toast(), "Diagnostics copied");
  }
  test::ScopedAppearance appearance;
  appearance.controller()->setDeveloperMode(true);
  appearance.controller()->unlockDeveloperEntry();
  // Opened anew, so the detail view is built with developer mode already on.
  open(PluginGroup::builtIn, 1100);
  test::click(w("plugin-row-source.smb"));
  const QString browse = value("plugin-capability-source.browse");
  EXPECT_TRUE(browse.contains(" · source.browse")) << browse.toStdString();
  // Either form is accepted: the tool named directly or the routed one.
  EXPECT_TRUE(browse.contains("tools: source_browse") || browse.contains("routed: "))
      << browse.toStdString();
  EXPECT_EQ(value("plugin-copy-diagnostics"), "No addresses, accounts, paths or keys");
}

TEST_F(PluginGroupPageTest, OpenSettingsWaitsForTheEditorAndRefreshes) {
  test::ScopedLocale english("en");
  // No sources are added here, so source.local has no instances, which the last check depends on.
  refreshed();
  open(PluginGroup::builtIn, 1100);
  test::click(w("plugin-row-metadata.nfo"));
  ASSERT_NE(w("plugin-open-editor"), nullptr);
  test::click(w("plugin-open-editor"));
  EXPECT_EQ(opened_, QStringList{"metadata.nfo"});
  // Source plugins have no settings row of their own.
  test::click(w("plugin-row-source.local"));
  ASSERT_NE(w("plugin-detail-source.local"), nullptr) << page_->selection().toStdString();
  EXPECT_EQ(w("plugin-open-editor"), nullptr);
  // An empty value means that the row exists without a description; a missing row would read "(no
  // row)" and fail.
  EXPECT_EQ(value("plugin-no-instances"), "") << plugins().snapshot("source.local")->instances.size();
}

TEST_F(PluginGroupPageTest, ScreenshotsInEnglishAndTraditionalChineseLightAndDark) {
  addSources();
  for (const char* locale : {"en", "zh_Hant"}) {
    for (Brightness brightness : {Brightness::Light, Brightness::Dark}) {
      // Set before the refresh and the opening, so both the snapshots and the widgets are in the
      // language of the picture. Two locales and two brightness values make four pictures.
      test::ScopedLocale language(locale);
      refreshed();
      open(PluginGroup::builtIn, 1100, brightness, locale);
      test::click(w("plugin-row-source.smb"));
      // A control without an accessible name stops the test before the picture is taken, and the
      // message lists the controls found.
      ASSERT_TRUE(test::controlsWithoutNames(host_.get()).isEmpty())
          << test::controlsWithoutNames(host_.get()).join("\n").toStdString();
      // Each combination gets its own name, for instance "plugin-group-builtin-zh_Hant-dark", so
      // no picture overwrites another.
      const QString name = QStringLiteral("plugin-group-builtin-%1-%2")
                               .arg(QLatin1String(locale))
                               .arg(brightness == Brightness::Light ? "light" : "dark");
      EXPECT_TRUE(test::screenshot(host_.get(), name));
    }
  }
}

}  // namespace
}  // namespace cdl::assistant
