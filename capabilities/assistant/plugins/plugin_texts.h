#pragma once

#include <QString>
#include <optional>

namespace cdl::assistant {

// The plugin catalogue's and the plugin manager's user texts. The first rows are the catalogue
// keys in the order of kPluginTextKeys; `catalogText` finds them by key.
enum class PluginText {
  // Catalogue: plugins.
  SummaryLocal,
  SummarySmb,
  SummaryWebdav,
  SummaryCloudDrive,
  SummaryFtp,
  SummarySftp,
  SummaryS3,
  SummaryPlex,
  SummaryJellyfin,
  SummaryEmby,
  SummaryDlna,
  DataLocal,
  DataRemote,
  NfoName,
  NfoSummary,
  NfoToggle,
  TmdbSummary,
  TmdbToggle,
  TmdbData,
  FfmpegName,
  FfmpegSummary,
  FfmpegData,
  AsrName,
  AsrSummary,
  LlmName,
  LlmSummary,
  LlmToggle,
  LlmData,
  // Catalogue: capabilities.
  SourceBrowse,
  SourceBrowseDesc,
  SourceResolve,
  SourceResolveDesc,
  SourceAttachments,
  SourceAttachmentsDesc,
  SearchMedia,
  SearchMediaDesc,
  MetadataLookup,
  MetadataLookupDesc,
  SourceWrite,
  SourceWriteDesc,
  NfoCap,
  NfoCapDesc,
  TmdbCap,
  TmdbCapDesc,
  Probe,
  ProbeDesc,
  Transcode,
  TranscodeDesc,
  ExtractAudio,
  ExtractAudioDesc,
  ExtractSubtitle,
  ExtractSubtitleDesc,
  DetectSkips,
  DetectSkipsDesc,
  Snapshot,
  SnapshotDesc,
  AsrCapDesc,
  LlmCap,
  LlmCapDesc,
  // Categories.
  CategorySource,
  CategoryMetadata,
  CategoryMediaProcessing,
  CategorySpeech,
  CategoryModel,
  // Manager.
  NfoInstance,
  TmdbInstance,
  TmdbNoToken,
  TmdbUnsupported,
  FfmpegInstance,
  FfmpegUnsupported,
  SpeechUnsupported,
  BackendModel,  // {model}
  EmbeddedUnavailable,
  ModelNotConfigured,
  ModelUnsupported,
  DependencyDisabled,  // {name}
  NoInstance,
  InstanceFailed,
  NeedsAttention,
  AllDisabled,
  RunsOnDevice,
  RunsOnNetwork,
  RunsOnSelfHosted,
  RunsOnCloudApi,
  TemporarilyUnavailable,
  NotWritable,
};

QString pluginText(PluginText id);
// The row of a catalogue text key ("catSummaryLocal" …), or none.
std::optional<PluginText> pluginTextForKey(const QString& key);

}  // namespace cdl::assistant
