/*
 * Builds the shell's screens in one stack and keeps the bars, the destination pages and the
 * reported screen name in step with index_, the selected destination. buildLayouts makes Home at
 * once and leaves empty widgets for the rest, which a timer then builds step by step or select()
 * and navigator() finish on demand. Each built destination has its own AppNavigator, whose depth
 * changes go through scheduleChrome to updateChrome, where the visible bar and the current page
 * are worked out afresh. The layouts must exist first: select and updateChrome return without
 * effect until they do. Home keeps its root widget and pushed pages while rebuildHome swaps the
 * content inside the root.
 */
#include "app/app_shell.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QHBoxLayout>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/app_shell_depth.h"
#include "app/cinderlux_app.h"
#include "app/player_ask_button.h"
#include "app/plugins_shell_service.h"
#include "app/shell_play_requests.h"
#include "app/web_playback_shell_service.h"
#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "capabilities/web_playback/web_playback_service.h"
#include "core/async/detach.h"
#include "core/async/first_frame_gate.h"
#include "data/library/library_service.h"
#include "data/metadata/tmdb/tmdb_config.h"
#include "data/updates/app_update_service.h"
#include "features/assistant/chat/ai_chat_view.h"
#include "features/settings/account_sync_page.h"
#include "features/settings/app_update_widgets.h"
#include "features/settings/settings_page.h"
#include "features/settings/web_playback_settings_page.h"
#include "l10n/app_localizations.h"
#include "l10n/ui_texts.h"
#include "ui/adaptive/analytics_navigation_observer.h"
#include "ui/adaptive/app_experience.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/app_page.h"
#include "ui/adaptive/assistant_action.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/content_state.h"
#include "ui/theme/app_theme.h"

