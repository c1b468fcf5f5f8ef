#pragma once

#include "capabilities/sources/source_remote_access.h"

#include <memory>

namespace cdl {

class RelayTransport;

// The process's relay transport as the source manager and the player see it: network-change
// notices, network changes, and the path each source took.
class RelayTransportBridge : public SourceRemoteTransport {
 public:
  explicit RelayTransportBridge(std::shared_ptr<RelayTransport> transport);
  // The process-wide bridge over a RelayTransport that is also installed as the sources'
  // remoteTransport(); made on first use.
  static std::shared_ptr<RelayTransportBridge> process();

  std::function<void()> subscribeNetworkChanges(std::function<void()> listener) override;
  void networkChanged() override;
  std::optional<SelectedPath> selectedPath(const QString& instanceId) override;
  std::function<void()> subscribePathChanges(
      std::function<void(const QString& instanceId)> listener) override;
  const std::shared_ptr<RelayTransport>& transport() const { return transport_; }

 private:
  std::shared_ptr<RelayTransport> transport_;
};

}  // namespace cdl
