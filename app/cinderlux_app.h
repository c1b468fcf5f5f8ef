#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "features/settings/app_theme_controller.h"
#include "l10n/app_localizations.h"
#include "l10n/text_field_menu_strings.h"
#include "ui/adaptive/analytics_navigation_observer.h"
#include "ui/theme/app_theme.h"

namespace cdl {

class AppBackground;
class AppNavigator;
class TvViewport;
class Toaster;

// The root view of a window: publishes the appearance controller, builds the light and dark
// themes from its palette, chooses the language, and shows `home` (or the shell) in the root
// navigator on the application background. Every change of the controller re-themes and
// re-localises the window at once.
class CinderluxApp : public QWidget, public ThemeProvider {
  Q_OBJECT
 public:
  // Uses the window's controller (AppThemeController::forWindow()).
  explicit CinderluxApp(QWidget* home = nullptr, QWidget* parent = nullptr);
  CinderluxApp(AppThemeController* appearance, QWidget* home = nullptr, QWidget* parent = nullptr);
  ~CinderluxApp() override;

  AppThemeController* appearance() const { return appearance_; }
  const AppTheme& providedTheme() const override { return theme_; }
  const AppTheme& lightTheme() const { return light_; }
  const AppTheme& darkTheme() const { return dark_; }
  const AppLocale& locale() const { return locale_; }
  const AppLocalizations& localizations() const { return *localizations_; }
  const WidgetStrings& widgetStrings() const { return *widgetStrings_; }
  AppNavigator* navigator() const { return navigator_; }
  Toaster* toaster() const { return toaster_; }
  AppBackground* background() const { return background_; }
  AnalyticsNavigationObserver& navigationObserver() { return navigationObserver_; }

  // The page of the "/design-system" route (the component gallery registers itself here).
  static void setDesignSystemPageBuilder(std::function<QWidget*()> builder);
  // Where the system's preferred locales and brightness come from (tests replace them).
  static void setSystemLocalesProvider(std::function<QStringList()> provider);
  static void setSystemBrightnessProvider(std::function<Brightness()> provider);
  // Rebuilds themes and locale from the controller (also after a system change).
  void rebuild();

  // The root view above a widget, or null.
  static CinderluxApp* of(const QWidget* context);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool ownsWindow(QObject* window) const;
  void fadeFromCurrentLook();

  QPointer<AppThemeController> appearance_;
  AppTheme light_, dark_, theme_;
  AppLocale locale_;
  const AppLocalizations* localizations_ = nullptr;
  std::shared_ptr<const WidgetStrings> widgetStrings_;
  AppBackground* background_ = nullptr;
  AppNavigator* navigator_ = nullptr;
  TvViewport* tvViewport_ = nullptr;  // television only
  Toaster* toaster_ = nullptr;
  AnalyticsNavigationObserver navigationObserver_;
  bool rebuilding_ = false;
};

// The appearance scope: the controller of the root view above a widget.
struct AppAppearance {
  static AppThemeController& of(const QWidget* context);
  static AppThemeController* maybeOf(const QWidget* context);
};

}  // namespace cdl
