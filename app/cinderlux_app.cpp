/*
 * Root widget of a window: it nests background, remote-key handling, an optional television
 * viewport and the page navigator, and opens either a given home page or an AppShell wired with
 * its service factories. rebuild() is the one path by which look and language change. It works out
 * theme and locale from the appearance controller and the system, applies them to Qt, then tells
 * the widgets below. An application-wide event filter counts pointer releases and supplies text
 * field menus for this window and the windows opened over it. Static lookups let any widget find
 * the root above it.
 */
#include "app/cinderlux_app.h"

#include "app/audio_subtitle_debug_route.h"
#include "app/home_shell_page.h"
#include "features/library/detail/page/media_detail_page.h"
#include "app/media_processing_shell_service.h"
#include "app/plugins_shell_service.h"
#include "app/subtitles_shell_service.h"
#include "features/settings/asr_settings_section.h"
#include "app/metadata_shell_service.h"
#include "app/source_screens.h"
#include "app/text_field_menus.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QToolTip>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWindow>

#include "app/app_shell.h"
#include "app/assistant_shell_service.h"
#include "app/remote_select_as_enter.h"
#include "app/source_form_routes.h"
#include "app/tv_viewport.h"
#include "app/web_playback_shell_service.h"
#include "core/l10n/text_language.h"
#include "core/util/logging.h"
#include "data/analytics/analytics_service.h"
#include "data/library/library_service.h"
#include "data/metadata/metadata_repository.h"
#include "features/design_system/component_gallery_page.h"
#include "features/settings/app_theme_controller.h"
#include "l10n/l10n.h"
#include "ui/adaptive/app_experience.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/app_page.h"
#include "ui/components/app_toast.h"
#include "ui/theme/app_background.h"
#include "ui/theme/stock_widget_style.h"
#include "ui/tokens/app_motion.h"

