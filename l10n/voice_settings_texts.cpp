/*
 * Provides the labels, hints and result messages of the voice transcription settings in three
 * languages. A caller passes an id with either a locale name or a widget; the widget form finds
 * the locale name and then takes the same path. The table lookup by id and locale name yields the
 * finished text. None of these texts has a placeholder, so the result can be shown as it is.
 */
#include "l10n/voice_settings_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// Adjacent literals without a comma form one cell. The English SettingsFailed is written as two
// pieces, and the space that ends the first keeps "saved in" and "secure" apart.
struct VoiceSettingsTextRow {
  VoiceSettingsText id;
  // Hint promises one second of silence, no microphone and no saved changes. The connection test
  // has to keep to that, or all three cells need new wording.
  const char* en;
  const char* hans;
  const char* hant;
};

using VST = VoiceSettingsText;

// clang-format off
const VoiceSettingsTextRow kVoiceSettingsTextRows[] = {
    {VST::Saved, "Saved.", "已保存。", "已儲存。"},
    {VST::SettingsFailed,
     "Check the transcription address, model and API key in settings. The key must be saved in "
     "secure local storage.",
     "请在设置中检查转写地址、模型和 API Key，密钥须成功保存到本机安全存储。",
     "請在設定中檢查轉寫位址、模型和 API Key，金鑰須成功儲存至本機安全儲存空間。"},
    {VST::TestSucceeded, "Connected. The transcription service accepted the test audio.",
     "连接成功，转写服务已接受测试音频。", "連線成功，轉寫服務已接受測試音訊。"},
    {VST::MissingKey, "Enter an API key", "填写 API Key", "填寫 API Key"},
    {VST::Authentication,
     "Authentication failed. Check that the API key and API base URL belong to the same provider.",
     "认证失败，请检查 API Key 和 API 基址是否属于同一服务商。",
     "認證失敗，請檢查 API Key 和 API 基址是否屬於同一服務商。"},
    {VST::RateLimited, "Provider rate limit reached. Try again later.",
     "已达到供应商限流，请稍后重试。", "已達到供應商速率限制，請稍後重試。"},
    {VST::TestTimeout,
     "The connection test timed out. Check the endpoint and network, then try again.",
     "连接测试超时，请检查服务地址和网络后重试。", "連線測試逾時，請檢查服務位址與網路後重試。"},
    {VST::TestFailed,
     "Transcription failed. Check your network and transcription settings, then try again.",
     "转写失败，请检查网络和独立转写配置后重试。", "轉寫失敗，請檢查網路和獨立轉寫設定後重試。"},
    {VST::Cloud, "Cloud", "云端", "雲端"},
    {VST::LocalImport, "Local import", "本地导入", "本機匯入"},
    {VST::ModeTitle, "Voice transcription", "语音转写", "語音轉寫"},
    {VST::CloudDescription,
     "Audio is sent through Cinderlux to OpenAI for transcription. No API key needed.",
     "录音经 Cinderlux 发送至 OpenAI 转写，无需密钥。", "錄音經 Cinderlux 傳送至 OpenAI 轉寫，無需金鑰。"},
    {VST::InUse, "In use", "生效中", "生效中"},
    {VST::NotInUse, "Not in use", "未生效", "未生效"},
    {VST::UploadDescription,
     "Audio uploads after recording. Stop to edit the text, or Send to transcribe and send.",
     "停止录音后上传：点停止可编辑文字，点发送则直接发送。",
     "停止錄音後上傳：點停止可編輯文字，點傳送則直接傳送。"},
    {VST::EndpointRow, "API domain", "API 域名", "API 網域"},
    {VST::ModelRow, "Model name", "模型名", "模型名稱"},
    {VST::KeyRow, "API key", "API Key", "API Key"},
    {VST::Hint, "Sends one second of silence. Does not use the microphone or save changes.",
     "发送 1 秒静音测试，不使用麦克风或保存修改。", "傳送 1 秒靜音測試，不使用麥克風或儲存修改。"},
    {VST::TestButton, "Test connection", "测试连接", "測試連線"},
    {VST::Save, "Save", "保存", "儲存"},
    {VST::EnableCloud, "Enable cloud configuration", "启用云端配置", "啟用雲端設定"},
    {VST::EnableLocal, "Enable local import", "启用本地导入配置", "啟用本機匯入設定"},
    {VST::Testing, "Testing connection…", "正在测试连接…", "正在測試連線…"},
    {VST::Saving, "Saving…", "正在保存…", "正在儲存…"},
    {VST::Modes, "Transcription mode", "转写方式", "轉寫方式"},
};
// clang-format on

}  // namespace

// Returns one language's cell, for example "Test connection" for TestButton in English and "測試連線"
// in Traditional Chinese.
QString voiceSettingsText(VoiceSettingsText id, const QString& localeName) {
  return textTableCell(kVoiceSettingsTextRows, id, localeName);
}

// Reads the current locale name on each call, so calling again after a change of language gives
// the new wording.
QString voiceSettingsText(const QWidget* context, VoiceSettingsText id) {
  return voiceSettingsText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
