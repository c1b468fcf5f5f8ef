/*
 * Supplies the wording of the assistant's chat page and composer, and turns voice failure codes
 * into messages. Texts sit in one constant table keyed by id; a widget is used only to find the
 * locale name, after which the lookup is the same as for callers that pass the name themselves. A
 * failure code is first mapped to a text id and then takes that same path, so translation happens
 * in one place. The cells contain no markers and can be shown as returned.
 */
#include "l10n/ai_chat_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// Pairs an id with its three wordings. Rows do not follow the order of the enum: VoiceWaveform
// comes right after VoiceUnsupported here but is the last enumerator. A row therefore has to be
// found by its id, and the enum value must not be used as an index into the table.
struct AiChatTextRow {
  AiChatText id;
  // Two ids may share this text and still need separate rows. NewConversationButton and
  // UntitledConversation are both "New conversation" in English, but 新建对话 and 新对话 in Simplified
  // Chinese. Long cells are split into adjacent literals that the compiler joins, so the blank at
  // the end of the first piece is part of the sentence.
  const char* en;
  const char* hans;
  const char* hant;
};

using ACT = AiChatText;

// clang-format off
const AiChatTextRow kAiChatTextRows[] = {
    {ACT::Ask, "Ask", "问问", "問問"},
    {ACT::NewConversationButton, "New conversation", "新建对话", "新增對話"},
    {ACT::More, "More", "更多", "更多"},
    {ACT::Conversations, "Conversations", "会话历史", "對話紀錄"},
    {ACT::ModelSettings, "Model settings", "模型设置", "模型設定"},
    {ACT::UntitledConversation, "New conversation", "新对话", "新對話"},
    {ACT::BackToLatest, "Back to latest", "回到最新", "回到最新"},
    {ACT::ChatList, "Chat", "对话", "對話"},
    {ACT::Retry, "Retry", "重试", "重試"},
    {ACT::Close, "Close", "关闭", "關閉"},
    {ACT::EmptyHeadline, "What would you like to watch tonight?", "今晚想看什么？", "今晚想看什麼？"},
    {ACT::SuggestMovie, "Recommend a movie for tonight", "推荐一部今晚看的电影", "推薦一部今晚看的電影"},
    {ACT::SuggestContinue, "Continue what I was watching", "继续看上次没看完的", "繼續看上次沒看完的"},
    {ACT::SuggestSciFi, "What sci-fi is in my library?", "我的片库里有哪些科幻片？", "我的片庫裡有哪些科幻片？"},
    {ACT::Placeholder, "What would you like to watch?", "想看些什么？", "想看些什麼？"},
    {ACT::StartVoice, "Start voice input", "开始语音输入", "開始語音輸入"},
    {ACT::Send, "Send", "发送", "傳送"},
    {ACT::StopGenerating, "Stop generating", "停止生成", "停止生成"},
    {ACT::Cancel, "Cancel", "取消", "取消"},
    {ACT::StopAndTranscribe, "Stop and transcribe", "停止并转写", "停止並轉寫"},
    {ACT::TranscribeAndSend, "Transcribe and send", "转写并发送", "轉寫並傳送"},
    {ACT::PreparingMicrophone, "Preparing microphone…", "正在准备麦克风…", "正在準備麥克風…"},
    {ACT::Transcribing, "Transcribing…", "正在转写…", "正在轉寫…"},
    {ACT::NotConfigured, "Set the API domain, model name and key in model settings first.",
     "请先在模型设置中填写 API 域名、模型名和 Key。", "請先在模型設定中填寫 API 網域、模型名稱和 Key。"},
    {ACT::SendFailed, "Unable to send. Check the input length and try again.",
     "无法发送，请检查输入长度后重试。", "無法傳送，請檢查輸入長度後重試。"},
    {ACT::Replying, "Replying. You can draft your next message.",
     "正在回复，你可以先编辑下一条消息。", "正在回覆，你可以先編輯下一則訊息。"},
    {ACT::VoiceUnsupported, "Voice recording is not supported on this platform or device.",
     "当前平台或设备不支持语音录入。", "目前平台或裝置不支援語音輸入。"},
    {ACT::VoiceWaveform, "Waveform", "波形", "波形"},
    {ACT::VoiceNoInput,
     "No microphone or audio service was found. Connect a microphone or start the audio service "
     "and try again.",
     "未找到麦克风或音频服务，请连接麦克风或启动音频服务后重试。",
     "找不到麥克風或音訊服務，請連接麥克風或啟動音訊服務後再試。"},
    {ACT::VoicePermission,
     "Microphone permission denied. Allow microphone access in system settings and try again.",
     "麦克风权限被拒绝，请在系统设置中允许访问麦克风后重试。",
     "麥克風權限遭拒，請在系統設定中允許存取麥克風後重試。"},
    {ACT::VoiceAuthentication,
     "Authentication failed. Check that the API key and API base URL belong to the same provider.",
     "认证失败，请检查 API Key 和 API 基址是否属于同一服务商。",
     "認證失敗，請檢查 API Key 和 API 基址是否屬於同一服務商。"},
    {ACT::VoiceRateLimited, "Provider rate limit reached. Try again later.",
     "已达到供应商限流，请稍后重试。", "已達到供應商速率限制，請稍後重試。"},
    {ACT::VoiceTimeout, "The request timed out. Completed actions are retained.",
     "请求超时，已完成操作会保留。", "請求逾時，已完成操作會保留。"},
    {ACT::VoiceSettings,
     "Check the transcription address, model and API key in settings. The key must be saved in "
     "secure local storage.",
     "请在设置中检查转写地址、模型和 API Key，密钥须成功保存到本机安全存储。",
     "請在設定中檢查轉寫位址、模型和 API Key，金鑰須成功儲存至本機安全儲存空間。"},
    {ACT::VoiceEmpty, "No speech was recognized. Please try again.", "未识别到语音，请重试。",
     "未辨識到語音，請重試。"},
    {ACT::VoiceTooLarge, "The recording is too large. Please record a shorter message.",
     "录音过大，请缩短录音后重试。", "錄音過大，請縮短錄音後重試。"},
    {ACT::VoiceRecording, "Could not record audio. Check your microphone and try again.",
     "录音失败，请检查麦克风后重试。", "錄音失敗，請檢查麥克風後重試。"},
    {ACT::VoiceTranscription,
     "Transcription failed. Check your network and transcription settings, then try again.",
     "转写失败，请检查网络和独立转写配置后重试。", "轉寫失敗，請檢查網路和獨立轉寫設定後重試。"},
};
// clang-format on

}  // namespace

