#pragma once

#include <QString>

namespace cdl {

enum class ManagerText {
  NotFound,
  AccountVerification,
  Disabled,
  PluginDisabled,
  TokenExpired,
  CredentialsUnavailable,
  SettingsChanged,
  QueueFull,
  RequestTimedOut,
  ConnectionTimedOut,
  CannotReach,
  InvalidPaging,
  NoAttachments,
  NoMetadata,
  KindChanged,
  EnterToken,
  SecretDropped,
  AuthorizationExpired,
  ServiceTypeChanged,
  RemoteUnavailableInSpace,
  NoRouteYet,
  KindUnsupported,
  DraftConflict,
  TestTimedOut,
  TestFailed,
  InvalidSearch,
  NoSearch,
  NoWriting,
  NotWritable,
  WriteTimedOut,
  BadScanExtensions,
  BadArtworkLimit,
  SignInRefused,
  StatusDisabled,
  StatusReady,
  StatusFailed,
  StatusInitialized,
  StatusSaved,
  ConfigurationUnavailable,
  LibraryUnavailable,
};

// The source manager's user texts in English, Simplified ("zh-Hans") or Traditional ("zh-Hant")
// Chinese; empty means the process's current text language.
QString managerText(ManagerText id, const QString& language = {});

}  // namespace cdl
