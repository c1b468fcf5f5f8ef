/*
 * Turns a message id of the metadata editor into English, Simplified Chinese or Traditional
 * Chinese text. One constant table has a row for each id, covering progress stages, error messages
 * and the labels and notes of the page. The widget overload takes the locale name from the
 * localisation of its context and passes it to the locale overload, which does the lookup. This
 * code keeps no state besides the table, so calls need no particular order.
 */
#include "l10n/metadata_page_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// Rows fill this struct by position, so the members must stay in the order id, en, hans, hant. The
// three texts share one type: swapping two of them still compiles and shows the wrong language. A
// row that leaves out its last text compiles too, with hant null.
struct MetadataPageRow {
  // Ids stand for a use and not for a wording. StageFailed and ErrorOther carry the same sentence
  // in all three languages but have a row each, so a change to one leaves the other as it was.
  MetadataPageText id;
  // Long texts are written as adjacent literals, which the compiler joins without adding a space.
  // The space must therefore sit inside one of the pieces, as in ConfirmNote, where "stay " is
  // followed by "intact."
  const char* en;
  const char* hans;
  // NoTokenDescription spells out the path to the TMDB settings in each language, so renaming that
  // settings entry means editing all three of its texts.
  const char* hant;
};

using MPT = MetadataPageText;

