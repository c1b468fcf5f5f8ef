/*
 * Turns pushes, pops and replacements into screen reports: each callback hands the route now in
 * view to show(), which resolves "/" through rootName_ and filters the name. An accepted name
 * updates current_ even while active_ answers false; onScreen_ and then report_ run only when it
 * does not.
 */
#include "ui/adaptive/analytics_navigation_observer.h"

#include "data/analytics/analytics_service.h"

namespace cdl {

AnalyticsNavigationObserver::AnalyticsNavigationObserver(std::function<QString()> rootName,
                                                         std::function<bool()> active,
                                                         ScreenFn onScreen, ScreenFn report)
    : rootName_(std::move(rootName)),
      active_(std::move(active)),
      onScreen_(std::move(onScreen)),
      report_(std::move(report)) {
  if (!report_) report_ = [](const QString& name) { AnalyticsService::instance().screen(name); };
}

void AnalyticsNavigationObserver::didPush(const NavigatorRoute* route, const NavigatorRoute*) {
  show(route);
}

void AnalyticsNavigationObserver::didPop(const NavigatorRoute*, const NavigatorRoute* previous) {
  show(previous);
}

void AnalyticsNavigationObserver::didReplace(const NavigatorRoute* newRoute,
                                             const NavigatorRoute*) {
  show(newRoute);
}

void AnalyticsNavigationObserver::show(const NavigatorRoute* route) {
  if (!route) return;
  QString name = route->name;
  if (name == QLatin1String("/")) name = rootName_ ? rootName_() : QString();
  // A page without a usable name is skipped, so current_ keeps the last accepted one.
  if (name.isEmpty() || name == QLatin1String("/") || !AnalyticsService::isSafeName(name)) return;
  current_ = name;
  if (active_ && !active_()) return;
  if (onScreen_) onScreen_(name);
  report_(name);
}

}  // namespace cdl
