#pragma once

#include <QColor>
#include <QFont>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

#include "ui/theme/app_palette.h"

class QWidget;

namespace cdl {

// The colour roles of our widgets.
struct AppColorScheme {
  QColor background, foreground;
  QColor card, cardForeground, popover, popoverForeground;
  QColor primary, primaryForeground, secondary, secondaryForeground;
  QColor muted, mutedForeground, accent, accentForeground;
  QColor destructive, destructiveForeground;
  QColor border, input, ring, selection;
  QMap<QString, QColor> custom;  // "success", "successSurface", ... when the palette gives them
};

// One text style: size in logical pixels, weight, colour and font families.
struct AppTextStyle {
  int pixelSize = 14;
  QFont::Weight weight = QFont::Normal;
  QColor color;
  QStringList families;
  QFont font() const;
};

// The theme of our widgets for one brightness: colours, text styles and component metrics.
struct AppTheme {
  Brightness brightness = Brightness::Dark;
  AppColorScheme colors;
  QStringList fontFamilies;
  AppTextStyle h3, h4, p, small, muted;
  int radius = 8;
  int cardPadding = 16;
  int cardRadius = 12;
  int buttonHeight = 48;
  int alertIconGap = 12;
  int toastDurationMs = 5000;

  // The theme for a brightness; an absent or `system` palette uses dark or light.
  static AppTheme build(Brightness brightness, std::optional<AppPalette> palette = std::nullopt);
  // Dark, without a palette: the player and the controls over video use it.
  static const AppTheme& dark();
  // The same theme with the Chinese fallback font pinned to the locale's script ("zh_Hant"
  // prefers the Traditional forms, any other locale the Simplified ones).
  AppTheme withLocaleFonts(const QString& localeName) const;
  // The theme of the nearest theme provider above a widget; dark without one.
  static const AppTheme& of(const QWidget* context);
};

// Widgets that hold a theme for everything below them (the root view).
class ThemeProvider {
 public:
  virtual ~ThemeProvider() = default;
  virtual const AppTheme& providedTheme() const = 0;
};

// Widgets that restyle themselves from the theme; they are told on polish and on every change.
class ThemeAware {
 public:
  virtual ~ThemeAware() = default;
  virtual void applyTheme(const AppTheme& theme) = 0;
};

// The widget a context sits in: its parent, or, for the top of a tree embedded in a graphics
// scene, the view that shows the scene (theme, language and root view reach through it).
QWidget* enclosingWidget(const QWidget* widget);
// root and every widget below it, widgets embedded in the scenes of views below it included.
QList<QWidget*> widgetTree(QWidget* root);

// Takes a replaced widget out of its tree at once (lookups no longer find it) and deletes it
// once control is back in the event loop, so a handler inside it may still be running.
void retireWidget(QWidget* widget);

// Tells every theme-aware widget at and below root to restyle.
void broadcastTheme(QWidget* root);

// Puts fresh into host's layout in place of content (retired), themed; content becomes fresh.
void replaceContent(QWidget* host, QWidget*& content, QWidget* fresh);

}  // namespace cdl
