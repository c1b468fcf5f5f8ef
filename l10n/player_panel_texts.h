#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the player's panels (tracks, speed, sleep, picture, sync, info, statistics, help)
// and of its right-click menu, in English, Simplified and Traditional Chinese.
enum class PlayerPanelText {
  // Tracks panel.
  AudioTrack,
  AudioTrackNumbered,  // "Audio track " + id
  NoAudioTracks,
  Subtitles,
  SubtitlesOff,
  NoSubtitles,
  EmbeddedSubtitles,
  ExternalSubtitles,
  RecognisedSubtitles,
  LoadSubtitleFile,
  ScopeThisResource,
  ScopeWholeSeries,
  SubtitleAlignment,
  SubtitleSize,
  AudioDelay,
  SubtitleDelay,
  Reset,
  // Info, statistics and help.
  MediaInfo,
  Title,
  Resolution,
  Duration,
  Video,
  Audio,
  Subtitle,
  Statistics,
  ReadSpeed,
  InputBitrate,
  DemuxBitrate,
  FramesShownLost,
  AudioPlayedLost,
  StatisticsOverlay,
  Close,
  KeyboardShortcuts,
  PlaybackGroup,
  // Action labels of the help list.
  Play,
  Pause,
  Stop,
  Back10Seconds,
  Forward10Seconds,
  Jump3Seconds,
  Forward1Minute,
  Jump5Minutes,
  Faster,
  Slower,
  NormalSpeed,
  JumpToTime,
  ShowPosition,
  Repeat,
  Volume,
  Mute,
  NextAudioTrack,
  NextSubtitle,
  SubtitlesOnOff,
  FullScreen,
  AspectRatio,
  PictureSize,
  Zoom,
  Snapshot,
  ShowHideControls,
  // Speed, sleep, picture and sync.
  PlaybackSpeed,
  SleepTimer,
  Off,
  Minutes,  // " minutes" after the number
  EndOfItem,
  OriginalRotation,
  Sync,
  DelayNote,
  NotAvailable,
  // Context menu.
  PlaybackControls,
  Back1Minute,
  RepeatThisItem,
  NoRepeat,
  ExitFullScreen,
  Default,
  VideoRotation,
  View,
  AdvancedToolsRow,
  SettingsAndEffects,
  OpenFile,
};

// The text in the language of a localisation name ("en", "zh", "zh_Hans", "zh_Hant").
QString playerPanelText(PlayerPanelText id, const QString& localeName);
// The text in the language of the root view above context.
QString playerPanelText(const QWidget* context, PlayerPanelText id);

}  // namespace cdl
