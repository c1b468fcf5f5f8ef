#pragma once

#include "core/capabilities/contract_types.h"
#include "core/capabilities/metadata_types.h"

#include <QCoroTask>
#include <QString>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace cdl {

// A metadata provider.
class MetadataCapability {
 public:
  virtual ~MetadataCapability() = default;
  virtual std::set<MetadataAction> actions() const = 0;
  virtual QCoro::Task<MetadataResult> lookup(MetadataRequest request, CallContext context) = 0;
  virtual QCoro::Task<void> dispose() = 0;
};

// Metadata providers by instance id, in registration order.
class MetadataRegistry {
 public:
  // Throws std::logic_error "Invalid or duplicate metadata plugin" for an id already registered.
  void registerCapability(const QString& instanceId,
                          std::shared_ptr<MetadataCapability> capability);
  bool contains(const QString& instanceId) const;
  // Raises PluginException "unsupported" when no provider answers the request's action.
  QCoro::Task<MetadataResult> lookup(QString instanceId, MetadataRequest request);
  // Disposes every provider in registration order, one after the other; the registry is empty
  // from the start of the call and can be filled again.
  QCoro::Task<void> dispose();

 private:
  std::vector<std::pair<QString, std::shared_ptr<MetadataCapability>>> entries_;
};

// A media server's own description of an item as a metadata record.
MetadataRecord metadataFromSource(const SourceMediaInfo& item, const QString& instanceId);

}  // namespace cdl
