/*
 * Resolves the success, warning and information colours for a theme: the theme's own entry wins,
 * and a built-in default for its brightness fills the gap.
 */
#include "ui/tokens/app_semantic_colors.h"

namespace cdl {

AppSemanticColors AppSemanticColors::fromTheme(const AppTheme& theme) {
  const bool dark = theme.brightness == Brightness::Dark;
  // Each name is looked up on its own, so a theme that sets only "success" still gets the default
  // successSurface.
  auto pick = [&](const char* name, const char* darkDefault, const char* lightDefault) {
    auto it = theme.colors.custom.constFind(QString::fromLatin1(name));
    if (it != theme.colors.custom.constEnd()) return *it;
    return QColor(QString::fromLatin1(dark ? darkDefault : lightDefault));
  };
  // The order must match the declaration order of the members, as this is aggregate
  // initialisation.
  return {pick("success", "#86EFAC", "#166534"), pick("successSurface", "#14532D", "#DCFCE7"),
          pick("warning", "#FDE047", "#854D0E"), pick("warningSurface", "#713F12", "#FEF9C3"),
          pick("info", "#93C5FD", "#1E40AF"),    pick("infoSurface", "#1E3A8A", "#DBEAFE")};
}

AppSemanticColors AppSemanticColors::of(const QWidget* context) {
  return fromTheme(AppTheme::of(context));
}

}  // namespace cdl
