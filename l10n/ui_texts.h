#pragma once

#include <QString>

#include "l10n/localized_text.h"

class QWidget;

namespace cdl {

// Texts of the settings screens, the form kit, the update and feedback views and the component
// gallery. Each has an English, a Simplified and a Traditional Chinese form (ui_texts.cpp).
// Texts with "%1" take arguments through QString::arg.
enum class UiText {
  Settings,
  GroupAccount,
  GroupGeneral,
  GroupPlayback,
  GroupMediaLibrary,
  GroupAsk,
  GroupApplication,
  SharingSync,
  Appearance,
  Player,
  Subtitles,
  WebPlayback,
  Sources,
  ScrapedMetadata,
  Tmdb,
  ExternalCapabilities,
  BuiltInCapabilities,
  AdvancedSettings,
  UserFeedback,
  DeveloperMode,
  AboutCinderlux,
  SpeechRecognition,
  LlmModel,
  WhisperModel,
  Theme,
  Language,
  System,
  SaveFailedDescription,
  FollowSystemOrientation,
  DefaultSubtitleLanguage,
  SubtitlesOff,
  SubtitleSize,
  DebugTools,
  DebugToolsDescription,
  AboutTagline,
  DeveloperAlreadyShown,
  DeveloperNowShown,
  DeveloperTapsLeft,
  CheckForUpdates,
  Checking,
  UpdateCheckFailed,
  UpdateLatest,
  UpdateNotConfigured,
  UpdateAvailable,
  ViewUpdate,
  Later,
  IgnoreThisVersion,
  UpdateOpenFailed,
  FeedbackUnavailable,
  FeedbackDescription,
  FeedbackPlaceholder,
  FeedbackRequired,
  FeedbackMissing,
  NameOptional,
  EmailOptional,
  EmailPlaceholder,
  SendFeedback,
  Cancel,
  FeedbackThanks,
  FeedbackFailed,
  ScanExtensionsTitle,
  Video,
  Audio,
  SelectedCount,
  Clear,
  SelectAll,
  ScanFootnote,
  NothingSelected,
  Custom,
  ExtensionPlaceholder,
  Add,
  RemoveExtension,
  InvalidExtension,
  RestoreDefaults,
  Save,
  PreferencesSaveFailed,
  HidePassword,
  ShowPassword,
  CopyPassword,
  PasswordCopied,
  Manage,
  Delete,
  Loading,
  Disabled,
  Advanced,
  ChooseScanScope,
  ChooseScanScopeDescription,
  ConnectionFailed,
  ConnectionFailedDescription,
  Unavailable,
  Confirm,
  Progress,
};

// The text in the language of a localisation name ("en", "zh", "zh_Hans", "zh_Hant").
QString uiText(UiText id, const QString& localeName);
// The text in the language of the root view above context.
QString uiText(const QWidget* context, UiText id);
// The same text, read again by views that follow a change of language.
LocalizedText uiTextOf(UiText id);

}  // namespace cdl
