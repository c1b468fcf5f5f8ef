#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the sharing and sync page (its frame, home list, overview, account and sync
// controls), in English, Simplified and Traditional Chinese.
enum class AccountSyncText {
  // Titles of the sections.
  SharingSync,
  ViewingGroups,
  DevicesPairing,
  SharedMedia,
  SharedSources,
  ResourcesHistory,
  ConnectorsRemote,
  MediaServices,
  ConnectionDiagnostics,
  SyncPreferences,
  AccountRecovery,
  // The frame and the home list.
  NoRecords,
  UploadingCatalog,
  SyncFailedPrefix,
  SyncFailedSuffix,
  AlreadyLinked,
  SignInAgain,
  Invitation,
  DeviceRole,
  FamilyWatching,
  MediaConnections,
  SpaceSettings,
  DefaultWatchGroup,
  WatchGroup,
  SharedCounts,
  SyncEnabled,
  SyncPaused,
  BindConnector,
  // Space details.
  SpaceDetails,
  SpaceId,
  Refresh,
  LinkedEmail,
  NotLinked,
  Roles,
  RoleCounts,
  EndToEndKey,
  KeyNotSetUp,
  KeyRecoverable,
  KeyEstablished,
  RecoveryKeyVersion,
  Resources,
  // Connectors and services.
  BoundConnectors,
  NoConnector,
  ServiceCountOne,
  ServiceCountOther,
  NoServices,
  Administrator,
  FamilyMember,
  RoleUnknown,
  StatusEnabled,
  StatusDisabled,
  // Account.
  AccountEmail,
  SignOut,
  SyncSpace,
  EmailLinked,
  LinkEmail,
  LinkEmailHint,
  RecoveryKey,
  Disconnect,
  DisconnectMessage,
  Cancel,
  // Sync controls and uploads.
  SyncDescription,
  WaitingUpload,
  SyncNow,
  EnableSync,
  PauseSync,
  KeyMissing,
  KeyMissingHint,
  GetFromDevice,
  ProgressUploads,
  ProgressUploadsHint,
  ProgressQueuedHint,
  WaitingRegistration,
  WaitingRegistrationHint,
};

QString accountSyncText(AccountSyncText id, const QString& localeName);
// The text in the language of the root view above context.
QString accountSyncText(const QWidget* context, AccountSyncText id);
// "1 service", "N services" by the plural rule of the context's language.
QString accountSyncServiceCount(const QWidget* context, qint64 count);

}  // namespace cdl
