/*
 * Builds the settings root as titled groups of rows, together with the sub-pages those rows open.
 * groups() describes the entries from the services and the theme controller, and rebuild() turns
 * them into widgets, replacing the previous set. A rebuild runs at construction, when a different
 * controller is found, and once per burst of that controller's change signals. Taps on most rows
 * go through openPage(), which hands the new page to the navigator. pluginEditorOpener() offers
 * some of the same sections to callers outside the page and returns a task that ends when the
 * opened page is destroyed.
 */
#include "features/settings/settings_page.h"

#include <QEvent>
#include <QPromise>
#include <QTimer>
#include <QVBoxLayout>

#include "core/async/await_future.h"
#include "data/updates/app_update_service.h"
#include "features/settings/app_theme_controller.h"
#include "features/settings/asr_settings_section.h"
#include "features/settings/scan_extensions_page.h"
#include "features/settings/scrape_management_section.h"
#include "features/settings/settings_sections.h"
#include "features/settings/tmdb_settings_section.h"
#include "features/settings/user_feedback.h"
#include "l10n/ui_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_text.h"
#include "ui/components/content_state.h"
#include "ui/components/follow_language.h"
#include "ui/components/settings_section.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

// Icons of the entries, code points of the outline icon font.
constexpr char32_t kIconSpace = 58478, kIconAppearance = 57821, kIconPlayer = 57472,
                   kIconSubtitles = 58276, kIconWeb = 57683, kIconSources = 57559,
                   kIconScrape = 58679, kIconTmdb = 58011, kIconExternal = 57683,
                   kIconBuiltIn = 57777, kIconAdvanced = 58010, kIconFeedback = 57622,
                   kIconDeveloper = 58010, kIconAbout = 57593, kIconSpeech = 57624,
                   kIconLlm = 58386;

QWidget* unavailableBody() {
  auto* state = new ContentState(uiTextOf(UiText::Unavailable), false);
  state->setObjectName(QStringLiteral("settings-unavailable"));
  return state;
}

// A plugin group's page while the plugin manager is not there yet: it is on its way.
QWidget* pluginGroupLoadingPage(UiText title) {
  auto* state = new ContentState(uiTextOf(UiText::Loading), true);
  state->setObjectName(QStringLiteral("plugin-group-loading"));
  return new AppPage(uiTextOf(title), state, PageContextData{QStringLiteral("plugin_group")});
}

// A sub-page of sections: headers hidden when it does not keep them and has a single child.
AppPage* subPage(const LocalizedText& title, QList<QWidget*> children, bool keepHeaders) {
  auto* list = new SettingsListView;
  // With keepHeaders false, the single About section loses its header, since the page title
  // already names it; two or more children would keep theirs.
  auto* scope = new SettingsHeaderScope(!keepHeaders && children.size() == 1);
  // The cast is unchecked and relies on SettingsHeaderScope installing a QVBoxLayout of its own.
  auto* column = static_cast<QVBoxLayout*>(scope->layout());
  column->setSpacing(12);
  for (QWidget* child : children) column->addWidget(child);
  list->addChild(scope);
  return new AppPage(title, list, PageContextData{QStringLiteral("settings_detail")});
}

// Completes when the page is destroyed, or at once if it is already gone. The QPointer is taken by
// value so that it lives in the coroutine frame, not with the caller.
QCoro::Task<void> waitClosed(QPointer<QWidget> page) {
  if (!page) co_return;
  // Awaiting the page's own signal queues the resume on the page, and its deletion drops that
  // call: a promise outside the page carries the close.
  auto closed = std::make_shared<QPromise<void>>();
  closed->start();
  QFuture<void> done = closed->future();
  // Connected without a context object, so the lambda runs directly while the page is being
  // destroyed. QPromise can't be copied; the shared pointer lets both this lambda and the
  // coroutine frame hold it.
  QObject::connect(page.data(), &QObject::destroyed, [closed] { closed->finish(); });
  QCoro::Task<void> waiting = awaitFuture(done);
  co_await std::move(waiting);  // g++ 12: see docs/ARCHITECTURE.md
}

}  // namespace

