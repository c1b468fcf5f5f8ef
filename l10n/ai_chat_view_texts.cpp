/*
 * Provides the texts of the assistant's chat views: general labels by id, tool titles by tool
 * name, and words for task status and stage. General texts come from a table looked up by id,
 * titles through a hash built on first use, and task words by scanning a short table. Callers can
 * fetch the locale name once from a widget and pass it to the other functions, so that a sentence
 * and the title put into it are in the same language. Markers in braces are left in place for the
 * caller to replace.
 */
#include "l10n/ai_chat_view_texts.h"

#include <QHash>

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// Holds one label in three languages. Rows are not in enum order: FailureCloudUnreachable stands
// before FailureConfiguration here and after it in the enum, so rows must be matched by id and not
// by position.
struct AiChatViewTextRow {
  AiChatViewText id;
  // Markers are named because word order differs between languages: ConfirmSaveFile has file,
  // folder, source in English but file, source, folder in Chinese. Each must be replaced by its
  // name, not by its position. The Bytes cell starts with a blank in all three languages, so a
  // number goes directly in front of it.
  const char* en;
  // Can contain a marker that English lacks. ReasoningMinute is "Thought for a minute" in English
  // but has {n} in both Chinese cells, so the caller must replace {n} for that id too, here with
  // 1, or Chinese users would see the raw marker.
  const char* hans;
  const char* hant;
};

using ACV = AiChatViewText;

