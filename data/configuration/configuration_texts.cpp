#include "data/configuration/configuration_texts.h"

#include "data/configuration/configuration_database.h"

namespace cdl {

QString configurationText(ConfigurationText id, const QString& language) {
  Q_UNUSED(language);  // English only until the localisation tables land
  switch (id) {
    case ConfigurationText::DatabaseTooNew:
      return configurationNewerVersionMessage(language.isEmpty() ? QStringLiteral("en") : language);
    case ConfigurationText::RowIsolated:
      return QStringLiteral(
          "The instance configuration is incompatible or damaged; it was isolated and the original data kept.");
    case ConfigurationText::IncompatibleRowVersion:
      return QStringLiteral("An instance configuration with an incompatible version cannot be overwritten.");
    case ConfigurationText::SaveConflict:
      return QStringLiteral("The configuration was changed in another window. Reload before editing.");
    case ConfigurationText::RemoveConflict:
      return QStringLiteral("The configuration was updated. Reload before deleting.");
    case ConfigurationText::SettingsConflict:
      return QStringLiteral("Settings were changed in another window. Please reload.");
    case ConfigurationText::CredentialsNotRequired: return QStringLiteral("No account credentials needed");
    case ConfigurationText::CredentialsMissing: return QStringLiteral("Credentials missing");
    case ConfigurationText::CredentialsConfigured:
      return QStringLiteral("Credentials saved · Not yet verified");
    case ConfigurationText::CredentialsExpiring: return QStringLiteral("Token expires within 7 days");
    case ConfigurationText::CredentialsExpired: return QStringLiteral("Token expired");
    case ConfigurationText::CredentialsRejected:
      return QStringLiteral("Authentication failed · Update credentials");
    case ConfigurationText::CredentialsVerified: return QStringLiteral("Connection verified");
  }
  return {};
}

}  // namespace cdl
