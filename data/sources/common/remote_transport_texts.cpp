/*
 * Looks up the user messages for remote connection failures in a compile-time table with English,
 * Simplified Chinese and Traditional Chinese wording.
 */
#include "data/sources/common/remote_transport_texts.h"

#include "core/l10n/text_table.h"

namespace cdl::sources {
namespace {

constexpr auto kTransportTexts = makeTextTable<TransportText>({
    {TransportText::LanUnavailable,
     "The LAN service is unreachable or failed identity verification.",
     "无法连接局域网服务，或其身份验证失败。", "無法連線區域網路服務，或其身分驗證失敗。"},
    {TransportText::IdentityMismatch, "The service certificate does not match the paired identity.",
     "服务证书与已配对的身份不符。", "服務憑證與已配對的身分不符。"},
    {TransportText::OutsideService, "The connection is outside the paired service.",
     "该连接超出已配对的服务。", "此連線超出已配對的服務。"},
    {TransportText::AdmissionTimedOut, "The remote connection was not admitted in time.",
     "远程连接未能及时获准。", "遠端連線未能及時獲准。"},
});
// Names the last enumerator, so it has to move on when another text is appended to TransportText,
// together with a new row above.
static_assert(kTransportTexts.covers(TransportText::AdmissionTimedOut));

}  // namespace

QString transportText(TransportText text) { return kTransportTexts.text(text); }

}  // namespace cdl::sources