namespace cdl {

namespace {

// A destination's page title, in the window's language after every switch.
LocalizedText destinationTitle(AppDestination destination) {
  return [destination](const QWidget* w) { return destinationLabel(destination, w); };
}

}  // namespace

// --- screens -----------------------------------------------------------------------------------

void AppShell::showLoading() {
  // Made on first need and kept for later loads, so a library that opens without this screen being
  // asked for never creates it.
  if (!loadingScreen_) {
    loadingScreen_ = new ContentState(
        [](const QWidget* w) { return AppLocalizations::of(w).shellLoading(); }, true);
    loadingScreen_->setObjectName(QStringLiteral("shell-loading"));
    screens_->addWidget(loadingScreen_);
  }
  screens_->setCurrentWidget(loadingScreen_);
}

void AppShell::showError() {
  // The widgets and the Retry connection are made once. Later failures only replace the text
  // below, so one click starts one load however often loading has failed.
  if (!errorScreen_) {
    errorScreen_ = new QWidget;
    errorScreen_->setObjectName(QStringLiteral("shell-error"));
    auto* column = new QVBoxLayout(errorScreen_);
    column->addStretch(1);
    errorText_ = new AppText(QString(), AppTextRole::P, errorScreen_);
    errorText_->setObjectName(QStringLiteral("shell-error-text"));
    errorText_->setAlignment(Qt::AlignCenter);
    errorText_->setWordWrap(true);
    column->addWidget(errorText_);
    auto* retry = new AppButton(AppLocalizations::of(this).shellRetry(), AppButtonVariant::Ghost,
                                errorScreen_);
    retry->setObjectName(QStringLiteral("shell-retry"));
    retry->setAccessibleName(retry->text());
    connect(retry, &QAbstractButton::clicked, this, &AppShell::load);
    column->addWidget(retry, 0, Qt::AlignHCenter);
    column->addStretch(1);
    screens_->addWidget(errorScreen_);
  }
  errorText_->setText(loadError_.value_or(QString()));
  errorText_->setAccessibleName(errorText_->text());
  screens_->setCurrentWidget(errorScreen_);
}

// Each call returns a new widget without a parent. The caller must hand it to a page, layout or
// navigator, and one result cannot serve two places.
QWidget* AppShell::unavailable() const {
  auto* state = new ContentState(
      [](const QWidget* w) { return AppLocalizations::of(w).shellUnavailable(); }, false);
  state->setObjectName(QStringLiteral("shell-unavailable"));
  return state;
}

// The loop adds one widget per destination in index order, so position i in destinations_ stays
// destination i. placeNavigator and updateChrome address the stack by that number.
void AppShell::buildLayouts() {
  layouts_ = new QWidget;
  layouts_->setObjectName(QStringLiteral("shell-layouts"));
  auto* column = new QVBoxLayout(layouts_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  const SelectFn onSelect = [this](int i) { select(AppDestination(i)); };
  topBar_ = new TvNavigation(index_, onSelect, layouts_);
  column->addWidget(topBar_);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  column->addLayout(row, 1);
  sidebar_ = new AppSidebar(index_, onSelect, false, layouts_);
  row->addWidget(sidebar_);
  destinations_ = new QStackedWidget(layouts_);
  destinations_->setObjectName(QStringLiteral("shell-destinations"));
  row->addWidget(destinations_, 1);
  if (assistant_) {
    assistantAction_ = new AssistantAction(
        AppLocalizations::of(this).assistantAsk(), [this] { openAssistant(); },
        [this](std::shared_ptr<PageContextSource> source) { pageContext_ = std::move(source); },
        destinations_);
  }
  // Starting from an empty queue and no half-built navigator keeps a destination left over from an
  // earlier call from being queued or placed twice.
  laterDestinations_.clear();
  dropLaterNavigator();
  for (int i = 0; i < kDestinationCount; ++i) {
    if (i == int(AppDestination::plugins)) {
      // Ask stays an empty box until it is first chosen.
      auto* box = new QWidget;
      box->setObjectName(QStringLiteral("shell-plugins-placeholder"));
      destinations_->addWidget(box);
    } else if (i == int(AppDestination::home)) {
      buildDestination(i);
    } else {
      destinations_->addWidget(new QWidget);
      laterDestinations_.append(i);
    }
  }
  detach(buildLaterDestinationsAfterFirstFrame(), QStringLiteral("shell destinations"));
  // Not added to the column: this bar floats over the pages, so updateChrome gives it its
  // geometry, raises it and reserves room beneath it.
  bottomBar_ = new AppBottomBar(index_, onSelect, layouts_);
  screens_->addWidget(layouts_);
}

// Kept apart from buildLayouts so that building and showing can take a turn of the event loop
// each. Without layouts it does nothing.
void AppShell::revealLayouts() {
  if (!layouts_) return;
  screens_->setCurrentWidget(layouts_);
  broadcastTheme(layouts_);
  detach(buildPlayerPageAfterFirstFrame(), QStringLiteral("shell player page"));
  updateChrome();
}

// The coroutine can outlive the shell, so after the wait it may touch members only through the
// guarded pointer.
QCoro::Task<void> AppShell::buildLaterDestinationsAfterFirstFrame() {
  QPointer<AppShell> self(this);
  QCoro::Task<void> settled = afterFirstFrame();
  co_await std::move(settled);
  if (self) scheduleLaterDestination();
}

void AppShell::scheduleLaterDestination() {
  // One step a turn, on a timer: the loop's other timers and input come between the steps.
  if (laterDestinations_.isEmpty()) return;
  // The queue is tested again when the timer fires, because select() or navigator() may have
  // emptied it meanwhile and the step below reads its first entry. Two queued destinations at
  // three steps each take six timer turns.
  QTimer::singleShot(1, this, [this] {
    if (laterDestinations_.isEmpty()) return;
    stepLaterDestination();
    scheduleLaterDestination();
  });
}

// Advances the first queued destination by one of three steps: make its navigator, place it in the
// stack, finish it. If the recorded navigator belongs to another index or has been destroyed, the
// work starts again at the first step.
void AppShell::stepLaterDestination() {
  const int index = laterDestinations_.first();
  if (laterIndex_ != index || !laterNavigator_) {
    dropLaterNavigator();
    laterIndex_ = index;
    laterNavigator_ = makeNavigator(index);
  } else if (!laterPlaced_) {
    // Taking its place costs most: every widget of the pages takes the window's style sheet.
    placeNavigator(index, laterNavigator_);
    laterPlaced_ = true;
  } else {
    buildLaterDestination(index);
  }
}

// Once placed, the navigator belongs to the stack, so then only the record of it is cleared.
void AppShell::dropLaterNavigator() {
  // Not in the stack yet, it is nobody's child.
  if (!laterPlaced_) delete laterNavigator_.data();
  laterIndex_ = -1;
  laterNavigator_ = nullptr;
  laterPlaced_ = false;
}

// Finishes a queued destination from whatever step it had reached: one that is made but not placed
// is only placed, an untouched one gets both. Taking the index off the queue first makes a second
// call return at once, as it does for Home and Ask, which are not queued.
void AppShell::buildLaterDestination(int index) {
  if (!laterDestinations_.removeOne(index)) return;
  AppNavigator* made = nullptr;
  bool placed = false;
  if (laterIndex_ == index) {
    made = laterNavigator_;
    placed = laterPlaced_ && made;
    laterIndex_ = -1;
    laterNavigator_ = nullptr;
    laterPlaced_ = false;
  }
  if (!made) made = makeNavigator(index);
  if (!placed) placeNavigator(index, made);
  broadcastTheme(destinations_->widget(index));
  scheduleChrome();
}

void AppShell::buildDestination(int index) { placeNavigator(index, makeNavigator(index)); }

// The observers are attached before the root page is pushed so that they see that push too.
// updateChrome relies on it: a Home depth of 1 means the root.
AppNavigator* AppShell::makeNavigator(int index) {
  auto* navigator = new AppNavigator;
  navigator->setObjectName(QStringLiteral("navigator-") + destinationName(AppDestination(index)));
  depths_[index] = std::make_unique<DepthObserver>([this] { scheduleChrome(); });
  const QString name = destinationName(AppDestination(index));
  // The second callback compares with index_ when it is called, not now, since the selection moves
  // after the navigator is made.
  analytics_[index] = std::make_unique<AnalyticsNavigationObserver>(
      [name] { return name; }, [this, index] { return index_ == index; },
      [](const QString& screen) { AnalyticsService::instance().shellScreenName = screen; },
      factories_.reportScreen);
  navigator->addObserver(depths_[index].get());
  navigator->addObserver(analytics_[index].get());
  navigators_[index] = navigator;
  navigator->push(rootPage(index), name);
  return navigator;
}

void AppShell::placeNavigator(int index, AppNavigator* navigator) {
  // The old widget is fetched before the insertion, which shifts it to index + 1. Removing it
  // afterwards brings the later destinations back to their own numbers.
  QWidget* old = destinations_->widget(index);
  destinations_->insertWidget(index, navigator);
  if (old) {
    destinations_->removeWidget(old);
    old->deleteLater();
  }
}

// Every factory here may be empty; the destination then gets a page saying it is unavailable
// instead of a null root.
QWidget* AppShell::rootPage(int index) {
  const ShellContext ctx = context();
  switch (AppDestination(index)) {
    case AppDestination::home:
      homeRoot_ = new QWidget;
      homeRoot_->setObjectName(QStringLiteral("home-root"));
      new QVBoxLayout(homeRoot_);
      homeRoot_->layout()->setContentsMargins(0, 0, 0, 0);
      rebuildHome();
      return homeRoot_;
    case AppDestination::sources:
      if (factories_.sourcesPage) return factories_.sourcesPage(ctx);
      return new AppPage(destinationTitle(AppDestination::sources), unavailable(),
                         PageContextData{QStringLiteral("sources")});
    case AppDestination::plugins: {
      // The chat needs both a built assistant and a view factory. If the assistant failed to
      // build, Ask shows the unavailable state.
      QWidget* chat = assistant_ && factories_.chatView ? factories_.chatView(ctx) : unavailable();
      return chat;
    }
    case AppDestination::settings:
      if (factories_.settingsPage) return factories_.settingsPage(ctx);
      return settingsRoot(ctx);
  }
  return unavailable();
}

// The page makers stored here run later, when an entry is opened. Those that need the library, the
// sources, the web service or the shell hold guarded pointers, which read as null once the object
// is gone.
QWidget* AppShell::settingsRoot(const ShellContext& ctx) {
  SettingsPageServices services;
  services.library = ctx.library;
  services.sources = &sources();
  services.updates = factories_.updates;
  services.pluginGroupPage = PluginsShellService::groupPages(ctx);
  // The web playback settings come with that subsystem; its entry shows while the service is.
  if (WebPlaybackService* web = WebPlaybackShellService::of(ctx.webPlayback)) {
    QPointer<WebPlaybackService> target(web);
    services.webPlaybackPage = [target]() -> QWidget* {
      return new WebPlaybackSettingsPage(target.data());
    };
  } else if (ctx.webPlayback) {
    services.webPlaybackPage = [this] {
      auto* page = new AppPage(uiText(this, UiText::WebPlayback), unavailable(),
                               PageContextData{QStringLiteral("web_playback_settings")});
      page->setObjectName(QStringLiteral("web-playback-settings"));
      return page;
    };
  }
  // The sharing and sync page plays a shared resource's local version.
  if (ctx.library) {
    QPointer<LibraryService> library(ctx.library);
    QPointer<SourceManager> manager(&sources());
    QPointer<AppShell> shell(this);
    services.accountSyncPage = [library, manager, shell]() -> QWidget* {
      return AccountSyncPage::overview(
          library.data(), manager.data(), [shell](const OrderedJson& resource) {
            // A missing key or a value that is not a string gives an empty string, so {"media_id":
            // 7} is passed on as no media id.
            auto text = [&resource](const char* key) {
              auto it = resource.find(key);
              return it != resource.end() && it->is_string() ? fromStd(it->get<std::string>())
                                                             : QString();
            };
            if (shell)
              detach(shell->playHistory(text("media_id"), text("local_id")),
                     QStringLiteral("play a shared resource"));
          });
    };
  }
  return new SettingsPage(std::move(services));
}

// Runs at most once per waiting page. homeContent takes the page over and clears homeAhead_, and
// later rebuilds call the factory themselves.
void AppShell::buildHomeAhead() {
  if (!factories_.homePage || homeAhead_) return;
  homeAhead_ = factories_.homePage(context());
  // Hidden under the shell until the layouts take it: what it builds meanwhile (the first
  // shelves, when their rows come first) finds the window's theme and language.
  if (homeAhead_) {
    homeAhead_->setParent(this);
    homeAhead_->hide();
  }
}

// Taking the page out of homeAhead_ means it is used for one build only. If it was destroyed while
// waiting, the guarded pointer is null and a new page is made.
QWidget* AppShell::homeContent() {
  QWidget* media = std::exchange(homeAhead_, nullptr).data();
  const bool madeAhead = media != nullptr;
  if (!madeAhead) media = factories_.homePage ? factories_.homePage(context()) : unavailable();
  // Out of the shell now: shown with the layouts that take it.
  if (madeAhead) media->show();
  QWidget* page = nullptr;
  if (AppExperience::isTelevision(this)) {
    auto* scope = new PageContextScope({QStringLiteral("home")});
    auto* inner = new QVBoxLayout(scope);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->addWidget(media);
    page = scope;
  } else {
    const QString addLabel = AppLocalizations::of(this).shellAddVideos();
    auto* add = new AppButton(AppIcon::Plus, addLabel, AppButtonVariant::Ghost);
    add->setObjectName(QStringLiteral("home-add-video"));
    add->setButtonHeight(40);
    add->setFixedSize(40, 40);
    connect(add, &QAbstractButton::clicked, this, &AppShell::addVideo);
    page = new AppPage(destinationTitle(AppDestination::home), media,
                       PageContextData{QStringLiteral("home")}, {add}, false);
  }
  // The update reminder stands first in the content, above the home root's page and its title,
  // while it is wanted there.
  reminder_ = new AppUpdateReminder(factories_.updates, reminderWanted());
  auto* withBanner = new QWidget;
  withBanner->setObjectName(QStringLiteral("home-content"));
  auto* bannerColumn = new QVBoxLayout(withBanner);
  bannerColumn->setContentsMargins(0, 0, 0, 0);
  bannerColumn->setSpacing(0);
  bannerColumn->addWidget(reminder_);
  bannerColumn->addWidget(page, 1);
  return withBanner;
}

// Without a Home root yet there is nothing to refill. New widgets have not received the theme,
// hence the broadcast at the end.
void AppShell::rebuildHome() {
  if (!homeRoot_) return;
  QLayout* layout = homeRoot_->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Hidden and out of the tree at once: the old page's reminder must not show or be found.
    if (QWidget* w = item->widget()) retireWidget(w);
    delete item;
  }
  layout->addWidget(homeContent());
  broadcastTheme(homeRoot_);
}

// Can return null: Ask has no navigator until it is first chosen, so callers must check.
AppNavigator* AppShell::navigator(AppDestination destination) const {
  // Asked for before its turn came, a destination is built at once.
  const_cast<AppShell*>(this)->buildLaterDestination(int(destination));
  return navigators_[int(destination)].data();
}

int AppShell::depth(AppDestination destination) const {
  const auto& observer = depths_[int(destination)];
  return observer ? observer->depth : 0;
}

// --- navigation --------------------------------------------------------------------------------

void AppShell::select(AppDestination destination) {
  const int i = int(destination);
  if (!destinations_) return;
  // Read before index_ changes, as it is what tells a second press of Home from arriving there
  // from another destination.
  const bool wasSelected = index_ == i;
  // A page open inside the destination is reported in place of the destination: with
  // source_browser on top, choosing Sources reports source_browser.
  QString screen = destinationName(destination);
  if (analytics_[i] && analytics_[i]->current() != QLatin1String("home"))
    screen = analytics_[i]->current();
  AnalyticsService::instance().shellScreenName = screen;
  factories_.reportScreen(screen);

  index_ = i;
  buildLaterDestination(i);
  if (destination == AppDestination::plugins) {
    pageContext_.reset();
    // The first choice swaps the placeholder for the chat. Later choices keep it, while the page
    // context is dropped every time.
    if (!pluginsOpened_) {
      pluginsOpened_ = true;
      buildDestination(i);
      broadcastTheme(destinations_->widget(i));
    }
  }
  if (destination == AppDestination::home) {
    // Home chosen again goes back to its root.
    if (wasSelected) {
      // maybePop may refuse, and its false result ends the loop, so a page that declines to close
      // stays on top.
      if (AppNavigator* home = navigator(AppDestination::home))
        while (home->canPop() && home->maybePop()) {
        }
    }
    ++homeRefresh_;
    rebuildHome();
  }
  updateChrome();
}

bool AppShell::reminderWanted() const {
  // Only on the home root, never under the embedded player or while a player window is open.
  if (playing_ || index_ != int(AppDestination::home) || !atRoot(index_)) return false;
  return !(playerWindows_ && playerWindows_->isOpen());
}

// Several requests in one turn end in one update. The flag is cleared before updateChrome runs, so
// a request made during the update is queued, not lost.
void AppShell::scheduleChrome() {
  if (chromePending_) return;
  chromePending_ = true;
  QPointer<AppShell> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    self->chromePending_ = false;
    self->updateChrome();
  });
}

