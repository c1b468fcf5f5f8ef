#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the source form, the add-videos page and the Connector source set-up. Each has an
// English, a Simplified and a Traditional Chinese form (source_form_texts.cpp).
enum class SourceFormText {
  // messages of the form's operations
  NoRemoteServices,
  EnterAccessToken,
  PlexSignInFirst,
  ConnectionFailed,
  BrowserFailed,
  NoPlexServers,
  PlexSignInFailed,
  CloudSignInFailed,
  FolderPickFailed,
  // the form
  AddTitle,
  EditTitle,
  ManagedNote,
  Type,
  NameOptional,
  LeaveBlankKeep,
  ManagedCredentialNote,
  AccessToken,
  Username,
  Password,
  WorkgroupOptional,
  WebdavPreset,
  CustomWebdav,
  Jianguoyun,
  Cloud123,
  Address,
  AccessKeyId,
  SecretAccessKey,
  RegionOptional,
  Port,
  Https,
  PathOptional,
  AddressHintServer,
  PathHintSmb,
  PathHintS3,
  PathHintFiles,
  PathHintServer,
  UsernameHelpSmb,
  UsernameHelpAnonymous,
  UsernameHelpS3,
  HomeRemoteAccess,
  ServiceProxy,
  NotInConfiguration,
  ConnectionMode,
  ModeAutomatic,
  ModeLocalOnly,
  ModeRemoteOnly,
  PairedLanAddress,
  LanCertificate,
  LanCertificateHelp,
  ChooseFolder,
  ChosenFolderHint,  // the Name hint's stand-in for a local folder not chosen yet
  CloudNote,         // OneDrive
  CloudNoteDropbox,
  CloudNoteBaidu,
  SignInWithBrowser,
  CloudRootNote,
  SelectedRootFolder,
  SelectAllFiles,
  BackToParent,
  DisconnectNote,  // OneDrive
  DisconnectNoteDropbox,
  DisconnectNoteBaidu,
  DisconnectAccount,
  DisconnectQuestion,
  DisconnectText,  // %1: the file-source count (sourcePageFileSourceCount)
  Cancel,
  Disconnect,
  PlexNote,
  SignInPlex,
  SignInPlexAgain,
  WaitingForPlex,
  ReopenSignIn,
  Server,
  ConnectManually,
  ServerAddress,
  ServerAddressHelp,
  Searching,
  SearchLocalNetwork,
  NoMediaServers,
  DlnaNote,
  DeviceDescriptionUrl,
  Advanced,
  SignInAndConnect,
  AddAndShowOnHome,
  Add,
  Save,
  Saving,
  NotEncrypted,
  // the add-videos page
  AddVideos,
  FromConnector,
  SavedConnections,
  AddMediaSource,
  CouldNotLoadSources,
  NotAddedToHome,
  RootFolder,
};

QString sourceFormText(SourceFormText id, const QString& localeName);
// The text in the language of the root view above context.
QString sourceFormText(const QWidget* context, SourceFormText id);
// The text in the process-wide language, for messages raised outside a view.
QString sourceFormText(SourceFormText id);

}  // namespace cdl
