/*
 * Holds the fixed colour tables and translates palettes and theme modes to and from their text
 * names. The tables are constants built once at program start, and paletteColors() hands out
 * pointers to them. Name lookup runs through allPalettes() and paletteName(), so those two decide
 * which texts are recognised. The system palette has no table of its own, which callers see as a
 * null pointer.
 */
#include "ui/theme/app_palette.h"

#include "l10n/app_localizations.h"

namespace cdl {

namespace {

// Takes "#RRGGBB"; a text QColor can't parse gives an invalid colour rather than an error.
QColor c(const char* hex) { return QColor(QString::fromLatin1(hex)); }

// Semantic colours shared by the dark and the light palettes.
void darkSemantics(PaletteColors& p) {
  p.success = c("#86EFAC");
  p.successSurface = c("#14532D");
  p.warning = c("#FDE047");
  p.warningSurface = c("#713F12");
  p.info = c("#93C5FD");
  p.infoSurface = c("#1E3A8A");
}
void lightSemantics(PaletteColors& p) {
  p.success = c("#166534");
  p.successSurface = c("#DCFCE7");
  p.warning = c("#854D0E");
  p.warningSurface = c("#FEF9C3");
  p.info = c("#1E40AF");
  p.infoSurface = c("#DBEAFE");
}

// The brightness picks the destructive and semantic colours, so a palette passes in only its own
// seven colours. Without the last two arguments it gets a plain background and a selection opacity
// of 0.35.
PaletteColors make(Brightness b, const char* bg, const char* surface, const char* border,
                   const char* fg, const char* muted, const char* primary, const char* onPrimary,
                   QList<QColor> gradient = {}, double selection = 0.35) {
  PaletteColors p{};
  p.brightness = b;
  p.background = c(bg);
  p.surface = c(surface);
  p.border = c(border);
  p.foreground = c(fg);
  p.mutedForeground = c(muted);
  p.primary = c(primary);
  p.primaryForeground = c(onPrimary);
  if (b == Brightness::Dark) {
    p.destructive = c("#DC2626");
    p.destructiveForeground = c("#FEF2F2");
    darkSemantics(p);
  } else {
    p.destructive = c("#DC2626");
    p.destructiveForeground = c("#FFFFFF");
    lightSemantics(p);
  }
  p.backgroundGradient = std::move(gradient);
  p.selectionOpacity = selection;
  return p;
}

// These constants are filled by static initialisers, whose order across source files is not fixed.
// Static initialisers elsewhere must therefore not read them through paletteColors().
const PaletteColors kDark = make(Brightness::Dark, "#09090B", "#18181B", "#27272A", "#FAFAFA",
                                 "#A1A1AA", "#FAFAFA", "#18181B");
const PaletteColors kLight = make(Brightness::Light, "#FFFFFF", "#F4F4F5", "#E4E4E7", "#09090B",
                                  "#71717A", "#18181B", "#FAFAFA");
const PaletteColors kAppleTv =
    make(Brightness::Dark, "#101014", "#1E1E24", "#2E2E36", "#F5F5F7", "#9A9AA2", "#F5F5F7",
         "#101014", {c("#1C1C22"), c("#0A0A0D")}, 0.3);
const PaletteColors kBlueRadiance =
    make(Brightness::Dark, "#071426", "#0F2340", "#1D3A63", "#E6F0FF", "#8FA8CC", "#3B82F6",
         "#FFFFFF", {c("#0B2A55"), c("#050D1A")}, 0.35);
const PaletteColors kPurpleHaze =
    make(Brightness::Dark, "#140B24", "#22143A", "#35225A", "#F3EAFF", "#A995C9", "#A855F7",
         "#FFFFFF", {c("#2E1457"), c("#0C0616")}, 0.35);
const PaletteColors kWmc =
    make(Brightness::Dark, "#0A2A4A", "#123A63", "#1F5286", "#EAF4FF", "#9CB9D6", "#4FB3FF",
         "#04213D", {c("#1565A8"), c("#06203A")}, 0.35);

}  // namespace

// paletteByName() searches this list, so a new palette left out of it could not be found by its
// name.
QList<AppPalette> allPalettes() {
  return {AppPalette::Dark,       AppPalette::Light, AppPalette::AppleTv, AppPalette::BlueRadiance,
          AppPalette::PurpleHaze, AppPalette::Wmc,   AppPalette::System};
}

// The switch has no default, which lets compilers warn when a new enumerator is not handled. The
// return after it only serves values outside the enum.
QString paletteName(AppPalette palette) {
  switch (palette) {
    case AppPalette::Dark:
      return QStringLiteral("dark");
    case AppPalette::Light:
      return QStringLiteral("light");
    case AppPalette::AppleTv:
      return QStringLiteral("appletv");
    case AppPalette::BlueRadiance:
      return QStringLiteral("blueradiance");
    case AppPalette::PurpleHaze:
      return QStringLiteral("purplehaze");
    case AppPalette::Wmc:
      return QStringLiteral("wmc");
    case AppPalette::System:
      return QStringLiteral("system");
  }
  return QStringLiteral("dark");
}

// Inverts paletteName() by comparing the text with each palette's name, so the two can't drift
// apart. The match is exact and case-sensitive: "wmc" is found, "WMC" and an empty text are not.
std::optional<AppPalette> paletteByName(const QString& name) {
  for (AppPalette p : allPalettes())
    if (paletteName(p) == name) return p;
  return std::nullopt;
}

AppPalette parsePalette(const QString& name) {
  return paletteByName(name).value_or(AppPalette::Dark);
}

// The pointers refer to constants of this file: callers don't own them and may keep them while the
// program runs. Check for null before use unless system has been ruled out.
const PaletteColors* paletteColors(AppPalette palette) {
  switch (palette) {
    case AppPalette::Dark:
      return &kDark;
    case AppPalette::Light:
      return &kLight;
    case AppPalette::AppleTv:
      return &kAppleTv;
    case AppPalette::BlueRadiance:
      return &kBlueRadiance;
    case AppPalette::PurpleHaze:
      return &kPurpleHaze;
    case AppPalette::Wmc:
      return &kWmc;
    case AppPalette::System:
      return nullptr;
  }
  return nullptr;
}

// A null table marks system. Of the tables above only kLight is light, so Wmc, for example, gives
// Dark.
AppThemeMode paletteMode(AppPalette palette) {
  const PaletteColors* colors = paletteColors(palette);
  if (!colors) return AppThemeMode::System;
  return colors->brightness == Brightness::Light ? AppThemeMode::Light : AppThemeMode::Dark;
}

QString paletteLabel(AppPalette palette, const AppLocalizations& l) {
  switch (palette) {
    case AppPalette::Dark:
      return l.paletteDark();
    case AppPalette::Light:
      return l.paletteLight();
    case AppPalette::AppleTv:
      return l.paletteAppleTv();
    case AppPalette::BlueRadiance:
      return l.paletteBlueRadiance();
    case AppPalette::PurpleHaze:
      return l.palettePurpleHaze();
    case AppPalette::Wmc:
      return l.paletteWmc();
    case AppPalette::System:
      return l.paletteSystem();
  }
  return {};
}

QString themeModeName(AppThemeMode mode) {
  switch (mode) {
    case AppThemeMode::System:
      return QStringLiteral("system");
    case AppThemeMode::Light:
      return QStringLiteral("light");
    case AppThemeMode::Dark:
      return QStringLiteral("dark");
  }
  return QStringLiteral("system");
}

// Accepts exactly the texts themeModeName() writes; change both together, or a written name no
// longer reads back.
std::optional<AppThemeMode> themeModeByName(const QString& name) {
  if (name == QLatin1String("system")) return AppThemeMode::System;
  if (name == QLatin1String("light")) return AppThemeMode::Light;
  if (name == QLatin1String("dark")) return AppThemeMode::Dark;
  return std::nullopt;
}

}  // namespace cdl
