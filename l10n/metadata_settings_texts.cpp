/*
 * Provides the wording of the TMDB and scraped-metadata settings in English, Simplified Chinese
 * and Traditional Chinese. Each id has one row in a constant table, and the locale overload looks
 * up the row's text for a locale name. The widget overload only works out that name from the
 * widget's localisation first. Some rows are whole sentences, while others are pieces that the
 * caller joins with a number or size.
 */
#include "l10n/metadata_settings_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// One message with its three translations. The table initialises it by position, so a new member
// or a changed order means editing the rows as well; the compiler can't notice two exchanged
// texts, since they have the same type.
struct MetadataSettingsRow {
  MetadataSettingsText id;
  // Pieces keep the spaces that separate them from the inserted value. DatabasePrefix, "5 MB",
  // ImageCachePrefix and "20 MB" join to "Database 5 MB · Image cache 20 MB", and 3 with
  // ItemsSuffix gives "3 items". Trimming a text would run the words together.
  const char* en;
  // ClearAllText tells the user what clearing deletes and what it keeps, and
  // ImageCacheLimitDescription says that locked images stay. These are promises about behaviour,
  // so a change to either operation has to be carried into all three languages.
  const char* hans;
  const char* hant;
};

using MST = MetadataSettingsText;

// clang-format off
const MetadataSettingsRow kMetadataSettingsRows[] = {
    {MST::Cloud, "Cloud", "云端", "雲端"},
    {MST::LocalImport, "Local import", "本地导入", "本機匯入"},
    {MST::InUse, "In use", "生效中", "生效中"},
    {MST::NotInUse, "Not in use", "未生效", "未生效"},
    {MST::ReadFailed, "Metadata could not be read. Existing media remains available.",
     "读取影视信息失败，已有媒体仍可使用。", "讀取影視資訊失敗，已有媒體仍可使用。"},
    {MST::CloudDescription,
     "No token needed. Titles, years, IDs and language go through Cinderlux to TMDB. Videos and "
     "private paths stay local.",
     "无需令牌。片名、年份、ID 和语言经 Cinderlux 发送至 TMDB，视频和私人路径留在本地。",
     "無需權杖。片名、年份、ID 和語言經 Cinderlux 傳送至 TMDB，影片和私人路徑留在本機。"},
    {MST::LocalDescription, "Connect directly with your TMDB token, stored on this device.",
     "使用保存在本设备上的 TMDB 令牌直接连接。", "使用儲存在本裝置上的 TMDB 權杖直接連線。"},
    {MST::TokenRow, "TMDB read access token", "TMDB 读取访问令牌", "TMDB 讀取存取權杖"},
    {MST::Saved, "Saved", "已保存", "已儲存"},
    {MST::NotSet, "Not set", "未设置", "未設定"},
    {MST::EnableCloud, "Enable cloud configuration", "启用云端配置", "啟用雲端設定"},
    {MST::EnableLocal, "Enable local import", "启用本地导入配置", "啟用本機匯入設定"},
    {MST::ConfigureTmdb, "Configure TMDB", "配置 TMDB", "設定 TMDB"},
    {MST::ConfigureDescription,
     "Automatically identifies media. Only titles, years, IDs and language are sent to TMDB.",
     "自动识别影视，仅向 TMDB 发送片名、年份、ID 和语言。",
     "自動識別影視，僅向 TMDB 傳送片名、年份、ID 和語言。"},
    {MST::RemoveCredential, "Remove TMDB credential", "移除 TMDB 凭据", "移除 TMDB 憑證"},
    {MST::Cancel, "Cancel", "取消", "取消"},
    {MST::Save, "Save", "保存", "儲存"},
    {MST::ScrapedMetadata, "Scraped metadata", "刮削元数据", "刮削中繼資料"},
    {MST::ScrapedItems, "Scraped items", "已刮削条目", "已刮削項目"},
    {MST::ItemsSuffix, " items", " 个条目", " 個項目"},
    {MST::Calculating, "Calculating…", "正在计算…", "正在計算…"},
    {MST::StorageUsed, "Storage used", "已用空间", "已用空間"},
    {MST::DatabasePrefix, "Database ", "数据库 ", "資料庫 "},
    {MST::ImageCachePrefix, " · Image cache ", " · 图片缓存 ", " · 圖片快取 "},
    {MST::ImageCacheLimit, "Image cache limit", "图片缓存上限", "圖片快取上限"},
    {MST::ImageCacheLimitDescription, "Removes oldest downloads when full. Locked images are kept.",
     "写满时删除最早下载的图片，已锁定的图片会保留。", "寫滿時刪除最早下載的圖片，已鎖定的圖片會保留。"},
    {MST::ClearAll, "Clear all scraped metadata", "清除所有刮削元数据", "清除所有刮削中繼資料"},
    {MST::ClearAllQuestion, "Clear all scraped metadata?", "清除所有刮削元数据？",
     "清除所有刮削中繼資料？"},
    {MST::ClearAllText,
     "Metadata fetched from TMDB and NFO files, matches and downloaded posters will be deleted. "
     "This cannot be undone. Video files, playback progress, media server metadata and your "
     "manual edits are kept. If TMDB is configured, scraping starts again in the background.",
     "将删除从 TMDB 和 NFO 文件获取的元数据、匹配结果和已下载的海报，且无法撤销。视频文件、播放进度、"
     "媒体服务器元数据和你的手动修改会保留。如已配置 TMDB，将在后台重新刮削。",
     "將刪除從 TMDB 和 NFO 檔案取得的中繼資料、配對結果和已下載的海報，且無法復原。影片檔案、播放進度、"
     "媒體伺服器中繼資料和你的手動修改會保留。如已設定 TMDB，將在背景重新刮削。"},
    {MST::ClearFailed, "Could not clear. Try again later.", "无法清除，请稍后重试。",
     "無法清除，請稍後重試。"},
    {MST::ClearDone, "All scraped metadata was cleared.", "已清除所有刮削元数据。",
     "已清除所有刮削中繼資料。"},
    {MST::PreferencesNotSaved, "Could not save preferences", "无法保存偏好设置", "無法儲存偏好設定"},
};
// clang-format on

}  // namespace

QString metadataSettingsText(MetadataSettingsText id, const QString& localeName) {
  return textTableCell(kMetadataSettingsRows, id, localeName);
}

// The locale is looked up on each call and a string is returned by value. Text already placed in a
// widget therefore stays in its old language until the caller asks again.
QString metadataSettingsText(const QWidget* context, MetadataSettingsText id) {
  return metadataSettingsText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
