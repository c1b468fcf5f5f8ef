/*
 * Holds the wording of the audio and subtitle debug page in English, Simplified and Traditional
 * Chinese, and hands out one text at a time. Each row of a constant table ties an id to its three
 * translations. A caller either names the locale itself or passes a widget; the widget form finds
 * the locale name through AppLocalizations::of and then calls the first form, so both read the
 * same table through textTableCell. Some texts contain placeholders in braces, and the functions
 * here take no values for them, so filling them in is left to the caller.
 */
#include "l10n/audio_subtitle_debug_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// One table row, filled by position: id, English, Simplified, Traditional. The three texts have
// the same type, so two swapped cells still compile and show the wrong language, and a cell left
// out at the end becomes a null pointer. The strings are literals that live as long as the
// program, so a row owns nothing and needs no cleanup.
struct AudioSubtitleDebugRow {
  // Some wording appears under two ids, such as Unavailable and ReasonFfmpegUnavailable, or
  // Cancelled and ReasonCancelled. Each id has its own row, so changing one text leaves its twin
  // as it was.
  AudioSubtitleDebugText id;
  // Placeholder names like {done} and {total} are the same in all three languages and must stay
  // so, because the caller fills them without regard to language. With 3 and 8, ChunkProgress
  // starts "Completed 3 of 8". Their order may differ between translations.
  const char* en;
  // Spacing belongs to the text: the English UploadBody ends with a space so that another sentence
  // can follow it, while the Chinese cells end with a full-width stop and need none.
  const char* hans;
  // Translated on its own rather than converted from the Simplified cell: Recognition is "識别" in
  // neither script form here but "辨識", against "识别" in Simplified.
  const char* hant;
};

using ADT = AudioSubtitleDebugText;

