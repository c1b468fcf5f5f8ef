#include "data/remote_access/remote_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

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
});
static_assert(kRemoteTexts.covers(RemoteText::PlatformRequestFailed));

}  // namespace

QString remoteText(RemoteText id, const QString& language) {
  return kRemoteTexts.text(id, textLanguageFromCode(language));
}

}  // namespace cdl
