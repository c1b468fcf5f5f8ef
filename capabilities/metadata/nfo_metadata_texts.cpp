/*
 * Holds the wording of each NFO failure in English, simplified and traditional Chinese in a table
 * built at compile time, from which the lookup picks by text id and current language.
 */
#include "capabilities/metadata/nfo_metadata_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

constexpr auto kNfoTexts = makeTextTable<NfoText>({
    {NfoText::needsAttachment, "NFO details need an attachment reference", "NFO 详情需要附件引用",
     "NFO 詳細資訊需要附件參照"},
    {NfoText::tooLarge, "The NFO is larger than 1 MiB", "NFO 超过 1 MiB", "NFO 超過 1 MiB"},
    {NfoText::declarations, "DTD and entity declarations are not allowed in NFO",
     "NFO 不允许 DTD 或实体声明", "NFO 不允許 DTD 或實體宣告"},
    {NfoText::tooManyNodes, "The NFO has too many nodes", "NFO 节点过多", "NFO 節點過多"},
    {NfoText::nestedTooDeeply, "The NFO is nested too deeply", "NFO 嵌套过深", "NFO 巢狀過深"},
    {NfoText::unsupportedItemType, "Unsupported NFO item type", "不支持的 NFO 对象类型",
     "不支援的 NFO 物件類型"},
    {NfoText::fieldTooLong, "An NFO field is too long", "NFO 字段过长", "NFO 欄位過長"},
    {NfoText::unparsable, "Could not parse the NFO", "NFO 解析失败", "NFO 解析失敗"},
});
// This is the last value of the enum; one added after it needs its own row and belongs in this
// check.
static_assert(kNfoTexts.covers(NfoText::unparsable));

}  // namespace

QString nfoText(NfoText id) { return kNfoTexts.text(id); }

}  // namespace cdl
