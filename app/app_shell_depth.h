#pragma once

#include <functional>

#include "app/app_shell.h"
#include "ui/adaptive/app_navigator.h"

namespace cdl {

// Counts a destination's full pages (dialogs are windows of their own and never count).
struct AppShell::DepthObserver : NavigatorObserver {
  explicit DepthObserver(std::function<void()> onChange) : onChange(std::move(onChange)) {}
  void didPush(const NavigatorRoute*, const NavigatorRoute*) override {
    ++depth;
    onChange();
  }
  void didPop(const NavigatorRoute*, const NavigatorRoute*) override {
    --depth;
    onChange();
  }
  void didReplace(const NavigatorRoute*, const NavigatorRoute*) override { onChange(); }
  int depth = 0;
  std::function<void()> onChange;
};

}  // namespace cdl
