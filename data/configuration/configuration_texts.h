#pragma once

#include <QString>

namespace cdl {

// Every user text of the configuration storage and credentials.
enum class ConfigurationText {
  DatabaseTooNew,
  RowIsolated,
  IncompatibleRowVersion,
  SaveConflict,
  RemoveConflict,
  SettingsConflict,
  CredentialsNotRequired,
  CredentialsMissing,
  CredentialsConfigured,
  CredentialsExpiring,
  CredentialsExpired,
  CredentialsRejected,
  CredentialsVerified,
};

// The text in the given language ("en", "zh-Hans", "zh-Hant"); empty means the current one.
QString configurationText(ConfigurationText id, const QString& language = {});

}  // namespace cdl
