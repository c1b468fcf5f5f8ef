#pragma once

#include "data/sources/config/source_config.h"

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

}  // namespace cdl::test