QString aiChatText(AiChatText id, const QString& localeName) {
  // Passes the whole table on with the id, so a text added as an enumerator and a row needs no
  // change here.
  return textTableCell(kAiChatTextRows, id, localeName);
}

// The locale name is read anew on each call, so asking again after a language change gives the new
// wording.
QString aiChatText(const QWidget* context, AiChatText id) {
  return aiChatText(id, AppLocalizations::of(context).localeName());
}

// Codes are compared exactly, including case: "rateLimited" finds its own message, while
// "ratelimited" or an empty code ends at the transcription message. The result is a general
// explanation in the user's language and does not contain the code, so a caller that needs the
// code for a log must keep it.
QString aiVoiceFailureText(const QWidget* context, const QString& code) {
  // Built on the first call and only read afterwards; C++ makes that first initialisation safe
  // against concurrent callers. It stores ids instead of finished texts, so it stays valid when
  // the language changes. A new failure needs an enumerator, a table row and an entry here;
  // without the entry, its code silently gets the default message.
  static const QHash<QString, AiChatText> codes{
      {QStringLiteral("unsupported"), ACT::VoiceUnsupported},
      {QStringLiteral("noInput"), ACT::VoiceNoInput},
      {QStringLiteral("permission"), ACT::VoicePermission},
      {QStringLiteral("authentication"), ACT::VoiceAuthentication},
      {QStringLiteral("rateLimited"), ACT::VoiceRateLimited},
      {QStringLiteral("timeout"), ACT::VoiceTimeout},
      {QStringLiteral("settings"), ACT::VoiceSettings},
      {QStringLiteral("empty"), ACT::VoiceEmpty},
      {QStringLiteral("tooLarge"), ACT::VoiceTooLarge},
      {QStringLiteral("recording"), ACT::VoiceRecording},
  };
  // VoiceTranscription has no key of its own in the map and is reached only through this default.
  return aiChatText(context, codes.value(code, ACT::VoiceTranscription));
}

}  // namespace cdl
