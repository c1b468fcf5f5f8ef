#pragma once

#include <QMargins>

class QWidget;

namespace cdl {

struct AppSpacing {
  // Page insets: 24 on every side when the window is at least 600 logical pixels wide, else 16.
  static QMargins page(int windowWidth);
  static QMargins page(const QWidget* context);
};

}  // namespace cdl
