/*
 * Holds the assistant's user texts in English and in simplified and traditional Chinese, and looks
 * one up for the current language.
 */
#include "data/assistant/assistant_texts.h"

#include "core/l10n/text_table.h"

namespace cdl::assistant {

namespace {

constexpr auto kAssistantTexts = makeTextTable<AssistantText>({
    {AssistantText::invalidConfig,
     "Enter a valid HTTPS API base URL (http only for a server on this device, such as "
     "http://127.0.0.1:11434/v1), model and output limit (128–16384)",
     "请输入有效的 HTTPS API 基础地址（仅本机服务器可用 http，例如 "
     "http://127.0.0.1:11434/v1）、模型和输出上限（128–16384）",
     "請輸入有效的 HTTPS API 基礎位址（僅本機伺服器可用 http，例如 "
     "http://127.0.0.1:11434/v1）、模型和輸出上限（128–16384）"},
});
// Stops the build if the table has no entry for this text, so a lookup cannot miss it.
static_assert(kAssistantTexts.covers(AssistantText::invalidConfig));

}  // namespace

QString assistantText(AssistantText text) { return kAssistantTexts.text(text); }

}  // namespace cdl::assistant
