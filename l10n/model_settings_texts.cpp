/*
 * Provides the wording of the assistant's model settings form: the choice between cloud and local
 * import, the service fields, and the progress and result messages. The locale overload finds the
 * id in a constant table and returns the text for the given locale name. The widget overload
 * resolves the name from its context and then uses the same path, so both give the same text for
 * the same locale.
 */
#include "l10n/model_settings_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// Members are filled by position from each table row. Keep English, Simplified and Traditional in
// this order, because a mix-up compiles without complaint.
struct ModelSettingsTextRow {
  // Adding an id to the enum doesn't make the compiler ask for a row here, so add both together.
  ModelSettingsText id;
  const char* en;
  // CloudUnreachable tells the user to choose Local import and repeats the label held in the
  // LocalImport row; UseLocalImport contains it too. Rename the label in all three rows, and in
  // each language, or the message will point to a choice the user can't find.
  const char* hans;
  // The quotation marks around that label differ by language: Traditional Chinese uses corner
  // brackets, Simplified Chinese curved quotes and English none.
  const char* hant;
};

using MsText = ModelSettingsText;

// clang-format off
const ModelSettingsTextRow kModelSettingsTextRows[] = {
    {MsText::ModeTabs, "Model source", "模型来源", "模型來源"},
    {MsText::Cloud, "Cloud", "云端", "雲端"},
    {MsText::LocalImport, "Local import", "本地导入", "本機匯入"},
    {MsText::CloudDescription, "Your messages are sent to the platform AI service. Daily usage limits apply.",
     "对话内容将发送至平台 AI 服务，每日使用额度有限。", "對話內容將傳送至平台 AI 服務，每日使用額度有限。"},
    {MsText::LocalDescription, "Use your own API service. Existing settings are kept.",
     "填写自己的 API 服务，原配置会保留。", "填寫自己的 API 服務，原設定會保留。"},
    {MsText::InUse, "In use", "生效中", "生效中"},
    {MsText::NotInUse, "Not in use", "未生效", "未生效"},
    {MsText::FieldsTitle, "Bring your own service", "自带服务", "自備服務"},
    {MsText::FieldsDescription, "OpenAI-compatible API. Keys are stored on this device.",
     "支持 OpenAI 兼容接口，密钥仅存本机。", "支援 OpenAI 相容介面，金鑰僅存本機。"},
    {MsText::Endpoint, "API domain", "API 域名", "API 網域"},
    {MsText::ModelName, "Model name", "模型名", "模型名稱"},
    {MsText::ApiKey, "API key", "API Key", "API Key"},
    {MsText::KeyStored, "Key saved; leave blank to keep it", "已保存凭据，留空保留", "已儲存憑據，留空保留"},
    {MsText::TestConnection, "Test connection", "测试连接", "測試連線"},
    {MsText::Save, "Save", "保存", "儲存"},
    {MsText::EnableCloud, "Enable cloud configuration", "启用云端配置", "啟用雲端設定"},
    {MsText::EnableLocal, "Enable local import", "启用本地导入配置", "啟用本機匯入設定"},
    {MsText::Testing, "Testing connection…", "正在测试连接…", "正在測試連線…"},
    {MsText::Saving, "Saving…", "正在保存…", "正在儲存…"},
    {MsText::Saved, "Saved.", "已保存。", "已儲存。"},
    {MsText::ConnectionOk, "Connected. The model can chat and use tools.",
     "连接成功，可以聊天和使用工具。", "連線成功，可以聊天和使用工具。"},
    {MsText::ConnectionOkNoTools,
     "Connected. The tool-call test did not pass; tasks will still attempt registered tools.",
     "连接成功，工具调用测试未通过；实际任务仍会尝试调用已注册的工具。",
     "連線成功，工具呼叫測試未通過；實際任務仍會嘗試呼叫已註冊的工具。"},
    {MsText::InvalidSettings, "Enter a valid HTTPS API domain and model name.",
     "请填写有效的 HTTPS API 域名和模型名。", "請填寫有效的 HTTPS API 網域和模型名稱。"},
    {MsText::KeyRequired, "Enter an API key", "填写 API Key", "填寫 API Key"},
    {MsText::CloudUnreachable,
     "The cloud service cannot be reached from this build. Use Local import to connect your own API service.",
     "此版本无法连接云端服务。请使用“本地导入”连接你自己的 API 服务。",
     "此版本無法連線雲端服務。請使用「本機匯入」連線你自己的 API 服務。"},
    {MsText::UseLocalImport, "Use Local import", "使用本地导入", "使用本機匯入"},
    {MsText::Timeout, "The request timed out. Completed actions are retained.",
     "请求超时，已完成操作会保留。", "請求逾時，已完成操作會保留。"},
    {MsText::SaveFailed, "Unable to save. Check the configuration and credential store access.",
     "保存失败，请检查配置及系统凭据存储权限。", "儲存失敗，請檢查設定及系統憑據儲存權限。"},
};
// clang-format on

}  // namespace

QString modelSettingsText(ModelSettingsText id, const QString& localeName) {
  return textTableCell(kModelSettingsTextRows, id, localeName);
}

// Passing the id first selects the other overload, so this call ends in the table lookup and does
// not recurse.
QString modelSettingsText(const QWidget* context, ModelSettingsText id) {
  return modelSettingsText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
