/*
 * Supplies the wording of the plugin pages and external service screens, looked up by text id and
 * locale name in a constant table. The widget form takes the locale name from AppLocalizations and
 * passes it to the lookup by name. Many texts are templates: the lookup returns markers such as
 * "{count}" unfilled, and the caller replaces them afterwards. A separate query tells callers
 * whether the language is Chinese, for punctuation that they put together themselves. Nothing is
 * cached here, so texts and that query follow the locale found at the time of the call.
 */
#include "l10n/plugin_screen_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// A row ties one id to its three wordings, by position. A cell left off the end of a row still
// compiles and leaves that pointer null, so give all three texts even where they are equal, as for
// GroupModel, whose two Chinese cells are the same. When adding an enum value, add its row too, as
// the compiler does not link the two.
struct PluginScreenTextRow {
  PluginScreenText id;
  // Markers are named rather than numbered, so a translation may place them wherever its grammar
  // needs. The names must be spelt the same in the three cells of a row, because the caller
  // replaces them without knowing which language it got. With usable 3 and count 5, AiCanCall
  // begins "AI can call 3 of 5 tools directly" in English and "AI 可直接调用 3 / 5 个工具" in Simplified
  // Chinese.
  const char* en;
  // Chinese has no separate singular, so InstanceOne and ToolOne carry "{count}" here although
  // their English cells have a fixed "1". Callers must therefore fill the marker for a single item
  // too: with 1, the English "1 instance" stays as it is, while "{count} 个实例" becomes "1 个实例".
  // Skipping that step for one item would look right in English and show the raw marker in
  // Chinese.
  const char* hans;
  // Some texts quote a label from another row and have to change together with it. TapRedetect
  // names the Redetect button, "重新偵測" in this column, and the other two languages do the same with
  // their own label.
  const char* hant;
};

using PST = PluginScreenText;

