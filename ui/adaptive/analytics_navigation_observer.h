#pragma once

#include <QString>
#include <functional>

#include "ui/adaptive/app_navigator.h"

namespace cdl {

// Reports the name of the page that comes into view on a navigator as the current screen.
class AnalyticsNavigationObserver : public NavigatorObserver {
 public:
  using ScreenFn = std::function<void(const QString&)>;
  AnalyticsNavigationObserver(std::function<QString()> rootName = {},
                              std::function<bool()> active = {}, ScreenFn onScreen = {},
                              ScreenFn report = {});

  const QString& current() const { return current_; }

  void didPush(const NavigatorRoute* route, const NavigatorRoute* previous) override;
  void didPop(const NavigatorRoute* route, const NavigatorRoute* previous) override;
  void didReplace(const NavigatorRoute* newRoute, const NavigatorRoute* oldRoute) override;

 private:
  void show(const NavigatorRoute* route);

  QString current_ = QStringLiteral("home");
  std::function<QString()> rootName_;
  std::function<bool()> active_;
  ScreenFn onScreen_;
  ScreenFn report_;  // the analytics service's screen() unless given
};

}  // namespace cdl
