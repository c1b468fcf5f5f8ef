#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <optional>

namespace cdl {

class AppLocalizations;

// The colour with its alpha replaced (0..1).
inline QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(alpha);
  return c;
}

enum class Brightness { Light, Dark };
enum class AppThemeMode { System, Light, Dark };

// The seven palettes, in their settings order.
enum class AppPalette { Dark, Light, AppleTv, BlueRadiance, PurpleHaze, Wmc, System };

// The colours one palette gives our widgets.
struct PaletteColors {
  Brightness brightness;
  QColor background, surface, border, foreground, mutedForeground, primary, primaryForeground,
      destructive, destructiveForeground;
  QColor success, successSurface, warning, warningSurface, info, infoSurface;
  QList<QColor> backgroundGradient;  // empty: a plain background
  double selectionOpacity;
};

QList<AppPalette> allPalettes();
// "dark", "light", "appletv", "blueradiance", "purplehaze", "wmc", "system".
QString paletteName(AppPalette palette);
std::optional<AppPalette> paletteByName(const QString& name);
// The palette named by the text, else dark (also for an empty text).
AppPalette parsePalette(const QString& name);
// The palette's colours; none for `system`, which stands for light or dark.
const PaletteColors* paletteColors(AppPalette palette);
// system for `system`, else light or dark by the palette's brightness.
AppThemeMode paletteMode(AppPalette palette);
QString paletteLabel(AppPalette palette, const AppLocalizations& l);

QString themeModeName(AppThemeMode mode);
std::optional<AppThemeMode> themeModeByName(const QString& name);

}  // namespace cdl
