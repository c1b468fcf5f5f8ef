#include "data/remote_access/remote_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

// English only until they are translated: the Chinese cells stay empty and show the English.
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
});
static_assert(kRemoteTexts.covers(RemoteText::InvalidRoute));

}  // namespace

QString remoteText(RemoteText id, const QString& language) {
  return kRemoteTexts.text(id, textLanguageFromCode(language));
}

}  // namespace cdl
