#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the audio and subtitle debug page. Each has an English, a Simplified and a Traditional
// Chinese form (audio_subtitle_debug_texts.cpp).
enum class AudioSubtitleDebugText {
  Title,
  Unavailable,
  CurrentResource,
  RowTitle,
  RowEpisode,
  RowVersion,
  RowDuration,
  Unknown,
  Input,
  NoAudioTrack,
  NotDecodable,
  StartField,
  EndField,
  WholeEpisode,
  HintKnown,
  HintUnknown,
  InvalidRange,
  Recognition,
  NoBackend,
  Online,
  OnDevice,
  HttpService,
  PlatformNote,
  Checking,
  Ready,              // {engine}, {revision}
  UnavailableReason,  // {reason}
  InstallModel,
  CheckAgain,
  Actions,
  ExtractOnly,
  ExtractAndRecognise,
  GenerateFull,
  Cancel,
  RecognitionBlocked,  // {reason}
  Status,
  Finished,
  FailedWith,  // {reason}
  Cancelling,
  Cancelled,
  ChunkProgress,  // {done}, {total}
  AudioResult,
  RowTrack,
  RowFormat,
  RowSize,
  Reused,
  Subtitles,
  NoSpeech,
  Partial,  // {start}, {end}
  SaveSubtitle,
  Export,
  SavedPartial,
  Saved,
  UnsavedNote,
  Exported,
  DebugInfo,
  TaskId,
  Backend,
  Model,
  Engine,
  Language,
  RemoteJob,
  Error,
  UploadTitle,
  UploadBody,  // {range}, {host}
  UploadInsecure,
  AllowUpload,
  WholeTitle,
  WholeBody,  // {duration}, {size}
  Continue,
  SpeechRecognition,
  Segments,
  Preview,
  // _reason
  ReasonNoAudioTrack,
  ReasonDurationUnknown,
  ReasonModelNotInstalled,
  ReasonEngineUnavailable,
  ReasonFfmpegUnavailable,
  ReasonUnreachable,
  ReasonUnauthorized,
  ReasonUploadNotAuthorized,
  ReasonTls,
  ReasonRemoteStream,
  ReasonTrackChanged,
  ReasonCancelled,
  ReasonBusy,
  ReasonQuota,
  ReasonExportWriteFailed,
  // _stageLabel
  StagePreparing,
  StageExtracting,
  StageUploading,
  StageQueued,
  StageTranscribing,
  StageFormatting,
};

QString audioSubtitleDebugText(AudioSubtitleDebugText id, const QString& localeName);
// The text in the language of the root view above context.
QString audioSubtitleDebugText(const QWidget* context, AudioSubtitleDebugText id);

}  // namespace cdl
