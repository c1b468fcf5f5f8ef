#pragma once

#include "core/capabilities/source_capabilities.h"
#include "data/sources/source_config.h"

#include <QString>
#include <functional>
#include <memory>

namespace cdl {

// Token holder of one cloud-drive instance. The cloud-drive sources are not built yet, so only the
// shared-session bookkeeping of the manager uses it.
class CloudTokenSession {
 public:
  explicit CloudTokenSession(SourceKind kind, QString tokens) : kind_(kind), tokens_(std::move(tokens)) {}
  SourceKind kind() const { return kind_; }
  const QString& tokens() const { return tokens_; }
  bool closed() const { return closed_; }
  void close() { closed_ = true; }

 private:
  SourceKind kind_;
  QString tokens_;
  bool closed_ = false;
};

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
