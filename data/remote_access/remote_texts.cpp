#include "data/remote_access/remote_texts.h"

namespace cdl {

QString remoteText(RemoteText id, const QString& language) {
  Q_UNUSED(language);  // English only until the localisation tables land
  switch (id) {
    case RemoteText::UnknownField: return QStringLiteral("Unknown remote access field.");
    case RemoteText::MalformedRemote: return QStringLiteral("The remote access settings are malformed.");
    case RemoteText::InvalidOwner: return QStringLiteral("Invalid source owner");
    case RemoteText::ChooseProxy: return QStringLiteral("Choose the proxy to use for remote access.");
    case RemoteText::LanNeedsHttps:
      return QStringLiteral("Automatic LAN access needs an HTTPS endpoint and a paired certificate SHA-256.");
    case RemoteText::InvalidEndpoint:
      return QStringLiteral("Remote access needs a valid HTTP(S) or SMB service endpoint.");
    case RemoteText::UuidOnlyInCredential:
      return QStringLiteral("The UUID may only be stored in the credential.");
    case RemoteText::InvalidRoute:
      return QStringLiteral("Invalid proxy name, remotePort or credential reference.");
  }
  return {};
}

}  // namespace cdl
