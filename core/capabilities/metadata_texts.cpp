/*
 * Keeps the fixed user messages of the metadata code in three languages and picks one by
 * enumerator and language code. An empty code follows the process's current language.
 */
#include "core/capabilities/metadata_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

constexpr auto kMetadataTexts = makeTextTable<MetadataText>({
    {MetadataText::InvalidQuery, "Invalid metadata query parameters", "元数据查询参数无效",
     "中繼資料查詢參數無效"},
    {MetadataText::UnsupportedQuery, "This metadata instance does not support that query",
     "此元数据实例不支持该查询", "此中繼資料實例不支援該查詢"},
    {MetadataText::UnsupportedMediaType, "Metadata for this media type is not supported",
     "不支持此媒体类型的元数据", "不支援此媒體類型的中繼資料"},
    {MetadataText::DuplicatePlugin, "Invalid or duplicate metadata plugin", "元数据插件无效或重复",
     "中繼資料外掛無效或重複"},
    {MetadataText::UnreadableRecord, "The stored metadata record cannot be read.",
     "无法读取已保存的元数据记录。", "無法讀取已儲存的中繼資料記錄。"},
});
// Name the new last enumerator here when the enum grows: one added without a row would otherwise
// still compile, and its text would come out empty.
static_assert(kMetadataTexts.covers(MetadataText::UnreadableRecord));

}  // namespace

QString metadataText(MetadataText id, const QString& language) {
  return kMetadataTexts.text(id, textLanguageFromCode(language));
}

}  // namespace cdl
