#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

#include "core/l10n/text_language.h"

class QWidget;

namespace cdl {

// A locale as the resolution rules see it: language, optional script and region.
struct AppLocale {
  QString language;
  QString script;
  QString region;

  // Parses a BCP 47 style tag ("zh-Hant-TW", "en_GB", "iw"); the parts keep their case rules
  // (language lower, script title, region upper).
  static AppLocale parse(const QString& tag);
  // "en", "zh", "zh_Hans", "zh_Hant".
  QString canonicalName() const;
  // A BCP 47 tag: language, then script and region when present.
  QString tag() const;
  bool operator==(const AppLocale& other) const = default;
};

// Deprecated language and region codes replaced by their current ones; others unchanged.
QString canonicalLanguageCode(const QString& language);
QString canonicalRegionCode(const QString& region);

// The supported locales, in order: en, zh, zh-Hans, zh-Hant.
QList<AppLocale> supportedAppLocales();

// The locale a window uses for the system's preferred locales (in the system's order).
AppLocale resolveAppLocale(const QStringList& preferredLocales);
// The locale fixed by a language preference ("en", "zh-Hans", "zh-Hant"); none for anything else.
std::optional<AppLocale> fixedLocaleForPreference(const QString& languagePreference);
// The preference, or when it fixes nothing the system's preferred locales, resolved.
AppLocale localeForPreference(const QString& languagePreference, const QStringList& systemLocales);

// The language of the texts raised outside the widgets (core/l10n) for a resolved locale: the
// same choice lookupAppLocalizations makes, so both catalogues speak one language.
TextLanguage textLanguageFor(const AppLocale& locale);

// The application's texts exist for this locale (English or Chinese, after the code mapping).
bool isSupportedAppLocale(const AppLocale& locale);

class UnsupportedLocaleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every user-visible text of the application, in one language. Variants: English, Simplified
// Chinese (also as zh_Hans) and Traditional Chinese.
class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;

  // "en", "zh", "zh_Hans" or "zh_Hant".
  virtual QString localeName() const = 0;

  // Palette labels.
  virtual QString paletteDark() const = 0;
  virtual QString paletteLight() const = 0;
  virtual QString paletteAppleTv() const { return QStringLiteral("Apple TV"); }
  virtual QString paletteBlueRadiance() const = 0;
  virtual QString palettePurpleHaze() const = 0;
  virtual QString paletteWmc() const { return QStringLiteral("WMC"); }
  virtual QString paletteSystem() const = 0;

  // Appearance preferences.
  virtual QString preferenceSaveFailed() const = 0;

  // Text-field context menu.
  virtual QString copy() const = 0;
  virtual QString cut() const = 0;
  virtual QString paste() const = 0;
  virtual QString selectAll() const = 0;

  // Page header and assistant.
  virtual QString backButtonTooltip() const = 0;
  virtual QString assistantAsk() const = 0;
  virtual QString shellChooseVersion() const = 0;

  // The component gallery's title.
  virtual QString appearanceTitle() const = 0;

  // Player notices.
  virtual QString playerAdjustmentFailed() const = 0;
  virtual QString playerHistoryFailed() const = 0;
  virtual QString playerSleepPaused() const = 0;
  virtual QString playerStopFailed() const = 0;
  virtual QString pictureInPictureFailed() const = 0;
  // Shell and its destinations.
  virtual QString shellLoading() const = 0;
  virtual QString shellLoadFailed() const = 0;
  virtual QString shellRetry() const = 0;
  virtual QString shellUnavailable() const = 0;
  virtual QString shellPlaybackUnavailable() const = 0;
  // A player window ended before it showed: the item plays in the main window instead.
  virtual QString shellPlayerWindowFailed() const = 0;
  virtual QString shellHistoryUnavailable() const = 0;
  virtual QString shellOpenFailed() const = 0;
  virtual QString destinationHome() const = 0;
  virtual QString destinationSources() const = 0;
  virtual QString destinationAsk() const = 0;
  virtual QString destinationSettings() const = 0;
  virtual QString shellAddVideos() const = 0;

  // Local file pickers.
  virtual QString pickerVideoAndAudio() const = 0;
  virtual QString pickerAllFiles() const = 0;

  // The text of the nearest root view's localisation, else the process-wide current one.
  static const AppLocalizations& of(const QWidget* context);
};

// The localisation object for a locale. Throws UnsupportedLocaleError for languages other than
// English and Chinese.
const AppLocalizations& lookupAppLocalizations(const AppLocale& locale);

// How AppLocalizations::of finds the root view's localisation above a widget (set by the root
// view's module); null answers fall back to the process-wide current localisation.
using WidgetLocalizationsLookup = const AppLocalizations* (*)(const QWidget*);
void setWidgetLocalizationsLookup(WidgetLocalizationsLookup lookup);

}  // namespace cdl