namespace cdl {

namespace {

// Held in a function's static so that it exists on first use, whatever the order in which other
// statics are set up. Empty means the default gallery.
std::function<QWidget*()>& designSystemBuilder() {
  static std::function<QWidget*()> builder;
  return builder;
}

std::function<QStringList()>& systemLocales() {
  static std::function<QStringList()> provider = [] { return QLocale::system().uiLanguages(); };
  return provider;
}

// Judges by the lightness of the window colour on a scale of 0 to 255: #202020 has 32 and counts
// as dark, white has 255 and counts as light.
std::function<Brightness()>& systemBrightness() {
  static std::function<Brightness()> provider = [] {
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? Brightness::Dark
                                                                                : Brightness::Light;
  };
  return provider;
}

// Null means that no root stands above the widget, leaving the choice of texts to the caller.
const AppLocalizations* localizationsAbove(const QWidget* context) {
  if (CinderluxApp* app = CinderluxApp::of(context)) return &app->localizations();
  return nullptr;
}

QWidget* defaultGallery() { return new ComponentGalleryPage; }

// Qt's own dialogs and buttons (file dialogs, message box buttons) speak the window's language
// through Qt's catalogue for it; English needs none. One per process, as each window is.
void followQtTranslations(const QString& localeName) {
  // These statics hold the process's one Qt translator and the locale it was chosen for. Starting
  // at "en" makes a first call for English do nothing.
  static QTranslator* installed = nullptr;
  static QString installedFor = QStringLiteral("en");
  if (localeName == installedFor) return;
  // Recorded before loading, so a missing catalogue is not tried again on every rebuild, but only
  // after the locale has changed in between.
  installedFor = localeName;
  // The old translator goes first, which also returns Qt's texts to English when no new one
  // follows.
  if (installed) {
    QCoreApplication::removeTranslator(installed);
    delete installed;
    installed = nullptr;
  }
  if (localeName == QLatin1String("en")) return;
  // zh_Hant takes the Traditional catalogue; whatever else gets past the English check takes
  // qtbase_zh_CN.
  const QString catalogue = localeName == QLatin1String("zh_Hant") ? QStringLiteral("qtbase_zh_TW")
                                                                    : QStringLiteral("qtbase_zh_CN");
  auto* translator = new QTranslator;
  if (!translator->load(catalogue, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    CDL_WARN("root") << "Qt's own texts stay English: no catalogue" << catalogue;
    delete translator;
    return;
  }
  QCoreApplication::installTranslator(translator);
  installed = translator;
}

}  // namespace

CinderluxApp::CinderluxApp(QWidget* home, QWidget* parent)
    : CinderluxApp(&AppThemeController::forWindow(), home, parent) {}

CinderluxApp::CinderluxApp(AppThemeController* appearance, QWidget* home, QWidget* parent)
    : QWidget(parent),
      appearance_(appearance),
      navigationObserver_([] { return AnalyticsService::instance().shellScreenName; }) {
  // The lookups and fallback texts are in place before the child widgets are made. rebuild()
  // replaces localizations_ and widgetStrings_ with those of the chosen locale.
  setWidgetLocalizationsLookup(localizationsAbove);
  setAppearanceLookup(&AppAppearance::maybeOf);
  setObjectName(QStringLiteral("cinderlux-root"));
  setWindowTitle(QStringLiteral("Cinderlux"));
  localizations_ = &l10n();
  widgetStrings_ = widgetStringsFor({"en", {}, {}});

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  background_ = new AppBackground(this, BackgroundDecoration{});
  outer->addWidget(background_);
  auto* bgLayout = new QVBoxLayout(background_);
  bgLayout->setContentsMargins(0, 0, 0, 0);
  auto* remote = new RemoteSelectAsEnter(background_);
  bgLayout->addWidget(remote);
  navigator_ = new AppNavigator;
  navigator_->setObjectName(QStringLiteral("root-navigator"));
  navigator_->addObserver(&navigationObserver_);
  // The builder is looked up when the route is opened, so one set after this constructor still
  // takes effect.
  navigator_->setRouteBuilder(QStringLiteral("/design-system"), [] {
    return designSystemBuilder() ? designSystemBuilder()() : defaultGallery();
  });
  // On a television the viewport stands between the remote handler and the navigator, and
  // rebuild() must pass it the style sheet as well.
  if (AppExperience::isTelevision(this)) {
    tvViewport_ = new TvViewport(navigator_);
    remote->setChild(tvViewport_);
  } else
    remote->setChild(navigator_);
  toaster_ = new Toaster(this);

  if (appearance_) connect(appearance_, &AppThemeController::changed, this, &CinderluxApp::rebuild);
  // Runs before a page is pushed, so the first page is built under the chosen theme and language.
  // A null appearance_ gives the dark palette and the system's language.
  rebuild();
  if (home) {
    navigator_->push(home);
  } else {
    AppShellFactories factories;
    factories.metadata = MetadataShellService::factory();
    factories.mediaProcessing = MediaProcessingShellService::factory();
    factories.subtitles = SubtitlesShellService::factory();
    factories.plugins = PluginsShellService::factory();
    factories.assistant = AssistantShellService::factory();
    factories.chat = ChatShellService::factory();
    factories.chatView = assistantChatViewFactory();
    // The speech settings pages work on the running shell's registry.
    setSettingsAsrRegistryLookup([] {
      // Asked at each lookup instead of being captured, because the active service can change or
      // be absent.
      SubtitlesShellService* subtitles = SubtitlesShellService::active();
      return subtitles ? subtitles->registry() : nullptr;
    });
    factories.webPlayback = WebPlaybackShellService::factory();
    // TMDB is asked in the interface's language, not the system's.
    factories.followUiLanguage = [](LibraryService& library, const QString& locale) {
      library.repository().metadata().followUiLanguage(locale);
    };
    factories.homePage = homePageFactory();
    registerMediaDetailPage();
    registerAudioSubtitleDebugPage();
    factories.sourcesPage = sourcePageFactory();
    // Needs the factories while they are still whole: the next line moves them into the shell.
    registerSourceFormRoutes(factories);
    navigator_->push(new AppShell(std::move(factories)));
  }
  // On the application object the filter sees events for all its objects, so eventFilter() has to
  // narrow them down to this window.
  qApp->installEventFilter(this);
}

CinderluxApp::~CinderluxApp() {
  // Members are destroyed before QWidget deletes its children, so the navigator would otherwise be
  // left holding a destroyed observer.
  if (navigator_) navigator_->removeObserver(&navigationObserver_);
}

void CinderluxApp::setDesignSystemPageBuilder(std::function<QWidget*()> builder) {
  designSystemBuilder() = std::move(builder);
}

// Replaces the provider without a rebuild; the new list is read the next time rebuild() runs. The
// brightness provider below works the same way.
void CinderluxApp::setSystemLocalesProvider(std::function<QStringList()> provider) {
  systemLocales() = std::move(provider);
}

void CinderluxApp::setSystemBrightnessProvider(std::function<Brightness()> provider) {
  systemBrightness() = std::move(provider);
}

// The search starts at the widget itself, so the root finds itself. A null context gives null.
CinderluxApp* CinderluxApp::of(const QWidget* context) {
  for (const QWidget* w = context; w; w = enclosingWidget(w)) {
    if (auto* app = qobject_cast<const CinderluxApp*>(w)) return const_cast<CinderluxApp*>(app);
  }
  return nullptr;
}

// Must be called while the old theme is still applied, as it photographs the widget as it stands.
// Hidden windows, including one under construction, and a zero motion duration skip the fade.
void CinderluxApp::fadeFromCurrentLook() {
  const int duration = AppMotion::duration(200);
  if (!isVisible() || duration <= 0 || width() <= 0) return;
  // The old look fades out linearly over the new one.
  auto* snapshot = new QLabel(this);
  snapshot->setObjectName(QStringLiteral("theme-fade"));
  // The picture covers the whole window, so clicks have to pass through it while it fades.
  snapshot->setAttribute(Qt::WA_TransparentForMouseEvents);
  snapshot->setPixmap(grab());
  snapshot->setGeometry(rect());
  snapshot->show();
  snapshot->raise();
  auto* effect = new QGraphicsOpacityEffect(snapshot);
  snapshot->setGraphicsEffect(effect);
  auto* fade = new QPropertyAnimation(effect, "opacity", snapshot);
  fade->setDuration(duration);
  fade->setStartValue(1.0);
  fade->setEndValue(0.0);
  fade->setEasingCurve(QEasingCurve::Linear);
  // Effect and animation are children of the label, so deleting it cleans up the whole fade.
  connect(fade, &QPropertyAnimation::finished, snapshot, &QObject::deleteLater);
  fade->start();
}

// Order matters here: locale before fonts, the fade before theme_ is replaced, and the broadcast
// after all is set. A call that arrives while one is running is dropped by the flag.
void CinderluxApp::rebuild() {
  if (rebuilding_) return;
  rebuilding_ = true;
  const AppPalette palette = appearance_ ? appearance_->palette() : AppPalette::Dark;
  light_ = AppTheme::build(Brightness::Light, palette);
  dark_ = AppTheme::build(Brightness::Dark, palette);
  Brightness brightness;
  // The palette decides the mode. Only System asks the provider; a fixed light or dark palette
  // ignores what the system shows.
  switch (paletteMode(palette)) {
    case AppThemeMode::System:
      brightness = systemBrightness()();
      break;
    case AppThemeMode::Light:
      brightness = Brightness::Light;
      break;
    default:
      brightness = Brightness::Dark;
      break;
  }

  const QString preference = appearance_ ? appearance_->language() : QStringLiteral("system");
  // Kept to tell at the end whether the language changed, since a change of theme alone needs no
  // language event.
  const AppLocale previous = locale_;
  locale_ = localeForPreference(preference, systemLocales()());
  localizations_ = &lookupAppLocalizations(locale_);
  widgetStrings_ = widgetStringsFor(locale_);
  // Code without a widget, and every worker, speaks the window's language from now on.
  setL10n(*localizations_);
  setTextLanguage(textLanguageFor(locale_));
  followQtTranslations(localizations_->localeName());

  AppTheme next = (brightness == Brightness::Light ? light_ : dark_)
                      .withLocaleFonts(localizations_->localeName());
  // Background and primary colour stand for the whole look: switching palettes with a different
  // background fades, while a change of language alone does not.
  if (next.colors.background != theme_.colors.background ||
      next.colors.primary != theme_.colors.primary)
    fadeFromCurrentLook();
  theme_ = std::move(next);
  const QPalette qpal = StockWidgetStyle::palette(theme_);
  setPalette(qpal);
  // QToolTip's palette and font are static and apply to the whole application, so the widget's own
  // settings would not do.
  QToolTip::setPalette(qpal);
  QToolTip::setFont(theme_.small.font());
  setFont(theme_.p.font());
  setStyleSheet(StockWidgetStyle::styleSheet(theme_));
  if (tvViewport_) tvViewport_->setChildStyleSheet(styleSheet());

  // The gradient stays empty when the palette has no colours of its own, leaving the plain
  // background colour.
  BackgroundDecoration decoration{theme_.colors.background, {}};
  if (const PaletteColors* colors = paletteColors(palette))
    decoration.gradient = colors->backgroundGradient;
  background_->setDecoration(decoration);

  setLocale(QLocale(locale_.tag()));
  // Sent once theme_, fonts and locale are in place, so widgets that read them in response see the
  // new values.
  broadcastTheme(this);
  if (!(previous == locale_)) {
    // sendEvent() delivers at once and does not take ownership, so one event on the stack serves
    // the whole tree. The root is skipped, having been updated above.
    QEvent languageChange(QEvent::LanguageChange);
    const QList<QWidget*> tree = widgetTree(this);
    for (QWidget* w : tree)
      if (w != this) QCoreApplication::sendEvent(w, &languageChange);
  }
  update();
  rebuilding_ = false;
}

void CinderluxApp::changeEvent(QEvent* event) {
  // The system's colours changed: a palette following the system re-themes.
  if (event->type() == QEvent::ApplicationPaletteChange && appearance_ &&
      appearance_->mode() == AppThemeMode::System)
    rebuild();
  QWidget::changeEvent(event);
}

// Follows the chain of transient parents: a message box over a dialog over this window belongs to
// it. False for objects that are no window and while this window has no native handle yet.
bool CinderluxApp::ownsWindow(QObject* object) const {
  auto* window = qobject_cast<QWindow*>(object);
  if (!window) return false;
  const QWindow* mine = this->window()->windowHandle();
  if (!mine) return false;
  for (const QWindow* w = window; w; w = w->transientParent())
    if (w == mine) return true;
  return false;
}

bool CinderluxApp::eventFilter(QObject* watched, QEvent* event) {
  // Every pointer release in the window (dialogs included) is one interaction. Window objects
  // see each release once, before it reaches a widget.
  if (event->type() == QEvent::MouseButtonRelease && ownsWindow(watched)) {
    // The release is counted and not consumed. Its position is relative to the window that
    // received it, so one in a dialog is in the dialog's coordinates.
    auto* mouse = static_cast<QMouseEvent*>(event);
    AnalyticsService::instance().interaction(mouse->position());
  }
  // Text fields of this window speak its wordings of Copy, Cut, Paste and Select all.
  if (event->type() == QEvent::ContextMenu && widgetStrings_ && qobject_cast<QWidget*>(watched) &&
      ownsWindow(static_cast<QWidget*>(watched)->window()->windowHandle()) &&
      showTextFieldMenu(watched, static_cast<QContextMenuEvent*>(event), *widgetStrings_))
    return true;
  // Reached for everything except a context menu that showTextFieldMenu() reports as handled;
  // returning true there keeps the field's own menu from opening as well.
  return QWidget::eventFilter(watched, event);
}

AppThemeController* AppAppearance::maybeOf(const QWidget* context) {
  CinderluxApp* app = CinderluxApp::of(context);
  return app ? app->appearance() : nullptr;
}

// A missing root stops a debug build at the assertion. In a release build, where the assertion is
// compiled out, the window's controller is used instead.
AppThemeController& AppAppearance::of(const QWidget* context) {
  AppThemeController* controller = maybeOf(context);
  Q_ASSERT_X(controller, "AppAppearance::of", "no root view above this widget");
  return controller ? *controller : AppThemeController::forWindow();
}

}  // namespace cdl
