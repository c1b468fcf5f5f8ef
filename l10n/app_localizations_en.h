/*
 * Supplies the English wording for the application's text interface. lookupAppLocalizations keeps
 * one shared object of this class and returns it for the language "en"; callers then read each
 * text through the AppLocalizations base. The class has no state, so each method just returns a
 * fixed string.
 */
#pragma once

#include "l10n/app_localizations.h"

namespace cdl {

// paletteAppleTv and paletteWmc come from the base, which words them alike for every language. The
// other text methods are pure virtual there, so one added to the base must be overridden here
// before lookupAppLocalizations can create its object.
class AppLocalizationsEn : public AppLocalizations {
 public:
  // An identifier, not a text to translate: audioSubtitleDebugText passes it on to choose the
  // language of its table cell.
  QString localeName() const override { return QStringLiteral("en"); }
  QString paletteDark() const override { return QStringLiteral("Dark"); }
  QString paletteLight() const override { return QStringLiteral("Light"); }
  QString paletteBlueRadiance() const override { return QStringLiteral("Blue Radiance"); }
  QString palettePurpleHaze() const override { return QStringLiteral("Purple Haze"); }
  QString paletteSystem() const override { return QStringLiteral("System"); }
  QString preferenceSaveFailed() const override {
    return QStringLiteral("Could not save preferences");
  }
  QString copy() const override { return QStringLiteral("Copy"); }
  QString cut() const override { return QStringLiteral("Cut"); }
  QString paste() const override { return QStringLiteral("Paste"); }
  QString selectAll() const override { return QStringLiteral("Select all"); }
  QString backButtonTooltip() const override { return QStringLiteral("Back"); }
  // Same word as destinationAsk, but a separate text; changing one leaves the other as it is.
  QString assistantAsk() const override { return QStringLiteral("Ask"); }
  QString shellChooseVersion() const override {
    return QStringLiteral("Choose a version. Each version keeps its own playback timeline.");
  }
  QString appearanceTitle() const override { return QStringLiteral("Appearance"); }
  QString playerAdjustmentFailed() const override {
    return QStringLiteral("Adjustment failed. Try again.");
  }
  QString playerHistoryFailed() const override {
    return QStringLiteral("Could not save history. Playback can continue.");
  }
  QString playerSleepPaused() const override {
    return QStringLiteral("Sleep timer paused playback");
  }
  QString playerStopFailed() const override {
    return QStringLiteral("Could not stop playback. Try going back again.");
  }
  QString pictureInPictureFailed() const override {
    return QStringLiteral("Unable to enter picture in picture. Please try again.");
  }
  // The ellipsis is one non-ASCII character, so the file must be compiled as UTF-8.
  QString shellLoading() const override { return QStringLiteral("Loading…"); }
  QString shellLoadFailed() const override {
    return QStringLiteral("Could not open the library. Try again.");
  }
  QString shellRetry() const override { return QStringLiteral("Retry"); }
  QString shellUnavailable() const override { return QStringLiteral("Unavailable"); }
  QString shellPlaybackUnavailable() const override {
    return QStringLiteral("Playback is unavailable on this platform.");
  }
  QString shellPlayerWindowFailed() const override {
    return QStringLiteral("The player window could not start. Playing here instead.");
  }
  QString shellHistoryUnavailable() const override {
    return QStringLiteral("This history item's resource is unavailable.");
  }
  QString shellOpenFailed() const override {
    return QStringLiteral("Could not open this item. Check the file or source connection.");
  }
  QString destinationHome() const override { return QStringLiteral("Home"); }
  QString destinationSources() const override { return QStringLiteral("Sources"); }
  QString destinationAsk() const override { return QStringLiteral("Ask"); }
  QString destinationSettings() const override { return QStringLiteral("Settings"); }
  QString shellAddVideos() const override { return QStringLiteral("Add videos"); }
  QString pickerVideoAndAudio() const override { return QStringLiteral("Video and audio"); }
  // Only the wording of the choice; no file name pattern is part of the string.
  QString pickerAllFiles() const override { return QStringLiteral("All files"); }
};

}  // namespace cdl
