/*
 * Supplies the home screen's wording in three languages through one table, looked up by locale
 * name or by the widget's window. Texts with a count are stored as pieces around the number, not
 * with markers, so the caller joins them in order.
 */
#include "l10n/home_page_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// Has the four fields the shared lookup template reads, in the order the table rows give them.
struct HomePageTextRow {
  HomePageText id;
  const char* en;
  const char* hans;
  const char* hant;
};

using HT = HomePageText;

// clang-format off
const HomePageTextRow kHomePageTextRows[] = {
    {HT::ContinueWatching, "Continue watching", "继续观看", "繼續觀看"},
    {HT::RecentlyAdded, "Recently added", "最近添加", "最近添加"},
    {HT::Movies, "Movies", "电影", "電影"},
    {HT::TvShows, "TV shows", "电视剧", "電視劇"},
    {HT::All, "All · ", "全部 · ", "全部 · "},
    {HT::NoMediaFound, "No media found in your file sources. Rescan or check the folder naming.",
     "文件源中暂无可识别的媒体，请重新扫描或检查文件命名", "檔案來源中尚無可辨識的媒體，請重新掃描或檢查檔名"},
    {HT::NoFileSources, "No file sources yet. Add a folder to a connection under Sources.",
     "还没有文件源。请在「来源」中为连接添加文件夹", "尚無檔案來源。請在「來源」中為連線新增資料夾"},
    {HT::AddVideos, "Add videos", "添加视频", "新增影片"},
    {HT::RootFolder, "Root folder", "根目录", "根目錄"},
    {HT::FindingVideos, "Finding videos · ", "正在查找视频 · 已发现 ", "正在尋找影片 · 已發現 "},
    {HT::Found, " found", " 个", " 個"},
    {HT::ScanInterrupted, "Scan interrupted. Videos already found are available.",
     "扫描中断，已发现的视频仍可播放。", "掃描中斷，已發現的影片仍可播放。"},
    {HT::NoVideosInScope, "No videos found in this scope.", "该范围暂未发现视频。", "此範圍暫未發現影片。"},
    {HT::Retry, "Retry", "重试", "重試"},
    {HT::ChooseAnotherFolder, "Choose another folder", "调整扫描范围", "調整掃描範圍"},
    {HT::ScanFailedShort, "Scan failed", "扫描失败", "掃描失敗"},
    {HT::ScanInterruptedShort, "Scan interrupted", "扫描中断", "掃描中斷"},
};
// clang-format on

}  // namespace

// FindingVideos, 7 and Found join to "Finding videos · 7 found", or "正在查找视频 · 已发现 7 个" in
// Simplified Chinese. The spaces belong to the pieces, so trimming a cell would run the words into
// the number.
QString homePageText(HomePageText id, const QString& localeName) {
  return textTableCell(kHomePageTextRows, id, localeName);
}

QString homePageText(const QWidget* context, HomePageText id) {
  return homePageText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