// clang-format off
const AiChatViewTextRow kAiChatViewTextRows[] = {
    {ACV::ActivityPreparing, "Preparing: {tool}", "准备调用：{tool}", "準備呼叫：{tool}"},
    {ACV::ActivityThinking, "Thinking", "正在思考", "正在思考"},
    {ACV::ActivityReplying, "Replying", "正在回复", "正在回覆"},
    {ACV::ActivityTool, "Running: {tool}", "正在执行：{tool}", "正在執行：{tool}"},
    {ACV::ActivityConfirm, "Waiting for you: {tool}", "等待你确认：{tool}", "等待你確認：{tool}"},
    {ACV::ActivityOther, "Running", "运行中", "執行中"},
    {ACV::Step, "step {n}", "第 {n} 步", "第 {n} 步"},
    {ACV::StepPreparing, "Preparing {tool}...", "准备调用 {tool}…", "準備呼叫 {tool}…"},
    {ACV::StepRunning, "Executing {tool}...", "正在执行 {tool}…", "正在執行 {tool}…"},
    {ACV::StepWaiting, "Allow {tool}?", "允许执行 {tool}？", "允許執行 {tool}？"},
    {ACV::StepFailed, "{tool} failed", "{tool} 失败", "{tool} 失敗"},
    {ACV::StepCancelled, "Cancelled {tool}", "已取消 {tool}", "已取消 {tool}"},
    {ACV::ReasoningActive, "Thinking...", "思考中…", "思考中…"},
    {ACV::ReasoningDone, "Thought", "已思考", "已思考"},
    {ACV::ReasoningUnderSecond, "Thought for less than a second", "思考了不到 1 秒", "思考了不到 1 秒"},
    {ACV::ReasoningSeconds, "Thought for {n} seconds", "思考了 {n} 秒", "思考了 {n} 秒"},
    {ACV::ReasoningMinute, "Thought for a minute", "思考了 {n} 分钟", "思考了 {n} 分鐘"},
    {ACV::ReasoningMinutes, "Thought for {n} minutes", "思考了 {n} 分钟", "思考了 {n} 分鐘"},
    {ACV::ToolInput, "INPUT", "输入", "輸入"},
    {ACV::ToolOutput, "OUTPUT", "输出", "輸出"},
    {ACV::ShowAll, "Show all ({n} characters)", "显示全部（{n} 个字符）", "顯示全部（{n} 個字元）"},
    {ACV::FailureCloudUnreachable,
     "The cloud AI service cannot be reached from this build. Use Local import in model settings to connect your own API service.",
     "此版本无法连接云端 AI 服务。请在模型设置中使用“本地导入”连接你自己的 API 服务。",
     "此版本無法連線雲端 AI 服務。請在模型設定中使用「本機匯入」連線你自己的 API 服務。"},
    {ACV::UseLocalImport, "Use Local import", "使用本地导入", "使用本機匯入"},
    {ACV::FailureConfiguration, "Set the API domain, model name and key in model settings first.",
     "请先在模型设置中填写 API 域名、模型名和 Key。", "請先在模型設定中填寫 API 網域、模型名稱和 Key。"},
    {ACV::FailureCancelled, "Generation stopped. Completed actions are retained.",
     "已停止生成，已完成操作会保留。", "已停止生成，已完成操作會保留。"},
    {ACV::FailureInterrupted, "Interrupted on shutdown; actions will not be replayed.",
     "上次关闭时中断，不会重放操作。", "上次關閉時中斷，不會重播操作。"},
    {ACV::FailureAuthentication,
     "Authentication failed. Check that the API key and API base URL belong to the same provider.",
     "认证失败，请检查 API Key 和 API 基址是否属于同一服务商。",
     "認證失敗，請檢查 API Key 和 API 基址是否屬於同一服務商。"},
    {ACV::FailureRateLimited, "Provider rate limit reached. Try again later.",
     "已达到供应商限流，请稍后重试。", "已達到供應商速率限制，請稍後重試。"},
    {ACV::FailureProtocol,
     "The endpoint or model does not support this request. Check connection tests.",
     "端点或模型不支持此请求，请检查连接测试结果。", "端點或模型不支援此請求，請檢查連線測試結果。"},
    {ACV::FailureTextToolCall,
     "The model returned tool calls as text instead of executing them, even after retrying. Check that the model and endpoint support tool calling.",
     "模型在重试后仍把工具调用输出为文字，工具未执行。请检查模型及端点是否支持工具调用。",
     "模型在重試後仍把工具呼叫輸出為文字，工具未執行。請檢查模型及端點是否支援工具呼叫。"},
    {ACV::FailureTimeout, "The request timed out. Completed actions are retained.",
     "请求超时，已完成操作会保留。", "請求逾時，已完成操作會保留。"},
    {ACV::FailureBudget, "Turn limit reached. Completed results are retained.",
     "已达到本回合上限，已完成结果会保留。", "已達到本回合上限，已完成結果會保留。"},
    {ACV::FailureOther, "Model request failed. Check credentials, endpoint and model support.",
     "模型请求失败，请检查凭据、端点及模型支持情况。", "模型請求失敗，請檢查憑據、端點及模型支援情況。"},
    {ACV::MessageReplying, "Replying…", "正在回复…", "正在回覆…"},
    {ACV::Copy, "Copy", "复制", "複製"},
    {ACV::RemoteImage, "Remote image not loaded", "远程图片未自动加载", "遠端圖片未自動載入"},
    {ACV::OpenLinkTitle, "Open external link?", "打开外部链接？", "開啟外部連結？"},
    {ACV::OpenLink, "Open link", "打开链接", "開啟連結"},
    {ACV::Cancel, "Cancel", "取消", "取消"},
    {ACV::LinkCannotOpen, "This link cannot be opened", "无法打开此链接", "無法開啟此連結"},
    {ACV::Retry, "Retry", "重试", "重試"},
    {ACV::ToolResult, "Tool result", "工具结果", "工具結果"},
    {ACV::Media, "Media", "媒体", "媒體"},
    {ACV::Play, "Play", "播放", "播放"},
    {ACV::SourcesUnavailable, "Some sources are unavailable", "部分来源暂不可用", "部分來源暫時無法使用"},
    {ACV::TaskSubmitted, "Task submitted", "已提交任务", "已提交工作"},
    {ACV::HdrNotice,
     "HDR10 export only. Dolby Vision metadata and the enhancement layer were removed; FEL detail is lost.",
     "此产物仅保留 HDR10 基础层，已移除 Dolby Vision 元数据和增强层；FEL 的额外画面信息会丢失。",
     "此產物僅保留 HDR10 基礎層，已移除 Dolby Vision 中繼資料和增強層；FEL 的額外畫面資訊會遺失。"},
    {ACV::Bytes, " bytes", " bytes", " bytes"},
    {ACV::MoreResults, "More results are available. Ask to see another page.",
     "还有更多结果，可继续提问查看。", "還有更多結果，可繼續提問查看。"},
    {ACV::ToolNotComplete, "Tool did not complete", "工具未完成", "工具未完成"},
    {ACV::Approve, "Approve", "同意执行", "同意執行"},
    {ACV::ConfirmChange, "Confirm this change", "确认这项变更", "確認這項變更"},
    {ACV::ActionUnavailable, "This action is no longer available. Select again.",
     "此操作已失效，请重新选择。", "此操作已失效，請重新選擇。"},
    {ACV::ConfirmSaveFile, "Save “{file}” to the folder “{folder}” in “{source}”?",
     "将“{file}”保存到“{source}”的“{folder}”文件夹？", "將「{file}」儲存到「{source}」的「{folder}」資料夾？"},
    {ACV::ConfirmSaveDownload, "Save the downloaded file to the folder “{folder}” in “{source}”?",
     "将下载的文件保存到“{source}”的“{folder}”文件夹？", "將下載的檔案儲存到「{source}」的「{folder}」資料夾？"},
    {ACV::ConfirmUpload,
     "Upload the audio of “{media}” ({range}) to “{service}” ({host}) for speech recognition?",
     "将“{media}”（{range}）的音频上传到“{service}”（{host}）进行语音识别？",
     "將「{media}」（{range}）的音訊上傳到「{service}」（{host}）進行語音辨識？"},
    {ACV::UploadWholeMedia, "all of it", "全部", "全部"},
    {ACV::UploadPlainHttp, "This service uses plain HTTP: the audio is not encrypted in transit.",
     "此服务使用明文 HTTP：音频在传输中未加密。", "此服務使用明文 HTTP：音訊在傳輸中未加密。"},
    {ACV::UploadNotAuthorized, "Upload to this service has not been authorised.",
     "尚未授权上传到此服务。", "尚未授權上傳到此服務。"},
};

