/*
 * Keeps the English, Simplified Chinese and Traditional Chinese wording of the external services'
 * messages in one compile-time table, and answers a lookup by text id and language from it.
 */
#include "capabilities/assistant/external/external_texts.h"

#include "core/l10n/text_table.h"

namespace cdl::assistant {

namespace {

// Rows that end in a space, a colon or an opening bracket are halves of a sentence that the caller
// completes, so their spacing and full-width punctuation belong to the text and must not be
// trimmed.
constexpr auto kExternalTexts = makeTextTable<ExternalText>({
    {ExternalText::WebSearch, "Web search", "联网搜索", "聯網搜尋"},
    {ExternalText::RootAddress, "Enter the service root address, e.g. ", "请输入服务根地址，例如 ",
     "請輸入服務根位址，例如 "},
    {ExternalText::HttpsRequired,
     "Public addresses must use HTTPS; HTTP is only allowed for LAN or local addresses",
     "公网地址必须使用 HTTPS；HTTP 仅允许局域网或本机地址",
     "公開網路位址必須使用 HTTPS；HTTP 僅允許區域網路或本機位址"},
    {ExternalText::TokenMissing, "Please enter the access token", "请填写访问令牌",
     "請填寫存取權杖"},
    {ExternalText::TimedOut, "Connection timed out", "连接超时", "連線逾時"},
    {ExternalText::Unreachable, "Cannot connect to this address", "无法连接到这个地址",
     "無法連線到這個位址"},
    {ExternalText::TlsFailed, "TLS certificate verification failed", "TLS 证书校验失败",
     "TLS 憑證驗證失敗"},
    {ExternalText::TooLarge, "The service returned too much data", "服务返回的数据过大",
     "服務傳回的資料過大"},
    {ExternalText::Rejected, "The service rejected the request: ", "服务拒绝了请求：",
     "服務拒絕了請求："},
    {ExternalText::ServiceErrorOpen, "The service returned an error (", "服务返回错误（",
     "服務傳回錯誤（"},
    {ExternalText::ServiceErrorClose, ")", "）", "）"},
    {ExternalText::InvalidToken, "Invalid access token", "访问令牌无效", "存取權杖無效"},
    {ExternalText::NoEndpoint, "This address does not offer an MCP endpoint",
     "这个地址没有提供 MCP 入口", "這個位址沒有提供 MCP 入口"},
});
// Names the enum's last value; an id appended after it has to be named here instead.
static_assert(kExternalTexts.covers(ExternalText::NoEndpoint));

}  // namespace

QString externalText(ExternalText id, TextLanguage language) {
  return kExternalTexts.text(id, language);
}

}  // namespace cdl::assistant
