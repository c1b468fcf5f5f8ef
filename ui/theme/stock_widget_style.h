#pragma once

#include <QPalette>
#include <QString>

#include "ui/theme/app_theme.h"

namespace cdl {

// The look of Qt's stock widgets (dialogs, menus, tooltips, text fields) derived from the app's
// theme, so that they match our painted widgets.
struct StockWidgetStyle {
  static QPalette palette(const AppTheme& theme);
  static QString styleSheet(const AppTheme& theme);
  // The text fields' part of styleSheet(), for a field that must carry it itself.
  static QString fieldStyleSheet(const AppTheme& theme);
  // The scroll bars' and drop-downs' part of styleSheet().
  static QString controlStyleSheet(const AppTheme& theme);
};

}  // namespace cdl