// One entry before it becomes a row. The title is already resolved text, while open builds its
// page only when the row is tapped, so listing the entries creates no sub-pages.
struct SettingsPage::Category {
  char32_t icon;
  QString key;  // empty: "settings-" + title
  QString title;
  std::function<void()> open;
};

SettingsPage::SettingsPage(SettingsPageServices services, QWidget* parent)
    : AppPage(uiTextOf(UiText::Settings), new SettingsListView,
              PageContextData{QStringLiteral("settings")}, {}, true, parent),
      services_(std::move(services)) {
  setObjectName(QStringLiteral("SettingsPage"));
  // Valid because the initialiser above passes a SettingsListView as the body.
  list_ = static_cast<SettingsListView*>(body());
  // Falls back to the shared service, so the pointer handed to AboutSection by groups() is set
  // even when the caller gave none.
  if (!services_.updates) services_.updates = &AppUpdateService::instance();
  // The first build runs before attachController(), so entries that depend on the controller can
  // only appear after a later rebuild.
  rebuild();
}

bool SettingsPage::event(QEvent* e) {
  // The appearance scope is known once the page sits in its window.
  if (e->type() == QEvent::ParentChange || e->type() == QEvent::Show) attachController();
  return AppPage::event(e);
}

// Binds the page to the controller that applies at its present place in the widget tree. A lookup
// that finds none is accepted too: the page lets go of the old controller and rebuilds without it.
void SettingsPage::attachController() {
  AppThemeController* found = appearanceOf(this);
  if (found == controller_) return;
  // Drops the old controller's connections to this page; otherwise its changes would still trigger
  // rebuilds here after a move.
  if (controller_) disconnect(controller_, nullptr, this, nullptr);
  controller_ = found;
  if (controller_) {
    connect(controller_, &AppThemeController::changed, this, [this] {
      // Merges bursts: three change signals before the event loop turns give one rebuild, because
      // the second and third find the flag set.
      if (rebuildPending_) return;
      rebuildPending_ = true;
      // Deferring lets the code that emitted the signal return before the rows are replaced. With
      // this page as context, the call is dropped if the page is destroyed first.
      QTimer::singleShot(0, this, [this] {
        // Cleared before rebuilding, so a change signalled during the rebuild queues another one
        // and isn't lost.
        rebuildPending_ = false;
        rebuild();
      });
    });
  }
  rebuild();
}

// The pointers are good only until the next rebuild(), which clears the list and retires these
// widgets.
QList<QWidget*> SettingsPage::rows() const { return rows_; }
QStringList SettingsPage::groupTitles() const { return groupTitles_; }

// Takes charge of the page in both cases: the navigator receives it, or it is scheduled for
// deletion when this page sits under no navigator. Callers must not use the pointer afterwards.
void SettingsPage::openPage(QWidget* page, const QString& route) {
  if (AppNavigator* navigator = AppNavigator::of(this)) {
    navigator->push(page, route);
    broadcastTheme(page);
  } else {
    page->deleteLater();
  }
}

// children runs on each call, so a sub-page gets new widgets whenever it is opened.
void SettingsPage::openSubPage(UiText title, const QString& route, bool keepHeaders,
                               const std::function<QList<QWidget*>()>& children) {
  openPage(subPage(uiTextOf(title), children(), keepHeaders), route);
}

QWidget* SettingsPage::unavailablePage(UiText title) {
  return new AppPage(uiTextOf(title), unavailableBody(),
                     PageContextData{QStringLiteral("settings_detail")});
}

QWidget* SettingsPage::advancedSettingsPage() {
  QList<QWidget*> rows;
  const QList<std::tuple<QString, char32_t, UiText>> entries{
      {QStringLiteral("model"), kIconLlm, UiText::LlmModel},
      {QStringLiteral("whisper"), kIconSpeech, UiText::WhisperModel}};
  for (const auto& [group, icon, text] : entries) {
    SettingsRow::Options o;
    o.icon = icon;
    o.chevron = true;
    // The handlers outlive this function, while group and text refer to a list local to it; they
    // capture these plain copies by value.
    const QString g = group;
    const UiText title = text;
    // The callback is tested on the tap, not when the row is built, and the loading page stands in
    // only while it is empty.
    o.onTap = [this, g, title] {
      openPage(services_.pluginGroupPage ? services_.pluginGroupPage(g)
                                         : pluginGroupLoadingPage(title),
               QStringLiteral("PluginGroupPage"));
    };
    auto* row = new SettingsRow(uiText(this, title), o);
    row->setObjectName(QStringLiteral("plugin-group-") + group);
    // The label was set once from the current language; this keeps it right if the language
    // changes while the page is open.
    followLanguage(row, [row, title] { row->setLabel(uiText(row, title)); });
    rows << row;
  }
  auto* list = new SettingsListView;
  list->addChild(new SettingsSection({}, rows));
  return new AppPage(uiTextOf(UiText::AdvancedSettings), list,
                     PageContextData{QStringLiteral("assistant_advanced_settings")});
}