// clang-format off
const PluginScreenTextRow kPluginScreenTextRows[] = {
    {PST::GroupModel, "LLM Model", "LLM 模型", "LLM 模型"},
    {PST::GroupWhisper, "Whisper Model", "Whisper 模型", "Whisper 模型"},
    {PST::GroupExternal, "External capabilities", "外部能力", "外部能力"},
    {PST::GroupBuiltIn, "Built-in capabilities", "内部能力", "內部能力"},
    {PST::TemporarilyUnavailable, "Temporarily unavailable", "暂不可用", "暫時無法使用"},
    {PST::Configured, "Configured", "已配置", "已設定"},
    {PST::NotConfigured, "Not configured", "未配置", "未設定"},
    {PST::Available, "Available", "可用", "可用"},
    {PST::Unavailable, "Unavailable", "不可用", "無法使用"},
    {PST::ShipsWithApp,
     "{count} capabilities ship with the App, all open by default — nothing to enable one by one",
     "随 App 提供 {count} 项，默认全部开放，无需逐项启用",
     "隨 App 提供 {count} 項，預設全部開放，無需逐項啟用"},
    {PST::NoneYet, "No {label} yet", "暂无{label}", "暫無{label}"},
    {PST::InstanceOne, "1 instance", "{count} 个实例", "{count} 個實例"},
    {PST::InstanceMany, "{count} instances", "{count} 个实例", "{count} 個實例"},
    {PST::ExternalHint, "Enter an address and token to detect and set up a service automatically",
     "填写地址和令牌，自动识别并配置服务", "填寫位址和權杖，自動識別並設定服務"},
    {PST::ToolOne, "1 tool", "{count} 个工具", "{count} 個工具"},
    {PST::ToolMany, "{count} tools", "{count} 个工具", "{count} 個工具"},
    {PST::SelectItem, "Select an item to see details", "选择一项查看详情", "選擇一項檢視詳細資訊"},
    {PST::SetUpExternal, "Set up external capability", "配置外部能力", "設定外部能力"},
    {PST::NoAssistant, "This build does not include the AI assistant", "此构建未接入 AI 助手",
     "此版本未接入 AI 助理"},
    {PST::Overview, "Overview", "简介", "簡介"},
    {PST::WhyUnavailable, "Why it's unavailable", "不可用原因", "無法使用的原因"},
    {PST::PluginSwitch, "Plugin switch", "插件开关", "外掛開關"},
    {PST::RunsWhere, "Runs where", "执行位置", "執行位置"},
    {PST::RunsDevice, "Runs on this device", "在本机运行", "在本機執行"},
    {PST::RunsNetwork, "The App connects from this device to the storage you configured",
     "App 在本机连接你配置的存储服务", "App 在本機連線你設定的儲存服務"},
    {PST::RunsSelfHosted,
     "The App runs the adapter on this device; the work happens on the server you configured",
     "App 在本机运行适配器，实际工作在你配置的服务器上进行",
     "App 在本機執行轉接器，實際工作在你設定的伺服器上進行"},
    {PST::RunsCloudApi, "The App calls a cloud API from this device", "App 在本机调用云端 API",
     "App 在本機呼叫雲端 API"},
    {PST::Dependencies, "Dependencies", "依赖", "相依項目"},
    {PST::Capabilities, "Capabilities", "能力", "能力"},
    {PST::CapabilitiesDescription, "Only methods this plugin actually implements are listed.",
     "只列出此插件真实实现的方法；未实现的能力不会显示。",
     "只列出此外掛實際實作的方法；未實作的能力不會顯示。"},
    {PST::InstancesCount, "Instances ({count})", "实例（{count} 个）", "實例（{count} 個）"},
    {PST::InUse, "In use: {playing} playing · {running} requests", "使用中：播放 {playing} · 请求 {running}",
     "使用中：播放 {playing} · 請求 {running}"},
    {PST::NoInstances, "No instances", "暂无实例", "暫無實例"},
    {PST::OpenSettings, "Open settings", "打开设置", "開啟設定"},
    {PST::WriteNewFiles, "Write new files", "写入新文件", "寫入新檔案"},
    {PST::WriteNewFilesValue,
     "Save App clips and external downloads as new files in a source folder; never overwrites existing files and requires confirmation",
     "把 App 片段及外部下载保存到源内目录；不覆盖已有文件，每次需确认",
     "把 App 片段及外部下載儲存到來源內的資料夾；不覆寫現有檔案，每次需確認"},
    {PST::StatusDiagnostics, "Status and diagnostics", "运行状态与诊断", "執行狀態與診斷"},
    {PST::SavedRevision, "Saved revision {saved} · In effect {applied}",
     "已保存修订 {saved} · 实际生效 {applied}", "已儲存修訂 {saved} · 實際生效 {applied}"},
    {PST::NotYet, "not yet", "尚未生效", "尚未生效"},
    {PST::PendingRevision, "New settings pending; the old revision still serves calls in progress",
     "新配置待生效，旧修订仍在服务进行中的调用", "新設定待生效，舊修訂仍在服務進行中的呼叫"},
    {PST::ActiveCounts, "Active playback {playing} · Running requests {running}",
     "活动播放 {playing} · 进行中请求 {running}", "活動播放 {playing} · 進行中請求 {running}"},
    {PST::LastError, "Last error: {code}", "最近错误：{code}", "最近錯誤：{code}"},
    {PST::RefreshStatus, "Refresh status", "刷新状态", "重新整理狀態"},
    {PST::CopyDiagnostics, "Copy redacted diagnostics", "复制脱敏诊断信息", "複製去識別化診斷資訊"},
    {PST::CopyDiagnosticsNote, "No addresses, accounts, paths or keys", "不含地址、账号、路径或密钥",
     "不含位址、帳號、路徑或金鑰"},
    {PST::DiagnosticsCopied, "Diagnostics copied", "已复制诊断信息", "已複製診斷資訊"},
    {PST::SomethingWrong, "Something went wrong. Please try again.", "操作失败，请重试。",
     "操作失敗，請重試。"},
    {PST::ConfigDescription,
     "Enter the service address and access token. The App connects over MCP to find out what the service is and which tools it offers.",
     "填写服务地址和访问令牌，App 会通过 MCP 连接，读取它是什么服务、提供哪些工具。",
     "填寫服務位址和存取權杖，App 會透過 MCP 連線，讀取它是什麼服務、提供哪些工具。"},
    {PST::ServiceAddress, "Service address", "服务地址", "服務位址"},
    {PST::AccessToken, "Access token", "访问令牌", "存取權杖"},
    {PST::NameOptional, "Name (optional)", "名称（可选）", "名稱（選填）"},
    {PST::Detected, "Detected", "识别结果", "識別結果"},
    {PST::VersionOf, "Version {version}", "版本 {version}", "版本 {version}"},
    {PST::Tools, "Tools", "工具", "工具"},
    {PST::ConnectDetect, "Connect and detect", "连接并识别", "連線並識別"},
    {PST::Save, "Save", "保存", "儲存"},
    {PST::Connecting, "Connecting and detecting…", "正在连接并识别…", "正在連線並識別…"},
    {PST::Saving, "Saving…", "正在保存…", "正在儲存…"},
    {PST::Added, "Added “{name}”", "已添加「{name}」", "已新增「{name}」"},
    {PST::ServiceRemoved, "This external capability was removed", "这个外部能力已移除",
     "這個外部能力已移除"},
    {PST::Address, "Address", "地址", "位址"},
    {PST::AiCalls, "AI calls", "AI 调用", "AI 呼叫"},
    {PST::ToolsCount, "Tools ({count})", "工具（{count} 个）", "工具（{count} 個）"},
    {PST::NoTools, "No tools", "没有工具", "沒有工具"},
    {PST::NeedsRedetection, "Needs re-detection", "需要重新检测", "需要重新偵測"},
    {PST::NotForAi, "Not available to AI: {reason}", "AI 暂不可用：{reason}", "AI 暫時無法使用：{reason}"},
    {PST::AsksConfirmation, "Asks for your confirmation first", "调用前需要你确认", "呼叫前需要你確認"},
    {PST::ServiceUnavailable, "The service is unavailable, so AI can't call it right now",
     "服务当前不可用，AI 暂时无法调用", "服務目前無法使用，AI 暫時無法呼叫"},
    {PST::TapRedetect, "Tap “Re-detect” to fetch the tool definitions", "请点“重新检测”以获取工具定义",
     "請點「重新偵測」以取得工具定義"},
    {PST::AiCanCall,
     "AI can call {usable} of {count} tools directly; actions that change state ask for your confirmation first",
     "AI 可直接调用 {usable} / {count} 个工具；会改变状态的操作会先请你确认",
     "AI 可直接呼叫 {usable} / {count} 個工具；會改變狀態的操作會先請你確認"},
    {PST::Redetect, "Re-detect", "重新检测", "重新偵測"},
    {PST::Remove, "Remove", "移除", "移除"},
    {PST::ConnectionOk, "Connection OK", "连接正常", "連線正常"},
    {PST::RemoveTitle, "Remove “{name}”?", "移除「{name}」？", "移除「{name}」？"},
    {PST::RemoveDescription,
     "Only the address and token are removed from the App. Data on the server is not affected.",
     "只移除 App 中的地址和令牌，不会影响服务器上的数据。",
     "只移除 App 中的位址和權杖，不會影響伺服器上的資料。"},
    {PST::Cancel, "Cancel", "取消", "取消"},
};
// clang-format on

}  // namespace

// Returns the template as stored, so the marker replacement belongs after this call.
QString pluginScreenText(PluginScreenText id, const QString& localeName) {
  return textTableCell(kPluginScreenTextRows, id, localeName);
}

// The locale comes from the widget passed in, so pass one that already sits in its window's widget
// tree; the language is that of the root view above it.
QString pluginScreenText(const QWidget* context, PluginScreenText id) {
  return pluginScreenText(id, AppLocalizations::of(context).localeName());
}

// Tests the start of the locale name, so "zh", "zh_Hans" and "zh_Hant" all give true and "en"
// gives false. The comparison is case-sensitive. It does not tell Simplified from Traditional;
// wording that differs between them belongs in the table.
bool pluginScreenChinese(const QWidget* context) {
  return AppLocalizations::of(context).localeName().startsWith(QLatin1String("zh"));
}

}  // namespace cdl
