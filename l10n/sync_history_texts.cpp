/*
 * Supplies the wording for the watch history, its actions and the names of its playback events in
 * three languages. Lookups by widget are turned into lookups by locale name, which read a constant
 * table through textTableCell. One text, the sync failure, contains a named placeholder and has
 * its own function that fills it in.
 */
#include "l10n/sync_history_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// Positional like its rows: id, English, Simplified, Traditional. The {code} placeholder of
// SyncFailed must be spelled the same in all three strings, or the failure text would show it
// unreplaced in that language.
struct SyncHistoryTextRow {
  SyncHistoryText id;
  const char* en;
  const char* hans;
  const char* hant;
};

using SHT = SyncHistoryText;

// clang-format off
const SyncHistoryTextRow kSyncHistoryTextRows[] = {
    {SHT::Title, "Watch history", "播放历史", "播放歷史"},
    {SHT::NoSharedRecords, "No shared records yet.", "暂无共享记录。", "尚無共享紀錄。"},
    {SHT::SyncFailed, "Sync could not finish ({code}). Cached data is retained.",
     "同步未能完成（{code}）。已保留缓存数据。", "同步未能完成（{code}）。已保留快取資料。"},
    {SHT::CurrentResumePoint, "Current resume point", "当前续播位置", "目前續播位置"},
    {SHT::SyncNow, "Sync now", "立即同步", "立即同步"},
    {SHT::SharedArtwork, "Shared artwork and metadata", "共享封面与元数据", "共享封面與中繼資料"},
    {SHT::MarkWatched, "Mark watched", "标记为已看", "標記為已看"},
    {SHT::MarkUnwatched, "Mark unwatched", "标记为未看", "標記為未看"},
    {SHT::ClearProgress, "Clear current progress", "清除当前进度", "清除目前進度"},
    {SHT::ConfirmReplacement, "Confirm content replacement", "确认内容已替换", "確認內容已替換"},
    {SHT::ReplacementMessage,
     "Register a new resource identity for this content? Its old watch history will remain with the original resource.",
     "要为此内容登记新的资源标识吗？其旧的播放历史将保留在原资源上。",
     "要為此內容登記新的資源識別嗎？其舊的播放歷史將保留在原資源上。"},
    {SHT::NoHistory, "No watch history yet.", "暂无播放历史。", "尚無播放歷史。"},
    {SHT::RestorePoint, "Restore this point", "恢复到此位置", "還原到此位置"},
    {SHT::RestoreMessage,
     "Save the current point to history and start a new session at the selected point?",
     "将当前位置保存到历史，并从所选位置开始新的播放会话？",
     "將目前位置儲存到歷史，並從所選位置開始新的播放工作階段？"},
    {SHT::Cancel, "Cancel", "取消", "取消"},
    {SHT::VersionConflict,
     "Your proposal is retained. Review the latest state before choosing which change to keep.",
     "你的更改已保留。请先查看最新状态，再选择保留哪项更改。",
     "你的變更已保留。請先檢視最新狀態，再選擇保留哪項變更。"},
    {SHT::NotSynced, "This media is not synced yet. Check its source and sync status in Settings.",
     "此媒体尚未同步。请在设置中检查其来源和同步状态。",
     "此媒體尚未同步。請在設定中檢查其來源和同步狀態。"},
    {SHT::EventStart, "Playback started", "开始播放", "開始播放"},
    {SHT::EventBackground, "App backgrounded", "应用转入后台", "應用程式轉入背景"},
    {SHT::EventMarkWatched, "Marked as watched", "已标记为已看", "已標記為已看"},
    {SHT::EventMarkUnwatched, "Marked as unwatched", "已标记为未看", "已標記為未看"},
    {SHT::EventClear, "Progress cleared", "进度已清除", "進度已清除"},
    {SHT::EventRestoreBefore, "Before restoring progress", "恢复进度之前", "還原進度之前"},
    {SHT::EventRestore, "Progress restored", "进度已恢复", "進度已還原"},
    {SHT::EventPause, "Paused", "已暂停", "已暫停"},
    {SHT::EventComplete, "Completed", "已看完", "已看完"},
    {SHT::EventExit, "Player closed", "播放器已关闭", "播放器已關閉"},
    {SHT::EventSeekBefore, "Before seeking", "跳转之前", "跳轉之前"},
    {SHT::EventSaved, "Progress saved", "进度已保存", "進度已儲存"},
    {SHT::EventOther, "Event", "事件", "事件"},
};
// clang-format on

}  // namespace

// Returns the stored text without filling anything in, so asking for SyncFailed here gives a
// sentence that still contains "{code}".
QString syncHistoryText(SyncHistoryText id, const QString& localeName) {
  return textTableCell(kSyncHistoryTextRows, id, localeName);
}

QString syncHistoryText(const QWidget* context, SyncHistoryText id) {
  return syncHistoryText(id, AppLocalizations::of(context).localeName());
}

// Use this for SyncFailed instead of the plain lookup. With the code "timeout" the English result
// is "Sync could not finish (timeout). Cached data is retained."; an empty code leaves empty
// brackets.
QString syncHistoryFailureText(const QWidget* context, const QString& code) {
  // The placeholder is a name in braces, which QString::arg does not recognise, hence replace. It
  // edits the temporary string returned by the lookup, so the table is untouched, and the code
  // goes in literally: a "%1" inside it stays as it is.
  return syncHistoryText(context, SyncHistoryText::SyncFailed)
      .replace(QStringLiteral("{code}"), code);
}

}  // namespace cdl
