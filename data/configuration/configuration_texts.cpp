#include "data/configuration/configuration_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

// Texts without a translation yet leave their Chinese cells empty and show the English.
constexpr auto kConfigurationTexts = makeTextTable<ConfigurationText>({
    {ConfigurationText::DatabaseTooNew,
     "The local configuration database is from a newer version. Please update the App.",
     "本地配置数据库来自更新的版本。请更新应用。", "本機設定資料庫來自較新的版本。請更新 App。"},
    {ConfigurationText::RowIsolated,
     "The instance configuration is incompatible or damaged; it was isolated and the original "
     "data kept."},
    {ConfigurationText::IncompatibleRowVersion,
     "An instance configuration with an incompatible version cannot be overwritten."},
    {ConfigurationText::SaveConflict,
     "The configuration was changed in another window. Reload before editing."},
    {ConfigurationText::RemoveConflict, "The configuration was updated. Reload before deleting."},
    {ConfigurationText::SettingsConflict,
     "Settings were changed in another window. Please reload."},
    {ConfigurationText::CredentialsNotRequired, "No account credentials needed"},
    {ConfigurationText::CredentialsMissing, "Credentials missing"},
    {ConfigurationText::CredentialsConfigured, "Credentials saved · Not yet verified"},
    {ConfigurationText::CredentialsExpiring, "Token expires within 7 days"},
    {ConfigurationText::CredentialsExpired, "Token expired"},
    {ConfigurationText::CredentialsRejected, "Authentication failed · Update credentials"},
    {ConfigurationText::CredentialsVerified, "Connection verified"},
});
static_assert(kConfigurationTexts.covers(ConfigurationText::CredentialsVerified));

}  // namespace

QString configurationText(ConfigurationText id, const QString& language) {
  return kConfigurationTexts.text(id, textLanguageFromCode(language));
}

}  // namespace cdl
