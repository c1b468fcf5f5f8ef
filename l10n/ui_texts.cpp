/*
 * Supplies the wording of the settings, update, feedback and scan extension views in three
 * languages. Each UiText id has one row in a constant table, and a lookup by id and locale name
 * returns one cell of it. Callers can enter at three levels: with a locale name, with a widget
 * whose locale name is looked up first, or through uiTextOf, which hands back a function that does
 * the widget lookup each time it is run. All three end in the same textTableCell call, so a
 * wording is changed in the table alone. Adding a text takes two edits, the id in the header's
 * enum and its row here.
 */
#include "l10n/ui_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// The unnamed namespace keeps the short names Row and kRows private to this source file, so
// another file may use the same names for its own table. Cells are matched to fields by position,
// and a comma lost between two strings would join them into one cell and move the next language
// into the wrong column.
struct Row {
  // The rows stand in the same order as the UiText enum, which makes a forgotten one easy to spot.
  // Keep that order when adding to the middle.
  UiText id;
  // Spacing belongs to the cell. FeedbackRequired starts with a space in English but not in
  // Chinese, where the full-width bracket brings its own gap: appended to FeedbackDescription it
  // gives "Description (Required)" and "描述（必填）".
  const char* en;
  // Tables do not share cells, even for ids with the same name. Loading is "加载中…" here and "正在加载…"
  // in the sync space table, so editing one leaves the other as it was.
  const char* hans;
  // Numbered placeholders have to appear in each language of a row, since callers fill the text
  // without knowing which cell they got. A translation may move %1 and %2 around, as arg goes by
  // number and not by position.
  const char* hant;
};