// Everything is derived from the current size, selection, depth and playback state, so repeated
// calls are harmless. The side bar stays on pushed pages; the top and bottom bars show only at a
// root with nothing playing.
void AppShell::updateChrome() {
  if (!layouts_) return;
  layout_ = chooseShellLayout(width(), shellTextScale(), AppExperience::isTelevision(this));
  const bool root = atRoot(index_);
  topBar_->setVisible(layout_ == ShellLayout::TopBar && root && !playing_);
  sidebar_->setVisible(layout_ == ShellLayout::SideBar || layout_ == ShellLayout::SideBarCollapsed);
  sidebar_->setCollapsed(layout_ == ShellLayout::SideBarCollapsed);
  const bool bottom = layout_ == ShellLayout::BottomBar && root && !playing_;
  bottomBar_->setVisible(bottom);
  if (bottom) {
    bottomBar_->setGeometry(AppBottomBar::placement(size()));
    bottomBar_->raise();
  }
  // Pages keep clear of the floating bar, except the home root, which runs behind it.
  const bool behind =
      layout_ == ShellLayout::BottomBar && index_ == 0 && depth(AppDestination::home) == 1;
  // On the Sources root with a bottom bar this is the bar's height plus 20. It is 0 on the Home
  // root, and 0 on a pushed page, where the bar is hidden.
  const int reserve =
      layout_ == ShellLayout::BottomBar && !behind && bottom ? AppBottomBar::barHeight() + 20 : 0;
  destinations_->setContentsMargins(0, 0, 0, reserve);
  topBar_->setSelectedIndex(index_);
  sidebar_->setSelectedIndex(index_);
  bottomBar_->setSelectedIndex(index_);
  destinations_->setCurrentIndex(index_);
  if (reminder_) reminder_->setActive(reminderWanted());
}

