/*
 * Holds the English, Simplified Chinese and Traditional Chinese wording of the metadata store's
 * messages in one compile-time table, from which the function at the end looks a message up by its
 * enum value.
 */
#include "data/metadata/metadata_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

// The noMedia texts end in a space or a full-width colon, so a caller can append directly to them.
constexpr auto kTexts = makeTextTable<MetadataStoreText>({
    {MetadataStoreText::revisionConflict, "The information changed. Reload and try again",
     "信息已更改，请重新加载后操作", "資訊已變更，請重新載入後操作"},
    {MetadataStoreText::workConflict, "Work ID conflict; manual confirmation needed",
     "作品 ID 冲突，需要人工确认", "作品 ID 衝突，需要人工確認"},
    {MetadataStoreText::invalidField, "Invalid field value", "字段值无效", "欄位值無效"},
    {MetadataStoreText::posterNotOfWork, "The poster does not belong to this work",
     "海报不属于当前作品", "海報不屬於目前作品"},
    {MetadataStoreText::hierarchyConflict, "The series or season identity conflicts",
     "剧集或季的身份存在冲突", "劇集或季的身分存在衝突"},
    {MetadataStoreText::settingsUnavailable, "metadata settings unavailable", "元数据设置不可用",
     "中繼資料設定無法使用"},
    {MetadataStoreText::noMedia, "No media ", "没有此媒体：", "沒有此媒體："},
});
// Names the last enumerator; a value added after it needs an entry above and its name here.
static_assert(kTexts.covers(MetadataStoreText::noMedia));

}  // namespace

QString metadataStoreText(MetadataStoreText text) { return kTexts.text(text); }

}  // namespace cdl
