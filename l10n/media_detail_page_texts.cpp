/*
 * Supplies the media detail page's wording, choosing the language from the widget's window or from
 * a given locale name. Texts with variable parts use named markers in braces, which are returned
 * as they stand for the caller to replace.
 */
#include "l10n/media_detail_page_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// Columns are matched by position, so a new row must list English, Simplified and then Traditional
// Chinese.
struct MediaDetailPageRow {
  MediaDetailPageText id;
  const char* en;
  const char* hans;
  const char* hant;
};

using MDT = MediaDetailPageText;

// clang-format off
const MediaDetailPageRow kMediaDetailPageRows[] = {
    {MDT::Loading, "Loading…", "正在加载…", "正在載入…"},
    {MDT::Metadata, "Metadata", "影视信息", "影視資訊"},
    {MDT::AudioSubtitleDebug, "Audio & subtitle debug", "音频与字幕调试", "音訊與字幕除錯"},
    {MDT::ChooseVersion, "Choose a version. Each version keeps its own playback timeline.",
     "选择资源版本播放；不同版本不自动换算时间轴", "選擇資源版本播放；不同版本不自動換算時間軸"},
    {MDT::Versions, "Versions", "版本", "版本"},
    {MDT::ChooseEpisode, "Choose an episode", "选择单集", "選擇單集"},
    {MDT::SeasonN, "Season {n}", "第 {n} 季", "第 {n} 季"},
    {MDT::EpisodeN, "Episode {n}", "第 {n} 集", "第 {n} 集"},
    {MDT::WatchHistory, "Watch history", "播放历史", "播放歷史"},
    {MDT::NotSynced,
     "This media is not synced yet. Check its source and sync status in Settings.",
     "此影片尚未加入同步，暂时无法查看共享播放历史。请在设置中检查来源和同步状态。",
     "此影片尚未加入同步，暫時無法查看共享播放歷史。請在設定中檢查來源和同步狀態。"},
    {MDT::SyncFailed, "Sync could not finish ({code}). Cached data is retained.",
     "同步未完成（{code}），缓存数据已保留。", "同步未完成（{code}），快取資料已保留。"},
    {MDT::Back, "Back", "返回", "返回"},
    {MDT::Close, "Close", "关闭", "關閉"},
    {MDT::RuntimeMinutes, "{n} min", "{n} 分钟", "{n} 分鐘"},
    {MDT::Play, "Play", "播放", "播放"},
    {MDT::ContinueWatching, "Continue watching", "继续观看", "繼續觀看"},
    {MDT::EpisodeLine, "S{season} E{episode}", "第{season}季 第{episode}集",
     "第{season}季 第{episode}集"},
    {MDT::CastAndCrew, "Cast & Crew", "演职人员", "演職人員"},
};
// clang-format on

}  // namespace

// The markers are not QString::arg ones, so the caller substitutes them by name: EpisodeLine with
// season 2 and episode 5 becomes "S2 E5". A marker's spelling must stay the same in all three
// columns, or one language would show the raw braces.
QString mediaDetailPageText(MediaDetailPageText id, const QString& localeName) {
  return textTableCell(kMediaDetailPageRows, id, localeName);
}

QString mediaDetailPageText(const QWidget* context, MediaDetailPageText id) {
  return mediaDetailPageText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
