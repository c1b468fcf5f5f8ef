/*
 * Answers a text id from a table built at compile time, with English, Simplified and Traditional
 * Chinese wordings; a failed coverage check stops the build.
 */
#include "capabilities/metadata/metadata_runner_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

constexpr auto kMetadataRunnerTexts = makeTextTable<MetadataRunnerText>({
    {MetadataRunnerText::backgroundFailed, "Background identification failed", "后台识别失败",
     "背景識別失敗"},
});
static_assert(kMetadataRunnerTexts.covers(MetadataRunnerText::backgroundFailed));

}  // namespace

QString metadataRunnerText(MetadataRunnerText id) { return kMetadataRunnerTexts.text(id); }

}  // namespace cdl
