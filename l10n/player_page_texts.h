#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the player page: its commands' flashes and toasts, the jump dialog and the desktop
// bars. Each has an English, a Simplified and a Traditional Chinese form (player_page_texts.cpp).
enum class PlayerPageText {
  // Commands.
  JumpSeconds,  // " s"
  NoDuration,
  Stop,
  Muted,
  RepeatOn,
  RepeatOff,
  AspectDefault,
  Looping,
  ASetAt,
  AbCleared,
  SnapshotSaved,
  SnapshotFailed,
  JumpDialogTitle,
  Cancel,
  Go,
  JumpHint,
  // Audio and subtitles.
  AudioTrackNumbered,  // "Audio track " + id
  AudioTrack,
  SubtitleNumbered,
  SubtitlesWord,
  Recognised,
  SavedAt,
  Loading,
  Partial,
  WholeEpisode,
  SharedRuleNotSaved,
  SubtitlesOff,
  NoSubtitles,
  NoAudioTracks,
  SubtitleDelay,
  AudioDelay,
  SubtitleSize,
  // Page toasts.
  PipFailed,
  AlignmentReady,
  MoreEvidence,
  // Desktop bars.
  Back,
  Close,
  MorePlaybackSettings,
  Play,
  Pause,
  Snapshot,
  SetPointA,
  SetPointB,
  ClearAb,
  Back10,
  Forward10,
  TimeTooltip,
  PlayerVolume,
  AudioAndSubtitles,
  PlaybackSpeed,
  SettingsAndEffects,
  FullScreen,
  ExitFullScreen,
  TabPicture,
  TabSync,
  TabInfo,
  PictureInPicture,
  ExitPictureInPicture,
  Help,
  Speed,
  Sleep,
  // Accessible names of the page's parts.
  PlayerRegion,
  VideoArea,
  PlaybackControls,
  VideoPicture,
};

// The text in the language of a localisation name ("en", "zh", "zh_Hans", "zh_Hant").
QString playerPageText(PlayerPageText id, const QString& localeName);
// The text in the language of the root view above context.
QString playerPageText(const QWidget* context, PlayerPageText id);

}  // namespace cdl
