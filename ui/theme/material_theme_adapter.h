#pragma once

#include <QPalette>
#include <QString>

#include "ui/theme/app_theme.h"

namespace cdl {

// The toolkit's own look (palette and style sheet of built-in widgets: dialogs, menus,
// tooltips, text fields) derived from the kit's theme, so built-in views match the kit.
struct MaterialThemeAdapter {
  static QPalette adapt(const AppTheme& theme);
  static QString styleSheet(const AppTheme& theme);
};

}  // namespace cdl
