#include "data/remote_access/remote_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

// Rows without Chinese cells show the English until they are translated.
constexpr auto kRemoteTexts = makeTextTable<RemoteText>({
    {RemoteText::UnknownField, "Unknown remote access field."},
    {RemoteText::MalformedRemote, "The remote access settings are malformed."},
    {RemoteText::InvalidOwner, "Invalid source owner"},
    {RemoteText::ChooseProxy, "Choose the proxy to use for remote access."},
    {RemoteText::LanNeedsHttps,
     "Automatic LAN access needs an HTTPS endpoint and a paired certificate SHA-256."},
    {RemoteText::InvalidEndpoint, "Remote access needs a valid HTTP(S) or SMB service endpoint."},
    {RemoteText::UuidOnlyInCredential, "The UUID may only be stored in the credential."},
    {RemoteText::InvalidRoute, "Invalid proxy name, remotePort or credential reference."},
    {RemoteText::PlatformRequestFailed, "Platform request failed: %1", "平台请求失败：%1",
     "平台請求失敗：%1"},
});
static_assert(kRemoteTexts.covers(RemoteText::PlatformRequestFailed));

}  // namespace

QString remoteText(RemoteText id, const QString& language) {
  return kRemoteTexts.text(id, textLanguageFromCode(language));
}

}  // namespace cdl
