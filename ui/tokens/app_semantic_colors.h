#pragma once

#include <QColor>

#include "ui/theme/app_theme.h"

class QWidget;

namespace cdl {

// The kinds of alerts and toasts.
enum class FeedbackKind { Info, Success, Warning, Error };

// Success, warning and information colours of a theme.
struct AppSemanticColors {
  QColor success, successSurface, warning, warningSurface, info, infoSurface;

  // The theme's custom colours, or the built-in defaults of its brightness where it has none.
  static AppSemanticColors fromTheme(const AppTheme& theme);
  static AppSemanticColors of(const QWidget* context);
};

}  // namespace cdl
