/*
 * Keeps the sidecar texts in one compile-time table, each with an English, a Simplified Chinese
 * and a Traditional Chinese wording, and looks them up by id.
 */
#include "capabilities/metadata/sidecar_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

constexpr auto kSidecarTexts = makeTextTable<SidecarText>({
    {SidecarText::sourceChanged, "The source configuration changed", "来源配置已改变",
     "來源設定已變更"},
    {SidecarText::cursorStuck, "The paging cursor did not advance", "分页游标未前进",
     "分頁游標未前進"},
    {SidecarText::catalogTooLarge, "The catalog is too large. Narrow the metadata scope",
     "目录过大，请缩小元数据范围", "目錄過大，請縮小中繼資料範圍"},
    {SidecarText::reloadCandidates, "Reload the candidates", "请重新加载候选", "請重新載入候選"},
    {SidecarText::invalidLocalCandidate, "Invalid local candidate", "无效的本地候选",
     "無效的本機候選"},
});
// Names the last enumerator; move it along when an id is appended.
static_assert(kSidecarTexts.covers(SidecarText::invalidLocalCandidate));

}  // namespace

QString sidecarText(SidecarText id) { return kSidecarTexts.text(id); }

}  // namespace cdl