void AppShell::addVideo() {
  AppNavigator* root = AppNavigator::of(this);
  if (!root) return;
  QPointer<AppShell> self(this);
  // Shared by the two ways the page can end. When Add is pressed, finish(true) counts the video,
  // then the pop runs the close callback, whose finish(false) is ignored.
  auto closed = std::make_shared<bool>(false);
  auto finish = [self, closed](bool added) {
    if (*closed) return;
    *closed = true;
    if (!self) return;
    if (added) ++self->addedVideos_;
    ++self->homeRefresh_;
    self->rebuildHome();
  };
  QPointer<AppNavigator> rootNav(root);
  // The page is popped only while it is still on top, so a late or second call cannot close some
  // other page.
  std::function<void(bool)> done = [finish, rootNav](bool added) {
    finish(added);
    if (rootNav && rootNav->top() && rootNav->top()->name == QLatin1String("AddVideoPage"))
      rootNav->maybePop();
  };
  QWidget* page = factories_.addVideoPage
                      ? factories_.addVideoPage(context(), done)
                      : new AppPage(AppLocalizations::of(this).shellAddVideos(), unavailable(),
                                    {QStringLiteral("add_video")});
  // Closing by back counts as "no".
  root->push(page, QStringLiteral("AddVideoPage"), [finish] {
    finish(false);
    return true;
  });
}

}  // namespace cdl