// clang-format off
const AudioSubtitleDebugRow kAudioSubtitleDebugRows[] = {
    {ADT::Title, "Audio & subtitle debug", "音频与字幕调试", "音訊與字幕除錯"},
    {ADT::Unavailable, "FFmpeg processing is not available in this build.",
     "此版本不支持 FFmpeg 处理。", "此版本不支援 FFmpeg 處理。"},
    {ADT::CurrentResource, "Current resource", "当前资源", "目前資源"},
    {ADT::RowTitle, "Title", "标题", "標題"},
    {ADT::RowEpisode, "Episode", "剧集", "劇集"},
    {ADT::RowVersion, "Version", "版本", "版本"},
    {ADT::RowDuration, "Duration", "时长", "時長"},
    {ADT::Unknown, "Unknown", "未知", "未知"},
    {ADT::Input, "Input", "输入", "輸入"},
    {ADT::NoAudioTrack, "This resource has no audio track.", "此资源没有音轨。", "此資源沒有音軌。"},
    {ADT::NotDecodable, "not decodable", "无法解码", "無法解碼"},
    {ADT::StartField, "Start (s or mm:ss)", "开始（秒或 分:秒）", "開始（秒或 分:秒）"},
    {ADT::EndField, "End (s or mm:ss)", "结束（秒或 分:秒）", "結束（秒或 分:秒）"},
    {ADT::WholeEpisode, "Whole episode", "整集", "整集"},
    {ADT::HintKnown, "Defaults to the first 60 seconds. Whole episode must be chosen explicitly.",
     "默认处理前 60 秒。整集处理需要明确勾选。", "預設處理前 60 秒。整集處理需要明確勾選。"},
    {ADT::HintUnknown, "Duration unknown: whole-episode processing is not supported.",
     "时长未知：不支持整集处理。", "時長未知：不支援整集處理。"},
    {ADT::InvalidRange, "Invalid range: the end must be after the start and within the media.",
     "范围无效：结束时间必须晚于开始时间，且开始时间须在媒体时长之内。",
     "範圍無效：結束時間必須晚於開始時間，且開始時間須在媒體時長之內。"},
    {ADT::Recognition, "Recognition", "识别", "辨識"},
    {ADT::NoBackend, "No recognition backend configured.", "尚未配置识别服务。", "尚未設定辨識服務。"},
    {ADT::Online, "Online (free, default)", "在线（免费，默认）", "線上（免費，預設）"},
    {ADT::OnDevice, "On device", "本机", "本機"},
    {ADT::HttpService, "HTTP service", "HTTP 服务", "HTTP 服務"},
    {ADT::PlatformNote,
     "No setup needed. Audio is transcribed in the cloud and may be rate-limited at peak times.",
     "无需设置。音频在云端转写，高峰时段可能限速。", "無需設定。音訊在雲端轉寫，尖峰時段可能限速。"},
    {ADT::Checking, "Checking…", "正在检查…", "正在檢查…"},
    {ADT::Ready, "Ready · {engine} · model {revision}", "就绪 · {engine} · 模型 {revision}",
     "就緒 · {engine} · 模型 {revision}"},
    {ADT::UnavailableReason, "Unavailable: {reason}", "不可用：{reason}", "無法使用：{reason}"},
    {ADT::InstallModel, "Install or choose a model", "安装或选择模型", "安裝或選擇模型"},
    {ADT::CheckAgain, "Check again", "重新检查", "重新檢查"},
    {ADT::Actions, "Actions", "操作", "操作"},
    {ADT::ExtractOnly, "Extract audio only", "仅提取音频", "僅擷取音訊"},
    {ADT::ExtractAndRecognise, "Extract and recognise subtitles", "提取并识别字幕",
     "擷取並辨識字幕"},
    {ADT::GenerateFull, "Generate full subtitles", "生成整集字幕", "產生整集字幕"},
    {ADT::Cancel, "Cancel", "取消", "取消"},
    {ADT::RecognitionBlocked, "Recognition unavailable: {reason}", "无法识别：{reason}",
     "無法辨識：{reason}"},
    {ADT::Status, "Status", "状态", "狀態"},
    {ADT::Finished, "Finished", "已完成", "已完成"},
    {ADT::FailedWith, "Failed: {reason}", "失败：{reason}", "失敗：{reason}"},
    {ADT::Cancelling, "Cancelling…", "正在取消…", "正在取消…"},
    {ADT::Cancelled, "Cancelled", "已取消", "已取消"},
    {ADT::ChunkProgress, "Completed {done} of {total}; completed chunks are reused on retry.",
     "已完成 {done} / {total}；重试时会复用已完成的分段。",
     "已完成 {done} / {total}；重試時會重複使用已完成的分段。"},
    {ADT::AudioResult, "Audio result", "音频结果", "音訊結果"},
    {ADT::RowTrack, "Track", "音轨", "音軌"},
    {ADT::RowFormat, "Format", "格式", "格式"},
    {ADT::RowSize, "Size", "大小", "大小"},
    {ADT::Reused, "Reused an identical earlier extraction", "复用了之前相同的提取结果",
     "重複使用了先前相同的擷取結果"},
    {ADT::Subtitles, "Subtitles", "字幕", "字幕"},
    {ADT::NoSpeech, "No speech recognised in this range.", "此范围内未识别到语音。",
     "此範圍內未辨識到語音。"},
    {ADT::Partial, "Partial: {start} – {end} (not the whole episode)",
     "部分：{start} – {end}（非整集）", "部分：{start} – {end}（非整集）"},
    {ADT::SaveSubtitle, "Save subtitle", "保存字幕", "儲存字幕"},
    {ADT::Export, "Export…", "导出…", "匯出…"},
    {ADT::SavedPartial,
     "Saved (partial range). Choose it in the player's subtitle list (marked “Recognised”).",
     "已保存（部分范围）。可在播放器的字幕列表中选择（标记为“识别”）。",
     "已儲存（部分範圍）。可在播放器的字幕清單中選擇（標記為「辨識」）。"},
    {ADT::Saved, "Saved. Choose it in the player's subtitle list (marked “Recognised”).",
     "已保存。可在播放器的字幕列表中选择（标记为“识别”）。",
     "已儲存。可在播放器的字幕清單中選擇（標記為「辨識」）。"},
    {ADT::UnsavedNote,
     "Unsaved results are discarded when you leave. Saving adds a new subtitle record; it never "
     "replaces existing subtitles or changes playback by itself.",
     "离开此页时会丢弃未保存的结果。保存会新增一条字幕记录，不会替换现有字幕，也不会自行改变播放。",
     "離開此頁時會捨棄未儲存的結果。儲存會新增一筆字幕記錄，不會取代現有字幕，也不會自行改變播放。"},
    {ADT::Exported, "Exported.", "已导出。", "已匯出。"},
    {ADT::DebugInfo, "Debug info", "调试信息", "除錯資訊"},
    {ADT::TaskId, "Task ID", "任务 ID", "任務 ID"},
    {ADT::Backend, "Backend", "后端", "後端"},
    {ADT::Model, "Model", "模型", "模型"},
    {ADT::Engine, "Engine", "引擎", "引擎"},
    {ADT::Language, "Language (auto / zh / en …)", "语言（auto / zh / en …）",
     "語言（auto / zh / en …）"},
    {ADT::RemoteJob, "Remote job", "远程任务", "遠端任務"},
    {ADT::Error, "Error", "错误", "錯誤"},
    {ADT::UploadTitle, "Upload audio to a recognition service?", "要将音频上传到识别服务吗？",
     "要將音訊上傳到辨識服務嗎？"},
    {ADT::UploadBody, "Audio of {range} will be uploaded to {host}. ",
     "{range} 的音频将上传到 {host}。", "{range} 的音訊將上傳到 {host}。"},
    {ADT::UploadInsecure, "This service uses plain HTTP: the audio is not encrypted in transit.",
     "此服务使用明文 HTTP：音频在传输中未加密。", "此服務使用明文 HTTP：音訊在傳輸中未加密。"},
    {ADT::AllowUpload, "Allow upload", "允许上传", "允許上傳"},
    {ADT::WholeTitle, "Process the full video?", "处理整段视频吗？", "處理整段影片嗎？"},
    {ADT::WholeBody,
     "Duration {duration}, about {size} of audio. Recognition can take a long time.",
     "时长 {duration}，约 {size} 音频。识别可能需要很长时间。",
     "時長 {duration}，約 {size} 音訊。辨識可能需要很長時間。"},
    {ADT::Continue, "Continue", "继续", "繼續"},
    {ADT::SpeechRecognition, "Speech recognition", "语音识别", "語音辨識"},
    {ADT::Segments, "Recognised segments", "识别的片段", "辨識的片段"},
    {ADT::Preview, "Subtitle preview", "字幕预览", "字幕預覽"},
    {ADT::ReasonNoAudioTrack, "This resource has no audio track.", "此资源没有音轨。",
     "此資源沒有音軌。"},
    {ADT::ReasonDurationUnknown, "Duration unknown.", "时长未知。", "時長未知。"},
    {ADT::ReasonModelNotInstalled, "Model not installed.", "模型未安装。", "模型未安裝。"},
    {ADT::ReasonEngineUnavailable, "This build has no on-device recognizer.",
     "此版本没有本机识别引擎。", "此版本沒有本機辨識引擎。"},
    {ADT::ReasonFfmpegUnavailable, "FFmpeg processing is not available in this build.",
     "此版本不支持 FFmpeg 处理。", "此版本不支援 FFmpeg 處理。"},
    {ADT::ReasonUnreachable, "Service unreachable.", "无法连接服务。", "無法連線服務。"},
    {ADT::ReasonUnauthorized, "Service rejected the credentials.", "服务拒绝了凭据。",
     "服務拒絕了憑證。"},
    {ADT::ReasonUploadNotAuthorized, "Upload to this service has not been authorised.",
     "尚未授权上传到此服务。", "尚未授權上傳到此服務。"},
    {ADT::ReasonTls, "The service certificate could not be verified.", "无法验证服务证书。",
     "無法驗證服務憑證。"},
    {ADT::ReasonRemoteStream, "This source cannot be read locally yet.", "暂时无法在本机读取此来源。",
     "暫時無法在本機讀取此來源。"},
    {ADT::ReasonTrackChanged, "The file changed; choose the audio track again.",
     "文件已更改，请重新选择音轨。", "檔案已變更，請重新選擇音軌。"},
    {ADT::ReasonCancelled, "Cancelled", "已取消", "已取消"},
    {ADT::ReasonBusy, "Service is busy. Retry to continue from completed chunks.",
     "服务繁忙。重试即可从已完成的分段继续。", "服務忙碌。重試即可從已完成的分段繼續。"},
    {ADT::ReasonQuota, "Platform allowance reached. Retry later or choose another service.",
     "已达平台用量上限。请稍后重试或选择其他服务。", "已達平台用量上限。請稍後重試或選擇其他服務。"},
    {ADT::ReasonExportWriteFailed, "The file could not be written.", "无法写入该文件。",
     "無法寫入該檔案。"},
    {ADT::StagePreparing, "Preparing resource", "正在准备资源", "正在準備資源"},
    {ADT::StageExtracting, "Extracting audio", "正在提取音频", "正在擷取音訊"},
    {ADT::StageUploading, "Uploading", "正在上传", "正在上傳"},
    {ADT::StageQueued, "Queued", "排队中", "排隊中"},
    {ADT::StageTranscribing, "Recognising", "正在识别", "正在辨識"},
    {ADT::StageFormatting, "Building subtitles", "正在生成字幕", "正在產生字幕"},
};
// clang-format on

}  // namespace

// Needs no widget, so it also serves code that only knows the locale. The name is expected in the
// form AppLocalizations::localeName returns, with an underscore as in "zh_Hant", not the hyphen of
// AppLocale::tag.
QString audioSubtitleDebugText(AudioSubtitleDebugText id, const QString& localeName) {
  // The whole table is passed along with the id, so adding a text means adding an id and its row;
  // neither function here changes.
  return textTableCell(kAudioSubtitleDebugRows, id, localeName);
}

// Differs from the other overload in the order of its arguments as well as their types: here the
// widget comes first and the id second.
QString audioSubtitleDebugText(const QWidget* context, AudioSubtitleDebugText id) {
  // The language is looked up anew on each call and nothing is kept here. After a language change,
  // a text already on screen stays as it is until its owner asks for it again. When no
  // localisation is found for the widget, the process-wide one decides.
  return audioSubtitleDebugText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