// Gives one readable title to one or more tool names. Here the key is text, since tool names
// arrive as strings, and the title is ready to be put into a {tool} marker: "media_probe" in
// ActivityTool becomes "Running: Analyze media".
struct AiToolTitleRow {
  // Exactly one blank must separate the names. The split keeps empty parts, so a double or
  // trailing blank would register an empty name and give a title to a call without a tool name.
  const char* names;  // blank-separated: several names share one title
  const char* en;
  const char* hans;
  const char* hant;
};

// The order of rows has no effect as long as each name occurs once. If a name were repeated, the
// later row would win, because inserting into the hash replaces the earlier entry.
const AiToolTitleRow kAiToolTitleRows[] = {
    {"context_get", "Read current page", "读取当前页面", "讀取目前頁面"},
    {"source_list", "List media sources", "列出媒体来源", "列出媒體來源"},
    {"source_browse", "Browse folder", "浏览文件夹", "瀏覽資料夾"},
    {"library_query", "Query library", "查询媒体库", "查詢媒體庫"},
    {"media_get", "View media details", "查看媒体详情", "檢視媒體詳細資訊"},
    {"search_media", "Search media", "搜索媒体", "搜尋媒體"},
    {"progress_query", "View watch progress", "查看观看进度", "檢視觀看進度"},
    {"playback_get", "Read playback state", "读取播放状态", "讀取播放狀態"},
    {"playback_open", "Open playback", "打开播放", "開啟播放"},
    {"playback_pause", "Pause", "暂停", "暫停"},
    {"playback_resume", "Resume playback", "继续播放", "繼續播放"},
    {"playback_stop", "Stop playback", "停止播放", "停止播放"},
    {"playback_seek", "Seek", "跳转", "跳轉"},
    {"playback_set_speed", "Set speed", "设置倍速", "設定倍速"},
    {"playback_set_volume", "Set volume", "设置音量", "設定音量"},
    {"playback_set_subtitle", "Set subtitles", "设置字幕", "設定字幕"},
    {"media_processing_capabilities", "Query media processing capabilities", "查询媒体处理能力", "查詢媒體處理能力"},
    {"media_probe", "Analyze media", "分析媒体", "分析媒體"},
    {"media_transcode", "Transcode / clip", "转码 / 截取片段", "轉碼 / 擷取片段"},
    {"media_extract_audio", "Extract audio", "提取音频", "擷取音訊"},
    {"media_extract_subtitle media_read_subtitle", "Extract subtitles", "提取字幕", "擷取字幕"},
    {"media_detect_skips media_skip_segments", "Detect intros and outros", "识别片头片尾", "辨識片頭片尾"},
    {"media_skip_correct", "Adjust skip interval", "调整跳过区间", "調整跳過區間"},
    {"media_skip_task_get task_get", "Query processing task", "查询处理任务", "查詢處理工作"},
    {"media_skip_task_cancel task_cancel", "Cancel processing task", "取消处理任务", "取消處理工作"},
    {"media_snapshot", "Snapshot", "截图", "截圖"},
    {"external_file_save_to_source media_save_to_source", "Save back to source", "存回媒体来源", "存回媒體來源"},
    {"task_list", "List processing tasks", "列出处理任务", "列出處理工作"},
    {"task_retry", "Retry processing task", "重试处理任务", "重試處理工作"},
    {"speech_recognition_status", "Query speech recognition status", "查询语音识别状态", "查詢語音辨識狀態"},
    {"subtitle_generate", "Recognize subtitles", "识别字幕", "辨識字幕"},
    {"transcript_generate", "Generate transcript", "生成转录", "產生逐字稿"},
    {"subtitle_task_get", "Query subtitle task", "查询字幕任务", "查詢字幕工作"},
    {"subtitle_task_cancel", "Cancel subtitle task", "取消字幕任务", "取消字幕工作"},
    {"subtitle_save", "Save subtitles", "保存字幕", "儲存字幕"},
    {"plugin_status", "View plugin status", "查看插件状态", "檢視外掛狀態"},
    {"mcp_tavily_web_search", "Web search", "联网搜索", "聯網搜尋"},
    {"web_fetch", "Read web page", "读取网页", "讀取網頁"},
};

