#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the sources page, its connection rows, menus and dialogs, and the shared source row
// widgets. Each has an English, a Simplified and a Traditional Chinese form
// (source_page_texts.cpp). Texts with "%1", "%2" … take values through QString::arg.
enum class SourcePageText {
  // Shared widgets.
  ActionsFor,  // %1 title
  HiddenSources,
  NoHiddenSources,
  Restore,
  // Status lines.
  Disabled,
  ConnectionFailed,
  Ready,
  AwaitingVerification,
  NoCredentialsRequired,
  SignInRequired,
  CredentialsSaved,
  TokenExpiring,
  TokenExpired,
  AuthenticationFailed,
  ConnectionVerified,
  ServiceRemoved,
  ServiceDisabled,
  LanConnection,
  RemoteConnection,
  // The page.
  Title,
  AddConnection,
  BackToParent,
  CouldNotAddSource,
  ScanFailedRetained,
  Retry,
  LoadFailed,
  PlayFailed,
  ToggleFailed,
  DeleteFailed,
  EmptyState,
  AddMediaSource,
  SourceSetupRequired,
  NoBrowsableMedia,
  LoadMore,
  FromConnector,
  FromConnectorCount,  // %1 count
  SyncSources,
  SyncSpace,
  SyncFailedNote,
  CatalogUnreadable,  // %1 why
  DiscoveredNote,
  SignInAndConnect,
  HideOnDevice,
  HideText,
  Cancel,
  // Connection groups.
  FileSourcesCount,  // %1 count, other than one
  FileSourcesCountOne,
  Rescan,
  AddFolder,
  AddFolderTo,  // %1 connection title
  BrowseFiles,
  ConnectionSettings,
  Edit,
  Disable,
  Enable,
  Delete,
  ClearDeviceConfiguration,
  DisableTitle,
  DisableText,  // %1 playing, %2 requests
  DeleteTitle,  // %1 title
  DeleteText,   // %1 the file-source count (sourcePageFileSourceCount), %2 playing, %3 requests
  DeleteConnectorNote,
  ModeAutomatic,
  ModeLocalOnly,
  ModeRemoteOnly,
  RemoteOnlyNote,
  Save,
  PlaybackUnavailable,
  // Kind and preset names that are words rather than brands.
  KindLocalFolder,
  PresetJianguoyun,
  PresetCloud123,
};

QString sourcePageText(SourcePageText id, const QString& localeName);
// In the language of the context's view.
QString sourcePageText(const QWidget* context, SourcePageText id);
// "1 file source", "3 file sources" in the language of the context's view.
QString sourcePageFileSourceCount(const QWidget* context, qint64 count);

}  // namespace cdl