// Returns the six groups in display order, including ones that may have no entries; rebuild()
// skips those. Without a library, Account is empty, while Media library still has its Sources
// entry.
QList<std::pair<QString, QList<SettingsPage::Category>>> SettingsPage::groups() {
  const bool library = services_.library != nullptr;
  AppThemeController* c = controller_;
  // Resolves the text now, for the row itself. The openers below capture the UiText id instead, so
  // a sub-page looks its title up when it opens.
  auto t = [this](UiText id) { return uiText(this, id); };
  // Opener for sub-pages that keep their section headers. The id goes into the route: "player"
  // gives "settings_player".
  auto category = [this](const QString& id, UiText title,
                         std::function<QList<QWidget*>()> children) {
    return [this, id, title, children] {
      openSubPage(title, QStringLiteral("settings_") + id, true, children);
    };
  };
  // Opener for sub-pages whose header is hidden when they hold one section, as the entries using
  // it here do. They share a single route name.
  auto defaultOpen = [this](UiText title, std::function<QList<QWidget*>()> children) {
    return [this, title, children] {
      openSubPage(title, QStringLiteral("settings_page"), false, children);
    };
  };
  auto plugin = [this](const QString& group, UiText title) {
    return [this, group, title] {
      openPage(services_.pluginGroupPage ? services_.pluginGroupPage(group)
                                         : pluginGroupLoadingPage(title),
               QStringLiteral("PluginGroupPage"));
    };
  };
  // The sections are built on a tap, possibly after the controller has gone; the guard then reads
  // as null where a raw pointer would dangle. sources and updates are captured as raw pointers and
  // have to outlive the rows.
  QPointer<AppThemeController> guard(c);
  SourceManager* sources = services_.sources;
  AppUpdateService* updates = services_.updates;

  QList<Category> account;
  if (library) {
    account << Category{kIconSpace, QStringLiteral("settings-space"), t(UiText::SharingSync),
                        [this] {
                          openPage(services_.accountSyncPage ? services_.accountSyncPage()
                                                             : unavailablePage(UiText::SharingSync),
                                   QString());
                        }};
  }
  QList<Category> general{
      {kIconAppearance, {}, t(UiText::Appearance), defaultOpen(UiText::Appearance, [guard] {
         return QList<QWidget*>{AppearanceSection::make(guard)};
       })}};
  QList<Category> playback{{kIconPlayer, QStringLiteral("settings-player"), t(UiText::Player),
                            category(QStringLiteral("player"), UiText::Player, [guard] {
                              return QList<QWidget*>{PlaybackSection::make(guard)};
                            })}};
  if (library) {
    playback << Category{
        kIconSubtitles, QStringLiteral("settings-subtitles"), t(UiText::Subtitles),
        category(QStringLiteral("subtitles"), UiText::Subtitles, [this, guard] {
          SettingsRow::Options o;
          o.icon = kIconSpeech;
          o.chevron = true;
          LibraryService* libraryService = services_.library;
          o.onTap = [this, libraryService] {
            // The registry is taken when the page opens: the shell's once it has one.
            AsrSettingsServices speech = settingsAsrServices(libraryService);
            // The services are tested before being moved into the section, and an unusable set
            // leads to the unavailable page. Headers are kept although there is one child, as
            // pluginEditorOpener() does for the same section.
            openPage(speech ? static_cast<QWidget*>(
                                  subPage(uiTextOf(UiText::SpeechRecognition),
                                          {new AsrSettingsSection(std::move(speech))}, true))
                            : unavailablePage(UiText::SpeechRecognition),
                     QStringLiteral("SpeechRecognitionSettingsPage"));
          };
          auto* row = new SettingsRow(uiText(this, UiText::SpeechRecognition), o);
          followLanguage(row, [row] { row->setLabel(uiText(row, UiText::SpeechRecognition)); });
          row->setObjectName(QStringLiteral("settings-speech-recognition"));
          return QList<QWidget*>{new SettingsSection(
              {}, {makeSubtitleLanguageRow(guard), makeSubtitleSizeRow(guard), row})};
        })};
  }
  QList<Category> media;
  // There is no placeholder page for this entry: the row exists only if the callback does, which
  // is why the handler calls it untested.
  if (services_.webPlaybackPage)
    media << Category{
        kIconWeb, QStringLiteral("settings-web-playback"), t(UiText::WebPlayback), [this] {
          openPage(services_.webPlaybackPage(), QStringLiteral("WebPlaybackSettingsPage"));
        }};
  const QString sourcesTitle = t(UiText::Sources);
  media << Category{
      kIconSources, {}, sourcesTitle, defaultOpen(UiText::Sources, [sources, sourcesTitle] {
        auto* section = new SettingsSection(sourcesTitle, {new ScanExtensionsRow(sources)});
        // The section received its title as a plain string, so the header is tied to the text id
        // separately to follow a language change.
        followText(section->header(), uiTextOf(UiText::Sources));
        section->setObjectName(QStringLiteral("sources"));
        return QList<QWidget*>{section};
      })};
  if (library) {
    // A local copy lets the two handlers below capture the pointer itself and do without the page.
    LibraryService* libraryService = services_.library;
    media << Category{
        kIconScrape, QStringLiteral("settings-scrape"), t(UiText::ScrapedMetadata),
        category(QStringLiteral("scrape"), UiText::ScrapedMetadata, [libraryService, sources] {
          return QList<QWidget*>{new ScrapeManagementSection(libraryService, sources)};
        })};
    media << Category{kIconTmdb, QStringLiteral("settings-tmdb"), t(UiText::Tmdb),
                      category(QStringLiteral("tmdb"), UiText::Tmdb, [libraryService] {
                        return QList<QWidget*>{new TmdbSettingsSection(libraryService)};
                      })};
  }
  QList<Category> ask{
      {kIconExternal, QStringLiteral("plugin-group-external"), t(UiText::ExternalCapabilities),
       plugin(QStringLiteral("external"), UiText::ExternalCapabilities)},
      {kIconBuiltIn, QStringLiteral("plugin-group-builtIn"), t(UiText::BuiltInCapabilities),
       plugin(QStringLiteral("builtIn"), UiText::BuiltInCapabilities)},
      {kIconAdvanced, QStringLiteral("assistant-advanced-settings"), t(UiText::AdvancedSettings),
       [this] {
         openPage(advancedSettingsPage(), QStringLiteral("AssistantAdvancedSettingsPage"));
       }}};
  // Feedback opens through its own function and doesn't pass through openPage().
  QList<Category> application{{kIconFeedback, QStringLiteral("settings-user-feedback"),
                               t(UiText::UserFeedback), [this] { openUserFeedback(this); }}};
  // Checked again on each rebuild, so a change in the unlocked state shows once the controller's
  // signal has led to one. Without a controller the entry is left out.
  if (c && c->developerEntryUnlocked())
    application << Category{kIconDeveloper, QStringLiteral("settings-developer"),
                            t(UiText::DeveloperMode), defaultOpen(UiText::DeveloperMode, [guard] {
                              return QList<QWidget*>{DeveloperSection::make(guard)};
                            })};
  application << Category{kIconAbout,
                          {},
                          t(UiText::AboutCinderlux),
                          defaultOpen(UiText::AboutCinderlux, [guard, updates] {
                            return QList<QWidget*>{new AboutSection(guard, updates)};
                          })};
  return {{t(UiText::GroupAccount), account},   {t(UiText::GroupGeneral), general},
          {t(UiText::GroupPlayback), playback}, {t(UiText::GroupMediaLibrary), media},
          {t(UiText::GroupAsk), ask},           {t(UiText::GroupApplication), application}};
}

