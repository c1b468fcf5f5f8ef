#include "core/capabilities/metadata_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

// English only until they are translated: the Chinese cells stay empty and show the English.
constexpr auto kMetadataTexts = makeTextTable<MetadataText>({
    {MetadataText::InvalidQuery, "Invalid metadata query parameters"},
    {MetadataText::UnsupportedQuery, "This metadata instance does not support that query"},
    {MetadataText::UnsupportedMediaType, "Metadata for this media type is not supported"},
    {MetadataText::DuplicatePlugin, "Invalid or duplicate metadata plugin"},
    {MetadataText::UnreadableRecord, "The stored metadata record cannot be read."},
});
static_assert(kMetadataTexts.covers(MetadataText::UnreadableRecord));

}  // namespace

QString metadataText(MetadataText id, const QString& language) {
  return kMetadataTexts.text(id, textLanguageFromCode(language));
}

}  // namespace cdl