// Translates one task word; the status and stage tables share this type and the scan below. In the
// present rows the English cell equals the word itself, so in English a known word and an unknown
// one both appear just as they were passed in.
struct AiTaskWordRow {
  const char* word;
  const char* en;
  const char* hans;
  const char* hant;
};

// Kept apart from the stage words because the same word can need another translation: "queued" is
// 排队中 as a status but 排队 as a stage. Merging the tables would lose one of the two.
const AiTaskWordRow kAiTaskStatusRows[] = {
    {"queued", "queued", "排队中", "排隊中"},
    {"preparing", "preparing", "准备中", "準備中"},
    {"running", "running", "处理中", "處理中"},
    {"cancelling", "cancelling", "取消中", "取消中"},
    {"succeeded", "succeeded", "已完成", "已完成"},
    {"failed", "failed", "失败", "失敗"},
    {"cancelled", "cancelled", "已取消", "已取消"},
    {"interrupted", "interrupted", "已中断", "已中斷"},
};

// Names the step a task is in, while the table above names its overall state. Stage words must be
// looked up here: "uploading" is absent from the status table and would come back untranslated
// from there.
const AiTaskWordRow kAiTaskStageRows[] = {
    {"extracting", "extracting", "提取音频", "擷取音訊"},
    {"uploading", "uploading", "上传", "上傳"},
    {"queued", "queued", "排队", "排隊"},
    {"transcribing", "transcribing", "识别", "辨識"},
    {"formatting", "formatting", "整理字幕", "整理字幕"},
};
// clang-format on

template <std::size_t N>
QString aiTaskWordCell(const AiTaskWordRow (&rows)[N], const QString& word,
                       const QString& localeName) {
  // A plain scan is enough for tables of eight and five rows. The array is taken by reference with
  // its size as a template parameter, which lets this loop know where either table ends; a bare
  // pointer would lose that. The comparison is exact, so "Queued" does not match "queued".
  for (const AiTaskWordRow& row : rows)
    if (word == QLatin1String(row.word))
      return localeTextCell(row.en, row.hans, row.hant, localeName);
  // Falling back to the input keeps a new status visible, though untranslated, until a row is
  // added. An empty word stays empty.
  return word;
}

}  // namespace

QString aiChatViewText(AiChatViewText id, const QString& localeName) {
  // Returns the template as stored, so StepFailed still reads "{tool} failed" until the caller
  // replaces the marker.
  return textTableCell(kAiChatViewTextRows, id, localeName);
}

QString aiChatViewText(const QWidget* context, AiChatViewText id) {
  // Goes through aiChatLocaleName so that this text and any title or task word fetched with that
  // name follow the same language choice.
  return aiChatViewText(id, aiChatLocaleName(context));
}

// Lets a caller that needs several texts resolve the language once and use the functions that take
// a name. The name is a snapshot: fetch it again after a language change instead of storing it.
QString aiChatLocaleName(const QWidget* context) {
  return AppLocalizations::of(context).localeName();
}

// Unlike the task words, an unknown tool name is not echoed back, so the caller has to check for
// an empty result and choose its own label.
QString aiToolTitleText(const QString& toolName, const QString& localeName) {
  // The lambda runs once, on the first call, and concurrent first callers wait for it. Only row
  // pointers are stored, so one index serves every language and the locale is applied after the
  // lookup.
  static const QHash<QString, const AiToolTitleRow*> index = [] {
    QHash<QString, const AiToolTitleRow*> map;
    // The loop variable must stay a reference: its address goes into the hash, and the address of
    // a copy would dangle after the iteration. The rows themselves are static and outlive the
    // index. "media_skip_task_get task_get" yields two keys that point to the same row, so both
    // names show "Query processing task".
    for (const AiToolTitleRow& row : kAiToolTitleRows)
      for (const QString& name : QString::fromLatin1(row.names).split(QLatin1Char(' ')))
        map.insert(name, &row);
    return map;
  }();
  // value() leaves the hash unchanged on a miss and gives the null pointer, which the next line
  // must test before the row is read.
  const AiToolTitleRow* row = index.value(toolName, nullptr);
  if (!row) return {};
  return localeTextCell(row->en, row->hans, row->hant, localeName);
}

QString aiTaskStatusText(const QString& status, const QString& localeName) {
  // Picks the status table; a stage word passed here by mistake would return unchanged or, for
  // "queued", with the status wording.
  return aiTaskWordCell(kAiTaskStatusRows, status, localeName);
}

QString aiTaskStageText(const QString& stage, const QString& localeName) {
  return aiTaskWordCell(kAiTaskStageRows, stage, localeName);
}

}  // namespace cdl
