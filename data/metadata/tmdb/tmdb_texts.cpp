/*
 * Holds the wording of each TmdbText value in English, Simplified Chinese and Traditional Chinese,
 * and looks it up on request. The table is built at compile time, and a static_assert checks its
 * coverage before tmdbText can read it.
 */
#include "data/metadata/tmdb/tmdb_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

// Rows follow the order of the enumerators in TmdbText. The transport tests compare several of the
// English strings literally, so rewording one here means changing it there too.
constexpr auto kTmdbTexts = makeTextTable<TmdbText>({
    {TmdbText::NoToken, "Configure a TMDB read access token", "请配置 TMDB 读取访问令牌",
     "請設定 TMDB 讀取存取權杖"},
    {TmdbText::Cancelled, "The query was cancelled", "查询已取消", "查詢已取消"},
    {TmdbText::AuthenticationFailed, "TMDB authentication failed. Update the token",
     "TMDB 认证失败，请更新令牌", "TMDB 認證失敗，請更新權杖"},
    {TmdbText::NotFound, "The TMDB item does not exist", "TMDB 对象不存在", "TMDB 物件不存在"},
    {TmdbText::RequestFailed, "The TMDB request failed", "TMDB 请求失败", "TMDB 請求失敗"},
    {TmdbText::RateLimited, "TMDB is rate limiting requests. Try again later",
     "TMDB 请求受限，请稍后重试", "TMDB 請求受限，請稍後重試"},
    {TmdbText::TemporarilyUnavailable, "TMDB is temporarily unavailable", "TMDB 暂时不可用",
     "TMDB 暫時無法使用"},
    {TmdbText::TooLarge, "The TMDB response is too large", "TMDB 响应过大", "TMDB 回應過大"},
    {TmdbText::InvalidFormat, "Invalid TMDB response format", "TMDB 响应格式无效",
     "TMDB 回應格式無效"},
    {TmdbText::CannotConnect, "Cannot connect to TMDB. Check the network",
     "无法连接 TMDB，请检查网络", "無法連線 TMDB，請檢查網路"},
    {TmdbText::NoAttachments, "TMDB does not read source attachments", "TMDB 不读取来源附件",
     "TMDB 不讀取來源附件"},
    {TmdbText::InvalidReference, "Invalid TMDB ID or season/episode number",
     "TMDB ID 或季集编号无效", "TMDB ID 或季集編號無效"},
    {TmdbText::IdentifySeriesFirst, "Identify the series first, then choose the season and episode",
     "请先识别剧集，再选择季集", "請先識別劇集，再選擇季集"},
    {TmdbText::DetailsNeedReference, "Details need a TMDB reference", "详情需要 TMDB 引用",
     "詳細資訊需要 TMDB 參照"},
    {TmdbText::InvalidIdentity, "Invalid TMDB item identity or title", "TMDB 对象身份或标题无效",
     "TMDB 物件身分或標題無效"},
});
// The check names the last enumerator explicitly. A value added after InvalidIdentity needs both a
// row above and this argument moved on to it.
static_assert(kTmdbTexts.covers(TmdbText::InvalidIdentity));

}  // namespace

QString tmdbText(TmdbText text) { return kTmdbTexts.text(text); }

}  // namespace cdl
