#pragma once

#include <QList>
#include <QString>

#include "data/sources/config/source_config.h"

namespace cdl {

// The configuration of one source among those given; none when it is not there.
inline const SourceConfig* configOf(const QList<SourceConfig>& configs, const QString& id) {
  for (const SourceConfig& config : configs) {
    if (config.id == id) return &config;
  }
  return nullptr;
}

}  // namespace cdl
