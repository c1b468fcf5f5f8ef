#pragma once

#include <QUrl>

#include "data/sources/config/source_config.h"

namespace cdl::test {

// A media-server source on a loopback address, signed in as user "u7".
inline SourceConfig mediaSourceConfig(SourceKind kind, const QUrl& address,
                                      const QString& id = QStringLiteral("srv")) {
  SourceConfig config;
  config.id = id;
  config.kind = kind;
  config.name = QStringLiteral("Media");
  config.address = address.toString();
  config.userId = QStringLiteral("u7");
  config.requestTimeoutSeconds = 20;
  return config;
}

}  // namespace cdl::test