// clang-format off
const MetadataPageRow kMetadataPageRows[] = {
    {MPT::StageCompleted, "Metadata saved", "影视信息已保存", "影視資訊已儲存"},
    {MPT::StageUnmatched, "No matching metadata found", "未找到匹配信息", "找不到配對資訊"},
    {MPT::StageAwaitingSelection, "Waiting for your selection", "等待确认", "等待確認"},
    {MPT::StageFailed, "Metadata could not be read. Existing media remains available.",
     "读取影视信息失败，已有媒体仍可使用。", "讀取影視資訊失敗，已有媒體仍可使用。"},
    {MPT::StageCancelled, "Cancelled or interrupted; saved information is retained",
     "已取消或中断，保留已保存信息", "已取消或中斷，保留已儲存資訊"},
    {MPT::StageWorking, "Looking up metadata…", "正在获取影视信息…", "正在取得影視資訊…"},
    {MPT::StageNone, "Not identified", "尚未识别", "尚未識別"},
    {MPT::ErrorAuth, "Configure a valid TMDB read access token.", "请配置有效的 TMDB 读取访问令牌。",
     "請設定有效的 TMDB 讀取存取權杖。"},
    {MPT::ErrorNetwork, "Network request failed. Please retry when connected.",
     "网络请求失败，请联网后重试。", "網路請求失敗，請連網後重試。"},
    {MPT::ErrorPermission, "The source does not allow reading this attachment.",
     "来源未授权读取此附件。", "來源未授權讀取此附件。"},
    {MPT::ErrorRateLimited, "TMDB is rate limiting requests. Retry later.",
     "TMDB 请求受限，请稍后重试。", "TMDB 請求受限，請稍後重試。"},
    {MPT::ErrorConflict, "Information changed during lookup. Search again.",
     "查询期间信息已更改，请重新查询。", "查詢期間資訊已更改，請重新查詢。"},
    {MPT::ErrorIdentity, "Work identity conflicts. Choose the correct candidate.",
     "作品身份冲突，请选择正确候选。", "作品身分衝突，請選擇正確候選。"},
    {MPT::ErrorOther, "Metadata could not be read. Existing media remains available.",
     "读取影视信息失败，已有媒体仍可使用。", "讀取影視資訊失敗，已有媒體仍可使用。"},
    {MPT::Title, "Metadata", "影视信息", "影視資訊"},
    {MPT::Cancel, "Cancel", "取消", "取消"},
    {MPT::ImportNearby, "Import nearby NFO and artwork", "导入邻近 NFO 和图片", "匯入鄰近 NFO 和圖片"},
    {MPT::RefreshLinked, "Refresh linked work", "刷新已关联作品", "重新整理已關聯作品"},
    {MPT::IdentifyHeading, "Identify / rematch", "识别 / 重新匹配", "識別 / 重新配對"},
    {MPT::IdentifyNote,
     "Automatically identifies media. Only titles, years, IDs and language are sent to TMDB.",
     "自动识别影视，仅向 TMDB 发送片名、年份、ID 和语言。",
     "自動識別影視，僅向 TMDB 傳送片名、年份、ID 和語言。"},
    {MPT::NoToken, "No TMDB token configured.", "尚未配置 TMDB 令牌。", "尚未設定 TMDB 權杖。"},
    {MPT::NoTokenDescription, "Add a read access token in Settings → TMDB to search.",
     "请在“设置 → TMDB”中配置读取访问令牌后再搜索。", "請在「設定 → TMDB」中設定讀取存取權杖後再搜尋。"},
    {MPT::TitleOrName, "Title or name", "作品名称", "作品名稱"},
    {MPT::YearOptional, "Year (optional)", "年份（可选）", "年份（選填）"},
    {MPT::TmdbIdOptional, "TMDB ID (optional)", "TMDB ID（可选）", "TMDB ID（選填）"},
    {MPT::Movies, "Movies", "电影", "電影"},
    {MPT::Series, "Series", "剧集", "影集"},
    {MPT::SearchTmdb, "Search TMDB", "搜索 TMDB", "搜尋 TMDB"},
    {MPT::ChooseWork, "Choose a work", "选择作品", "選擇作品"},
    {MPT::ConfirmMatch, "Confirm this match", "确认匹配", "確認配對"},
    {MPT::ChooseSeasonEpisode, "Choose season / episode", "选择季 / 集", "選擇季 / 集"},
    {MPT::ConfirmNote,
     "Locked fields and artwork will be retained. Playback progress and resource versions stay "
     "intact.",
     "保留已锁定字段和海报，播放进度及资源版本不受影响。",
     "保留已鎖定欄位和海報，播放進度及資源版本不受影響。"},
    {MPT::EditFields, "Edit and lock fields", "编辑并锁定字段", "編輯並鎖定欄位"},
    {MPT::EditTitle, "Edit title", "修正标题", "修正標題"},
    {MPT::OriginalTitle, "Original title", "原名", "原名"},
    {MPT::Overview, "Overview", "简介", "簡介"},
    {MPT::SourceMissing, "Source file missing", "来源文件已缺失", "來源檔案已遺失"},
    {MPT::RestoreAutomatic, "Restore automatic value", "恢复自动来源", "恢復自動來源"},
    {MPT::Save, "Save", "保存", "儲存"},
    {MPT::InvalidYear, "Invalid year", "年份无效", "年份無效"},
    {MPT::ChooseArtwork, "Choose artwork", "选择海报", "選擇海報"},
    {MPT::ArtworkLocked, "Artwork locked", "海报已锁定", "海報已鎖定"},
    {MPT::LoadMore, "Load more", "加载更多", "載入更多"},
    {MPT::ClearArtworkCache, "Clear artwork cache", "清理图片缓存", "清理圖片快取"},
    {MPT::ResetMatch, "Reset match", "重置匹配", "重設配對"},
    {MPT::ResetNote,
     "Remove imported fields and the work association. User overrides, locked artwork and "
     "playback data are retained.",
     "清除导入字段和作品关联，保留用户修改、锁定海报及播放数据。",
     "清除匯入欄位和作品關聯，保留使用者修改、鎖定海報及播放資料。"},
};
// clang-format on

}  // namespace

QString metadataPageText(MetadataPageText id, const QString& localeName) {
  return textTableCell(kMetadataPageRows, id, localeName);
}

// The argument order tells the two overloads apart: with the id first, the inner call reaches the
// locale overload and does not call itself again.
QString metadataPageText(const QWidget* context, MetadataPageText id) {
  return metadataPageText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
