#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the player's bars, chips and messages over the video, each in English, Simplified
// and Traditional Chinese (player_kit_texts.cpp).
enum class PlayerKitText {
  AlignmentMatching,
  AlignmentApplied,
  AlignmentReady,
  AlignmentMoreEvidence,
  SubtitleAlignment,
  PlaybackSpeed,
  EndOfItem,
  SleepTimer,
  AbLoop,
  AudioDelay,
  SubtitleDelay,
  Picture,
  RepeatThisItem,
  PictureInPicture,
  ExitPictureInPicture,
  Remote,
  RemoteTooltip,
  PlaybackPosition,
  OpenVideoToStart,
  Loading,
  ErrorOpenFile,
  ErrorPlaybackCommand,
  ErrorAudioDisc,
  ErrorProtectedAudio,
  ErrorGeneric,
  FastForwardRelease,
  ZoomOriginal,
  FitBest,
  FitFill,
  FitOriginalSize,
  VideoRotation,
  AspectDefault,
};

// The text in the language of a localisation name ("en", "zh", "zh_Hans", "zh_Hant").
QString playerKitText(PlayerKitText id, const QString& localeName);
// The text in the language of the root view above context (the current language without one).
QString playerKitText(const QWidget* context, PlayerKitText id);

}  // namespace cdl