// Replaces the whole content and does not update rows in place. rows_ and groupTitles_ are
// refilled along with it, so they describe the new widgets only.
void SettingsPage::rebuild() {
  // Null on the first call, from the constructor, when there is nothing to retire.
  QWidget* old = content_;
  content_ = new QWidget;
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  rows_.clear();
  groupTitles_.clear();
  // The temporary returned by groups() lives until the loop ends, so the references are good
  // inside it; the tap handler is copied into the row's options and doesn't depend on it.
  for (const auto& [title, entries] : groups()) {
    // Skips the title as well, so an empty group leaves no bare header behind.
    if (entries.isEmpty()) continue;
    QList<QWidget*> rows;
    for (const Category& entry : entries) {
      SettingsRow::Options o;
      o.icon = entry.icon;
      o.chevron = true;
      o.onTap = entry.open;
      auto* row = new SettingsRow(entry.title, o);
      // Entries without a key, such as Appearance and Sources, are named after their displayed
      // title, so their object names vary with the language. Lookups that must not depend on it
      // need an explicit key.
      row->setObjectName(entry.key.isEmpty() ? QStringLiteral("settings-") + entry.title
                                             : entry.key);
      rows << row;
      rows_ << row;
    }
    groupTitles_ << title;
    column->addWidget(new SettingsSection(title, rows));
  }
  // The old rows leave first: the list settles its layout once, around the new ones alone.
  if (old) {
    retireWidget(old);
  }
  // The new content has no parent until here and joins the list complete, so the list never lays
  // out a half-filled column.
  list_->addChild(content_);
  broadcastTheme(content_);
}

