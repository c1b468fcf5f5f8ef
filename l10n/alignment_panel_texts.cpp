/*
 * Serves the texts of the subtitle alignment panel in English, Simplified and Traditional Chinese.
 * They lie in one constant table, and a lookup needs an id and a locale name. Callers with a
 * widget get the name from it, and callers without one get it from the global l10n() object; both
 * then use the same table lookup. The cells contain no markers, so a result is ready to show.
 */
#include "l10n/alignment_panel_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/l10n.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// Keeps the three wordings of one id side by side, so a change of meaning can be made in one
// place. Cells are filled by position and all three have the same type, so the compiler cannot
// notice a mix-up of languages.
struct AlignmentPanelRow {
  // Separate ids may have identical rows: TabManual and ManualOffsetEntry agree in all three
  // languages. Changing one leaves the other as it was, so change both if they should keep
  // matching.
  AlignmentPanelText id;
  // Limits quoted in a cell are plain words. ReadFailed mentions 4 MB and 12,000 cues, but no code
  // here checks them, so if the limits change, this cell and both Chinese ones have to be edited
  // by hand.
  const char* en;
  const char* hans;
  const char* hant;
};

using APT = AlignmentPanelText;

// clang-format off
const AlignmentPanelRow kAlignmentPanelRows[] = {
    {APT::Title, "Subtitle alignment", "字幕智能对齐", "字幕智慧對齊"},
    {APT::Collapse, "Collapse and continue watching", "收起并继续观看", "收起並繼續觀看"},
    {APT::TabReference, "Reference alignment", "参考字幕对齐", "參考字幕對齊"},
    {APT::TabManual, "Manual offset", "手动偏移", "手動偏移"},
    {APT::TabHistory, "Alignment history", "对齐记录", "對齊紀錄"},
    {APT::Cancel, "Cancel", "取消", "取消"},
    {APT::ReturnToOriginal, "Return to original", "恢复原始字幕", "還原原始字幕"},
    {APT::StartAlignment, "Start alignment", "开始对齐", "開始對齊"},
    {APT::ApplyCopy, "Apply aligned copy", "应用对齐副本", "套用對齊副本"},
    {APT::OriginalRetained, "The original is retained. You can undo this change.", "原始字幕保留，可随时撤销。", "原始字幕保留，可隨時復原。"},
    {APT::CurrentSubtitle, "Current subtitle", "当前字幕", "目前字幕"},
    {APT::ChooseSource, "Choose an external or saved SRT subtitle to align. Embedded and image subtitles are not supported here.", "请选择外挂或已保存的 SRT 字幕。此处暂不支持内嵌和图片字幕。", "請選擇外掛或已儲存的 SRT 字幕。此處暫不支援內嵌和圖片字幕。"},
    {APT::LoadFile, "Load subtitle file…", "加载外部字幕…", "載入外部字幕…"},
    {APT::Reading, "Reading subtitle files…", "正在读取字幕文件…", "正在讀取字幕檔案…"},
    {APT::Matching, "Matching dialogue and validating timing…", "正在匹配对白并独立检查时间轴…", "正在比對對白並獨立檢查時間軸…"},
    {APT::ChooseReferenceNote, "Choose an SRT reference already synchronized to this video, in the same dialogue language. Processing stays on this device.", "选择已与影片同步、对白语言相同的 SRT 参考字幕。所有处理均在设备上完成。", "選擇已與影片同步、對白語言相同的 SRT 參考字幕。所有處理均在裝置上完成。"},
    {APT::Applied, "Aligned subtitle applied", "已应用对齐字幕", "已套用對齊字幕"},
    {APT::Previewing, "Previewing aligned subtitle", "正在预览对齐字幕", "正在預覽對齊字幕"},
    {APT::Ready, "Alignment ready to preview", "对齐完成，可以预览", "對齊完成，可以預覽"},
    {APT::MoreEvidence, "More evidence needed", "需要更多证据", "需要更多證據"},
    {APT::MatchedDialogue, "Matched dialogue", "匹配对白覆盖率", "匹配對白覆蓋率"},
    {APT::HeldOutP95, "Held-out anchor P95", "独立锚点误差 P95", "獨立錨點誤差 P95"},
    {APT::TimelineOffset, "Timeline offset", "时间轴偏移", "時間軸偏移"},
    {APT::TimelineScale, "Timeline scale", "时间轴缩放", "時間軸縮放"},
    {APT::InvalidCues, "Invalid mapped cues", "映射后异常条目", "映射後異常條目"},
    {APT::Unsafe, "This result cannot be applied safely. Check the reference version and language, or adjust the delay manually. No subtitle was changed.", "当前结果未通过安全检查。请核对参考字幕的版本和语言，或手动调整。字幕未被更改。", "目前結果未通過安全檢查。請核對參考字幕的版本和語言，或手動調整。字幕未被變更。"},
    {APT::SourceChanged, "The selected subtitle changed. Restore it or run alignment again.", "当前字幕已切换，请恢复原字幕或重新对齐。", "目前字幕已切換，請還原原始字幕或重新對齊。"},
    {APT::Preview, "Preview in player", "在播放器中预览", "在播放器中預覽"},
    {APT::PreviewAnchor, "Preview validation anchor", "预览检查锚点", "預覽檢查錨點"},
    {APT::MetricsNote, "Metrics measure agreement with the reference, not a probability of correctness. Only fixed and linear corrections are supported.", "指标表示与参考字幕的一致程度，不是正确概率。当前支持固定偏移和线性校正。", "指標表示與參考字幕的一致程度，不是正確機率。目前支援固定偏移和線性校正。"},
    {APT::Retry, "Retry", "重试", "重試"},
    {APT::ChooseReference, "Choose reference SRT", "选择参考 SRT", "選擇參考 SRT"},
    {APT::UseSaved, "Use saved speech-recognition subtitle", "使用已保存的语音识别字幕", "使用已儲存的語音辨識字幕"},
    {APT::ReadFailed, "Could not read or process these subtitles. Use valid UTF-8 SRT files up to 4 MB and 12,000 cues.", "无法读取或处理字幕。请使用有效的 UTF-8 SRT，每个文件最多 4 MB、12,000 条。", "無法讀取或處理字幕。請使用有效的 UTF-8 SRT，每個檔案最多 4 MB、12,000 條。"},
    {APT::ChooseFiles, "Select a local SRT subtitle and a different reference SRT first.", "请先选择本地 SRT 字幕和另一份参考 SRT。", "請先選擇本機 SRT 字幕和另一份參考 SRT。"},
    {APT::InsufficientEvidence, "Not enough unique matching dialogue. Choose a reference in the same language and version.", "唯一匹配对白不足，请选择同语言、同版本的参考字幕。", "唯一匹配對白不足，請選擇同語言、同版本的參考字幕。"},
    {APT::ApplyFailed, "Could not switch subtitles. Check the current track and retry.", "切换字幕失败，请检查当前轨道后重试。", "切換字幕失敗，請檢查目前軌道後重試。"},
    {APT::ManualNote, "Positive values delay subtitles; negative values show them earlier. This changes playback only.", "正值延后字幕，负值提前字幕。仅调整播放，不修改文件。", "正值延後字幕，負值提前字幕。僅調整播放，不修改檔案。"},
    {APT::ResetOffset, "Reset offset", "重置偏移", "重設偏移"},
    {APT::HistoryNote, "History is for this playback session. Generated copies are retained in application storage.", "记录仅限本次播放。生成的字幕副本保留在应用存储中。", "紀錄僅限本次播放。產生的字幕副本保留在應用程式儲存空間中。"},
    {APT::HistoryEmpty, "No alignment has been applied in this playback session.", "本次播放尚未应用对齐结果。", "本次播放尚未套用對齊結果。"},
    {APT::ManualOffsetEntry, "Manual offset", "手动偏移", "手動偏移"},
};
// clang-format on

}  // namespace

// Needs no widget or global state besides the constant table, so the result depends only on the
// two arguments.
QString alignmentPanelText(AlignmentPanelText id, const QString& localeName) {
  return textTableCell(kAlignmentPanelRows, id, localeName);
}

QString alignmentPanelText(const QWidget* context, AlignmentPanelText id) {
  // A null context is allowed here: the check comes before AppLocalizations::of() is called, and
  // l10n() supplies the locale name instead. With a widget, its own localizations decide, so the
  // two routes can give different languages if the widget's locale differs from the global one.
  const QString locale = context ? AppLocalizations::of(context).localeName() : l10n().localeName();
  // Both routes end in the overload above, so the choice of locale cannot change how a row is
  // found.
  return alignmentPanelText(id, locale);
}

}  // namespace cdl
