/*
 * Looks up the user texts of the remote access settings by id and language. The table is a
 * compile-time constant whose rows pair an id with its English, Simplified Chinese and Traditional
 * Chinese text. It has internal linkage, so other code reaches it through remoteText, which first
 * turns the language code into the table's own language value.
 */
#include "data/remote_access/remote_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

// The three texts of a row are told apart by position alone, so swapping two of them compiles and
// shows the wrong language. Rows stand in the order of the enum. A placeholder such as %1 has to
// appear in all three texts of its row.
constexpr auto kRemoteTexts = makeTextTable<RemoteText>({
    {RemoteText::UnknownField, "Unknown remote access field.", "未知的远程访问字段。",
     "未知的遠端存取欄位。"},
    {RemoteText::MalformedRemote, "The remote access settings are malformed.",
     "远程访问设置格式错误。", "遠端存取設定格式錯誤。"},
    {RemoteText::InvalidOwner, "Invalid source owner", "来源所有者无效", "來源擁有者無效"},
    {RemoteText::ChooseProxy, "Choose the proxy to use for remote access.",
     "请选择远程访问使用的代理。", "請選擇遠端存取使用的代理。"},
    {RemoteText::LanNeedsHttps,
     "Automatic LAN access needs an HTTPS endpoint and a paired certificate SHA-256.",
     "自动局域网访问需要 HTTPS 地址和已配对证书的 SHA-256。",
     "自動區域網路存取需要 HTTPS 位址和已配對憑證的 SHA-256。"},
    {RemoteText::InvalidEndpoint, "Remote access needs a valid HTTP(S) or SMB service endpoint.",
     "远程访问需要有效的 HTTP(S) 或 SMB 服务地址。",
     "遠端存取需要有效的 HTTP(S) 或 SMB 服務位址。"},
    {RemoteText::UuidOnlyInCredential, "The UUID may only be stored in the credential.",
     "UUID 只能保存在凭据中。", "UUID 只能儲存在憑證中。"},
    {RemoteText::InvalidRoute, "Invalid proxy name, remotePort or credential reference.",
     "代理名称、remotePort 或凭据引用无效。", "代理名稱、remotePort 或憑證參照無效。"},
    {RemoteText::PlatformRequestFailed, "Platform request failed: %1", "平台请求失败：%1",
     "平台請求失敗：%1"},
    {RemoteText::InvalidProxyHost, "Invalid proxy host or configuration length.",
     "代理主机或配置长度无效。", "代理主機或設定長度無效。"},
    {RemoteText::InvalidTlsServerName, "Invalid proxy TLS server name.",
     "代理 TLS 服务器名称无效。", "代理 TLS 伺服器名稱無效。"},
    {RemoteText::PairingNeedsVerifiedTls,
     "Pairing needs a VLESS TLS/REALITY outbound with certificate verification on.",
     "配对需要开启证书验证的 VLESS TLS/REALITY 出站。",
     "配對需要開啟憑證驗證的 VLESS TLS/REALITY 出站。"},
    {RemoteText::CaHoldsPrivateKey, "The CA configuration cannot contain a private key.",
     "CA 配置不能包含私钥。", "CA 設定不能包含私密金鑰。"},
    {RemoteText::RealityPublicOnly, "The REALITY client stores only public parameters.",
     "REALITY 客户端只保存公开参数。", "REALITY 用戶端只儲存公開參數。"},
    {RemoteText::TransportAuthHeaders,
     "Transport auth headers cannot be written into the public route configuration.",
     "传输认证标头不能写入公开的路由配置。", "傳輸驗證標頭不能寫入公開的路由設定。"},
    {RemoteText::UnsupportedTlsField, "Unsupported TLS configuration field.",
     "不支持的 TLS 配置字段。", "不支援的 TLS 設定欄位。"},
    {RemoteText::IncompatibleNetwork,
     "The remote access configuration has an incompatible version or unknown fields.",
     "远程访问配置的版本不兼容或含有未知字段。", "遠端存取設定的版本不相容或含有未知欄位。"},
    {RemoteText::OutboundWithoutCredential, "The outbound and its credential must both be present.",
     "出站及其凭据必须同时存在。", "出站及其憑證必須同時存在。"},
    {RemoteText::InvalidCredential, "Invalid remote credential.", "远程凭据无效。",
     "遠端憑證無效。"},
    {RemoteText::InvalidProxies,
     "Proxy names must be non-empty and unique, and remotePort must be a valid port.",
     "代理名称必须非空且唯一，remotePort 必须是有效端口。",
     "代理名稱必須非空且唯一，remotePort 必須是有效連接埠。"},
    {RemoteText::UnsupportedPolicy, "The remote connection policy is not supported.",
     "不支持该远程连接策略。", "不支援該遠端連線策略。"},
});
// Names the last enumerator. When one is added after it, this line has to name the new one, or the
// check says nothing about the added text.
static_assert(kRemoteTexts.covers(RemoteText::UnsupportedPolicy));

}  // namespace

// No argument carries a value for a placeholder, so PlatformRequestFailed comes back with %1 still
// in it and the caller fills in the error code.
QString remoteText(RemoteText id, const QString& language) {
  return kRemoteTexts.text(id, textLanguageFromCode(language));
}

}  // namespace cdl