// Returns a function that opens the editor for a plugin id. Its task ends when the opened page is
// destroyed, or at once when no page is pushed here. The library and sources pointers are kept as
// they are and must still be valid when the function is called.
PluginEditorOpener pluginEditorOpener(LibraryService* library,
                                      std::function<void()> modelSettingsOpener,
                                      SourceManager* sources) {
  // Not a coroutine itself: it does its work before returning and hands back a separate task, so
  // nothing reads the captures after a suspension.
  return [library, modelSettingsOpener, sources](QWidget* context,
                                                 QString pluginId) -> QCoro::Task<void> {
    if (pluginId == QLatin1String("model.llm")) {
      // The model settings belong to the caller's own opener. The returned task is already
      // complete and doesn't wait for whatever that opener shows.
      if (modelSettingsOpener) modelSettingsOpener();
      return []() -> QCoro::Task<void> { co_return; }();
    }
    UiText title;
    // Choosing the title also filters the ids: only these three go on, and an unknown one returns
    // a finished task before any widget is created.
    if (pluginId == QLatin1String("asr.whisper"))
      title = UiText::SpeechRecognition;
    else if (pluginId == QLatin1String("metadata.tmdb"))
      title = UiText::Tmdb;
    else if (pluginId == QLatin1String("metadata.nfo"))
      title = UiText::ScrapedMetadata;
    else
      return []() -> QCoro::Task<void> { co_return; }();
    AppNavigator* navigator = AppNavigator::of(context);
    // Tested before the body is built, so leaving here can't strand a widget without an owner.
    if (!library || !navigator) return []() -> QCoro::Task<void> { co_return; }();
    QWidget* body = nullptr;
    // The title step let three ids through, so the speech lookup is reached only for
    // "asr.whisper". If it yields no usable services, the page still opens with the unavailable
    // text.
    if (pluginId == QLatin1String("metadata.tmdb"))
      body = new TmdbSettingsSection(library);
    else if (pluginId == QLatin1String("metadata.nfo"))
      body = new ScrapeManagementSection(library, sources);
    else if (AsrSettingsServices speech = settingsAsrServices(library))
      body = new AsrSettingsSection(std::move(speech));
    else
      body = unavailableBody();
    // The speech section's cards are groups of their own: their headers stay.
    const bool keepHeaders = pluginId == QLatin1String("asr.whisper");
    // Guarded because the page has been handed over by the time waitClosed() gets it. If it is
    // already gone, the pointer is null and the task finishes immediately.
    QPointer<QWidget> page = subPage(uiTextOf(title), {body}, keepHeaders);
    navigator->push(page, QStringLiteral("settings_page"));
    broadcastTheme(page);
    return waitClosed(page);
  };
}

}  // namespace cdl
