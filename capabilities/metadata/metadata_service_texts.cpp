/*
 * Holds the user messages for one enum in a constexpr table and looks them up by id. Each row ties
 * an enumerator to its English, Simplified Chinese and Traditional Chinese wording, and the lookup
 * hands the id to the table, which supplies the text.
 */
#include "capabilities/metadata/metadata_service_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

// Rows stand in the enum's order. A new enumerator needs its own row here, with the wordings in
// the same order: English, Simplified, Traditional.
constexpr auto kMetadataServiceTexts = makeTextTable<MetadataServiceText>({
    {MetadataServiceText::queryExpired, "The query expired or was cancelled", "查询已过期或已取消",
     "查詢已過期或已取消"},
    {MetadataServiceText::tmdbSettingsChanged, "The TMDB settings changed", "TMDB 配置已改变",
     "TMDB 設定已變更"},
    {MetadataServiceText::searchAgain, "Search for candidates again", "请重新查询候选",
     "請重新查詢候選"},
    {MetadataServiceText::chooseSeasonEpisode, "Choose a specific season and episode first",
     "请先选择具体季集", "請先選擇具體季集"},
    {MetadataServiceText::candidateNotInQuery, "The candidate does not belong to this query",
     "候选不属于此查询", "候選不屬於此查詢"},
    {MetadataServiceText::detailIdentityMismatch, "Detail identity does not match",
     "详情身份不匹配", "詳細資訊身分不相符"},
    {MetadataServiceText::seasonMissing, "The episode's season does not exist", "单集所属季不存在",
     "單集所屬季不存在"},
    {MetadataServiceText::chooseSeriesFirst, "Choose a series first", "请先选择剧集",
     "請先選擇劇集"},
    {MetadataServiceText::confirmMatchFirst, "Confirm the match first", "请先确认匹配",
     "請先確認比對"},
    {MetadataServiceText::serverSourceMissing, "The media server of this match is not configured",
     "此匹配的媒体服务器未配置", "此比對的媒體伺服器未設定"},
    {MetadataServiceText::sourceConfigurationChanged, "The source configuration changed",
     "来源配置已改变", "來源設定已變更"},
    {MetadataServiceText::pagingStalled, "The paging cursor did not advance", "分页游标未前进",
     "分頁游標未前進"},
    {MetadataServiceText::catalogTooLarge, "The catalog is too large. Narrow the metadata scope",
     "目录过大，请缩小元数据范围", "目錄過大，請縮小中繼資料範圍"},
    {MetadataServiceText::reloadCandidates, "Reload the candidates", "请重新加载候选",
     "請重新載入候選"},
    {MetadataServiceText::invalidLocalCandidate, "Invalid local candidate", "无效的本地候选",
     "無效的本機候選"},
});
// Names the last enumerator, so one appended after it must take its place here; otherwise the
// build goes on checking against the old end.
static_assert(kMetadataServiceTexts.covers(MetadataServiceText::invalidLocalCandidate));

}  // namespace

QString metadataServiceText(MetadataServiceText id) { return kMetadataServiceTexts.text(id); }

}  // namespace cdl
