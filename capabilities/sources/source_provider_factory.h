#pragma once

#include "core/capabilities/source_capabilities.h"
#include "data/sources/cloud/cloud_token_session.h"
#include "data/sources/config/source_config.h"

#include <QString>
#include <functional>
#include <memory>

namespace cdl {

// The source object of one instance. The caller owns it and disposes it.
using SourceObject = std::shared_ptr<SourceCapability>;

// The only place where source objects are made. Kinds whose sources are not built yet fail with
// "unsupported".
SourceObject createSourceProvider(const SourceConfig& config, const QString& secret,
                                  std::shared_ptr<CloudTokenSession> session = nullptr,
                                  bool ownsCloudSession = true);

using SourceProviderFactory = std::function<SourceObject(const SourceConfig&, const QString&,
                                                         std::shared_ptr<CloudTokenSession>, bool)>;

}  // namespace cdl
