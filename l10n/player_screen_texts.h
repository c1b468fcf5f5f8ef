#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the skip prompt and the television player layout, in English, Simplified and
// Traditional Chinese (player_screen_texts.cpp).
enum class PlayerScreenText {
  SkipIntro,
  SkipOutro,
  AdjustSkipInterval,
  SetStartHere,
  SetEndHere,
  HideForPlayback,
  PlaybackPosition,
  SeekHint,
  RewindTen,
  ForwardTen,
};

QString playerScreenText(PlayerScreenText id, const QString& localeName);
// The text in the language of the root view above context.
QString playerScreenText(const QWidget* context, PlayerScreenText id);

}  // namespace cdl