// clang-format off
const Row kRows[] = {
    {UiText::Settings, "Settings", "设置", "設定"},
    {UiText::GroupAccount, "Account", "账户", "帳戶"},
    {UiText::GroupGeneral, "General", "通用", "一般"},
    {UiText::GroupPlayback, "Playback", "播放", "播放"},
    {UiText::GroupMediaLibrary, "Media library", "媒体库", "媒體庫"},
    {UiText::GroupAsk, "Ask", "提问", "提問"},
    {UiText::GroupApplication, "Application", "应用", "應用程式"},
    {UiText::SharingSync, "Sharing & Sync", "共享与同步", "共享與同步"},
    {UiText::Appearance, "Appearance", "外观", "外觀"},
    {UiText::Player, "Player", "播放器", "播放器"},
    {UiText::Subtitles, "Subtitles", "字幕", "字幕"},
    {UiText::WebPlayback, "Web playback", "网页播放", "網頁播放"},
    {UiText::Sources, "Sources", "媒体源", "媒體來源"},
    {UiText::ScrapedMetadata, "Scraped metadata", "刮削元数据", "刮削中繼資料"},
    {UiText::Tmdb, "TMDB", "TMDB", "TMDB"},
    {UiText::ExternalCapabilities, "External capabilities", "外部能力", "外部能力"},
    {UiText::BuiltInCapabilities, "Built-in capabilities", "内置能力", "內建能力"},
    {UiText::AdvancedSettings, "Advanced settings", "高级设置", "進階設定"},
    {UiText::UserFeedback, "User feedback", "用户反馈", "使用者回饋"},
    {UiText::DeveloperMode, "Developer mode", "开发者模式", "開發者模式"},
    {UiText::AboutCinderlux, "About Cinderlux", "关于 Cinderlux", "關於 Cinderlux"},
    {UiText::SpeechRecognition, "Speech recognition", "语音识别", "語音辨識"},
    {UiText::LlmModel, "LLM Model", "LLM 模型", "LLM 模型"},
    {UiText::WhisperModel, "Whisper Model", "Whisper 模型", "Whisper 模型"},
    {UiText::Theme, "Theme", "主题", "主題"},
    {UiText::Language, "Language", "语言", "語言"},
    {UiText::System, "System", "跟随系统", "跟隨系統"},
    {UiText::SaveFailedDescription,
     "Your change was not saved. Check the connection or resolve the conflict in Account sync, then retry.",
     "更改未保存。请检查连接或在账户同步中解决冲突后重试。",
     "變更未儲存。請檢查連線或在帳戶同步中解決衝突後重試。"},
    {UiText::FollowSystemOrientation, "Follow system orientation", "跟随系统方向", "跟隨系統方向"},
    {UiText::DefaultSubtitleLanguage, "Default subtitle language", "默认字幕语言", "預設字幕語言"},
    {UiText::SubtitlesOff, "Subtitles off", "关闭字幕", "關閉字幕"},
    {UiText::SubtitleSize, "Subtitle size", "字幕大小", "字幕大小"},
    {UiText::DebugTools, "Debug tools", "调试工具", "偵錯工具"},
    {UiText::DebugToolsDescription, "Show debugging tools.", "显示调试工具。", "顯示偵錯工具。"},
    {UiText::AboutTagline, "Your media. A quieter place to play.", "你的媒体，安静地播放。",
     "你的媒體，安靜地播放。"},
    {UiText::DeveloperAlreadyShown, "Developer entry is already shown.", "开发者入口已显示。",
     "開發者入口已顯示。"},
    {UiText::DeveloperNowShown, "Developer entry is now shown in Settings.",
     "开发者入口已显示在设置中。", "開發者入口已顯示在設定中。"},
    {UiText::DeveloperTapsLeft, "%1 more taps to show the developer entry",
     "再点按 %1 次即可显示开发者入口", "再點按 %1 次即可顯示開發者入口"},
    {UiText::CheckForUpdates, "Check for updates", "检查更新", "檢查更新"},
    {UiText::Checking, "Checking…", "正在检查…", "正在檢查…"},
    {UiText::UpdateCheckFailed, "Could not check for updates. Please try again.",
     "无法检查更新，请重试。", "無法檢查更新，請再試一次。"},
    {UiText::UpdateLatest, "You’re using the latest available version.", "你使用的已是最新版本。",
     "你使用的已是最新版本。"},
    {UiText::UpdateNotConfigured, "No update address is configured in this build.",
     "此版本未配置更新地址。", "此版本未設定更新位址。"},
    {UiText::UpdateAvailable, "A new version %1 is available", "新版本 %1 已可用", "新版本 %1 已推出"},
    {UiText::ViewUpdate, "View update", "查看更新", "查看更新"},
    {UiText::Later, "Later", "稍后", "稍後"},
    {UiText::IgnoreThisVersion, "Ignore this version", "忽略此版本", "忽略此版本"},
    {UiText::UpdateOpenFailed, "Could not open the update page.", "无法打开更新页面。",
     "無法開啟更新頁面。"},
    {UiText::FeedbackUnavailable, "Feedback is currently unavailable. Please try again later.",
     "反馈功能暂不可用，请稍后再试。", "回饋功能暫時無法使用，請稍後再試。"},
    {UiText::FeedbackDescription, "Description", "描述", "描述"},
    {UiText::FeedbackPlaceholder,
     "What happened? What did you expect? Please avoid passwords or other sensitive information.",
     "发生了什么？你期望怎样？请勿填写密码或其他敏感信息。",
     "發生了什麼？你預期如何？請勿填寫密碼或其他敏感資訊。"},
    {UiText::FeedbackRequired, " (Required)", "（必填）", "（必填）"},
    {UiText::FeedbackMissing, "Please enter a description.", "请输入描述。", "請輸入描述。"},
    {UiText::NameOptional, "Name (optional)", "姓名（可选）", "姓名（選填）"},
    {UiText::EmailOptional, "Email (optional)", "邮箱（可选）", "電子郵件（選填）"},
    {UiText::EmailPlaceholder, "name@example.com", "name@example.com", "name@example.com"},
    {UiText::SendFeedback, "Send feedback", "发送反馈", "傳送回饋"},
    {UiText::Cancel, "Cancel", "取消", "取消"},
    {UiText::FeedbackThanks, "Thank you for your feedback!", "感谢你的反馈！", "感謝你的回饋！"},
    {UiText::FeedbackFailed, "Unable to send feedback. Please try again.", "无法发送反馈，请重试。",
     "無法傳送回饋，請再試一次。"},
    {UiText::ScanExtensionsTitle, "File extensions to scan", "要扫描的文件扩展名", "要掃描的副檔名"},
    {UiText::Video, "Video", "视频", "影片"},
    {UiText::Audio, "Audio", "音频", "音訊"},
    {UiText::SelectedCount, "%1 of %2 selected", "已选 %1 / %2", "已選 %1 / %2"},
    {UiText::Clear, "Clear", "清除", "清除"},
    {UiText::SelectAll, "Select all", "全选", "全選"},
    {UiText::ScanFootnote, "Scan selected extensions only. Hidden files are skipped.",
     "仅扫描所选扩展名，隐藏文件会被跳过。", "僅掃描所選副檔名，隱藏檔案會被略過。"},
    {UiText::NothingSelected, "Nothing selected: every file will be kept.",
     "未选择任何项：将保留所有文件。", "未選擇任何項目：將保留所有檔案。"},
    {UiText::Custom, "Custom", "自定义", "自訂"},
    {UiText::ExtensionPlaceholder, "e.g. iso", "例如 iso", "例如 iso"},
    {UiText::Add, "Add", "添加", "新增"},
    {UiText::RemoveExtension, "Remove %1", "移除 %1", "移除 %1"},
    {UiText::InvalidExtension, "Use letters and digits only, up to 16 characters each.",
     "仅可使用字母和数字，每项最多 16 个字符。", "僅可使用字母和數字，每項最多 16 個字元。"},
    {UiText::RestoreDefaults, "Restore defaults", "恢复默认", "還原預設值"},
    {UiText::Save, "Save", "保存", "儲存"},
    {UiText::PreferencesSaveFailed, "Could not save preferences", "无法保存偏好设置",
     "無法儲存偏好設定"},
    {UiText::HidePassword, "Hide password", "隐藏密码", "隱藏密碼"},
    {UiText::ShowPassword, "Show password", "显示密码", "顯示密碼"},
    {UiText::CopyPassword, "Copy password", "复制密码", "複製密碼"},
    {UiText::PasswordCopied, "Password copied", "密码已复制", "密碼已複製"},
    {UiText::Manage, "Manage", "管理", "管理"},
    {UiText::Delete, "Delete", "删除", "刪除"},
    {UiText::Loading, "Loading…", "加载中…", "載入中…"},
    {UiText::Disabled, "Disabled", "已停用", "已停用"},
    {UiText::Advanced, "Advanced", "高级", "進階"},
    {UiText::ChooseScanScope, "Choose scan scope", "选择扫描范围", "選擇掃描範圍"},
    {UiText::ChooseScanScopeDescription,
     "Scanning indexes media without downloading it. Choose an authorized folder or server library.",
     "扫描只建立媒体索引，不会下载。请选择已授权的文件夹或服务器媒体库。",
     "掃描只建立媒體索引，不會下載。請選擇已授權的資料夾或伺服器媒體庫。"},
    {UiText::ConnectionFailed, "Connection failed.", "连接失败。", "連線失敗。"},
    {UiText::ConnectionFailedDescription, "Connection failed. Check the address and credentials.",
     "连接失败，请检查地址和凭据。", "連線失敗，請檢查位址和憑證。"},
    {UiText::Unavailable, "Unavailable", "不可用", "無法使用"},
    {UiText::Confirm, "Confirm", "确认", "確認"},
    {UiText::Progress, "Progress", "进度", "進度"},
};
// clang-format on

}  // namespace

// Arguments are left to the caller. SelectedCount in English is "%1 of %2 selected", and
// arg(3).arg(12) makes it "3 of 12 selected"; the same calls on the Traditional Chinese cell give
// "已選 3 / 12".
QString uiText(UiText id, const QString& localeName) {
  return textTableCell(kRows, id, localeName);
}

// Fixes the language at the time of the call. A view that must follow a later change of language
// needs to call again or hold the function from uiTextOf.
QString uiText(const QWidget* context, UiText id) {
  // This reaches the overload above and does not recurse: the id comes first with a locale name,
  // but second with a widget.
  return uiText(id, AppLocalizations::of(context).localeName());
}

// Nothing is looked up here; the choice of language waits until the returned function is run with
// a widget.
LocalizedText uiTextOf(UiText id) {
  // The id is captured by value because the function outlives this call, and a reference would
  // point to a parameter that is gone. The widget is an argument instead of a capture, so one
  // LocalizedText can serve several widgets and holds no pointer to any of them.
  return [id](const QWidget* context) { return uiText(context, id); };
}

}  // namespace cdl
