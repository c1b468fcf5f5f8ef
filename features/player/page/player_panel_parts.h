#pragma once

// Pieces the panel builders share (not for views outside the page).

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>

#include "features/player/widgets/player_controls.h"
#include "l10n/player_panel_texts.h"
#include "packages/playback/player_backend.h"

namespace cdl::player {

class PlayerPage;

inline QString panelText(const QWidget* context, PlayerPanelText id) {
  return playerPanelText(context, id);
}

// A column that grows with its rows and is as wide as the host offers.
QWidget* panelColumn(const QString& objectName, QVBoxLayout** layout, QWidget* parent = nullptr);

// A heading of a panel section with a view key.
PlayerSectionLabel* panelHeading(const QString& text, const QString& objectName,
                                 QWidget* trailing = nullptr);

// A list row with a view key.
PlayerMenuRow* panelRow(const QString& objectName, PlayerMenuRowSpec spec);

// A label styled like the kit's texts; `accent` for a value that differs from its default.
QLabel* panelValueLabel(const QString& text, const QString& objectName, bool accent,
                        int pixelSize = 13);

// One delay line: label, minus, value, plus and "Reset" (the Sync tab and the tracks panel's
// cards). `set` takes the new delay and applies it; keys begin with `keyPrefix`.
QWidget* playerDelayRow(PlayerPage& page, const QString& label, playback::Micros delay,
                        std::function<void(playback::Micros)> set, const QString& keyPrefix);

// The Picture, Sync and Info tabs, the popovers and the statistics card.
QWidget* playerTracksContent(PlayerPage& page, int width);
QWidget* playerSpeedContent(PlayerPage& page, int width);
QWidget* playerSleepContent(PlayerPage& page, int width);
QWidget* playerFrameContent(PlayerPage& page, int width);
QWidget* playerSyncContent(PlayerPage& page, int width);
QWidget* playerInfoContent(PlayerPage& page, int width);
QWidget* playerHelpContent(PlayerPage& page, int width);

// Info-tab and card figures, also tested on their own.
// Bitrates in kbit/s: "--" at zero or below or without statistics; the Info tab switches to
// "x.xx Mb/s" from 1000, the card never does.
QString infoBitrateText(std::optional<double> kbits, bool megabits);
// Rounded width and height joined by " × " (Info tab) or "×" (card).
QString videoSizeText(QSizeF size, bool spaced);
// "Video", "Audio", "Subtitle" for the engines' type texts, any other shown unchanged.
QString trackTypeLabel(const QWidget* context, const QString& type);
// The present parts of codec, width×height, channels, sample rate and language, joined by " · ".
QString trackInfoValue(const playback::PlayerTrackInfo& track);

}  // namespace cdl::player
