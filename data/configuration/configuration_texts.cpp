/*
 * Holds the user texts for configuration storage and credential states in three languages and
 * picks one by id and language code. The table is a compile-time constant, so a lookup needs no
 * set-up and no order of calls.
 */
#include "data/configuration/configuration_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

// Each row gives the id, then English, Simplified Chinese and Traditional Chinese. The columns
// have no labels, so swapped texts would still compile.
constexpr auto kConfigurationTexts = makeTextTable<ConfigurationText>({
    {ConfigurationText::DatabaseTooNew,
     "The local configuration database is from a newer version. Please update the App.",
     "本地配置数据库来自更新的版本。请更新应用。", "本機設定資料庫來自較新的版本。請更新 App。"},
    {ConfigurationText::RowIsolated,
     "The instance configuration is incompatible or damaged; it was isolated and the original "
     "data kept.",
     "实例配置不兼容或已损坏，已将其隔离并保留原始数据。",
     "實例設定不相容或已損毀，已將其隔離並保留原始資料。"},
    {ConfigurationText::IncompatibleRowVersion,
     "An instance configuration with an incompatible version cannot be overwritten.",
     "版本不兼容的实例配置无法覆盖。", "版本不相容的實例設定無法覆寫。"},
    {ConfigurationText::SaveConflict,
     "The configuration was changed in another window. Reload before editing.",
     "配置已在其他窗口中更改，请重新加载后再编辑。",
     "設定已在其他視窗中變更，請重新載入後再編輯。"},
    {ConfigurationText::RemoveConflict, "The configuration was updated. Reload before deleting.",
     "配置已更新，请重新加载后再删除。", "設定已更新，請重新載入後再刪除。"},
    {ConfigurationText::SettingsConflict, "Settings were changed in another window. Please reload.",
     "设置已在其他窗口中更改，请重新加载。", "設定已在其他視窗中變更，請重新載入。"},
    {ConfigurationText::CredentialsNotRequired, "No account credentials needed", "无需账号凭据",
     "無需帳號憑證"},
    {ConfigurationText::CredentialsMissing, "Credentials missing", "缺少凭据", "缺少憑證"},
    {ConfigurationText::CredentialsConfigured, "Credentials saved · Not yet verified",
     "凭据已保存 · 尚未验证", "憑證已儲存 · 尚未驗證"},
    {ConfigurationText::CredentialsExpiring, "Token expires within 7 days", "令牌将在 7 天内过期",
     "權杖將在 7 天內過期"},
    {ConfigurationText::CredentialsExpired, "Token expired", "令牌已过期", "權杖已過期"},
    {ConfigurationText::CredentialsRejected, "Authentication failed · Update credentials",
     "认证失败 · 请更新凭据", "驗證失敗 · 請更新憑證"},
    {ConfigurationText::CredentialsVerified, "Connection verified", "连接已验证", "連線已驗證"},
});
// Names the last enumerator. An id added after it needs a row above, and this check has to move on
// to it.
static_assert(kConfigurationTexts.covers(ConfigurationText::CredentialsVerified));

}  // namespace

// The language code is resolved on each call, so a text fetched earlier and kept does not follow a
// later change of language.
QString configurationText(ConfigurationText id, const QString& language) {
  return kConfigurationTexts.text(id, textLanguageFromCode(language));
}

}  // namespace cdl
