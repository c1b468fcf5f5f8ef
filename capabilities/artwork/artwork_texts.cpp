/*
 * Holds the wording of the artwork messages in one table, built at compile time with an English, a
 * Simplified Chinese and a Traditional Chinese text for each id, and answers lookups from it in
 * the current language.
 */
#include "capabilities/artwork/artwork_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

constexpr auto kArtworkTexts = makeTextTable<ArtworkText>({
    {ArtworkText::Cancelled, "Image loading was cancelled", "图片加载已取消", "圖片載入已取消"},
    {ArtworkText::Busy, "Wait for the image to finish loading", "请等待图片加载完成",
     "請等待圖片載入完成"},
    {ArtworkText::AddressNotAuthorized, "The image address is not authorized", "图片地址未经授权",
     "圖片位址未經授權"},
    {ArtworkText::EmptyOrTooLarge, "The image is empty or too large", "图片为空或过大",
     "圖片為空或過大"},
    {ArtworkText::UnsupportedContent, "Unsupported image content type", "不支持的图片内容类型",
     "不支援的圖片內容類型"},
    {ArtworkText::InvalidTypeOrSize, "Invalid image type or size", "图片类型或大小无效",
     "圖片類型或大小無效"},
    {ArtworkText::DecodedTooLarge, "The decoded image is too large", "图片解码尺寸过大",
     "圖片解碼尺寸過大"},
    {ArtworkText::ImageTooLarge, "Image too large", "图片过大", "圖片過大"},
    {ArtworkText::CacheFull, "Not enough image cache space", "图片缓存额度不足",
     "圖片快取額度不足"},
});
// Names the last enumerator, so an id appended after CacheFull should take its place here along
// with its new row above.
static_assert(kArtworkTexts.covers(ArtworkText::CacheFull));

}  // namespace

QString artworkText(ArtworkText id) { return kArtworkTexts.text(id); }

}  // namespace cdl
