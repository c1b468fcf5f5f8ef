#pragma once

#include "data/sources/config/source_config.h"
#include "tests/support/samba_server.h"

namespace cdl::test {

// A minimal SMB source as the configuration tests save it.
inline SourceConfig smbConfig(const QString& id = QStringLiteral("nas")) {
  SourceConfig config;
  config.id = id;
  config.kind = SourceKind::smb;
  config.name = QStringLiteral("NAS");
  config.address = QStringLiteral("smb://nas/media");
  config.username = QStringLiteral("bob");
  return config;
}

// The SMB source of the test samba server on loopback (test::SambaServer's share and user);
// `folder` narrows it to a folder inside the share.
inline SourceConfig loopbackSambaConfig(const QString& folder = {}) {
  SourceConfig config = smbConfig();
  config.address =
      QStringLiteral("smb://127.0.0.1/media") + (folder.isEmpty() ? QString() : "/" + folder);
  config.username = QString::fromLatin1(SambaServer::kUser);
  return config;
}

}  // namespace cdl::test
