#pragma once

#include <QString>

namespace cdl {

// Every user text of the source model.
enum class SourceText {
  LocalFolderLabel,
  JianguoyunLabel,
  Cloud123Label,
  JianguoyunHelp,
  Cloud123Help,
  UnknownFields,
  MalformedRecord,
  InvalidAddress,
  RemoteKindUnsupported,
  RemoteProtocolMismatch,
  IncompatibleVersion,
  EnterAddress,
  TimeoutConcurrencyRange,
  ScopeCount,
  ScopeRelative,
  BrowseModeUnsupported,
  SearchIndexingUnsupported,
  LibraryFolderPolicies,
  ChooseLocalFolder,
  RelativeSegments,
  SmbPort,
  EnterUserIdPrefix,
  EnterUserIdSuffix,
  EnterSftpUsername,
};

// The text in the given language ("en", "zh-Hans", "zh-Hant"); empty means the current one.
QString sourceText(SourceText id, const QString& language = {});

}  // namespace cdl
