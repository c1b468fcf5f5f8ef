#pragma once

#include "capabilities/sources/source_remote_access.h"

#include <QPointer>
#include <functional>
#include <memory>

namespace cdl {

namespace platform {
class BinaryMessenger;
}

class RelayTransport;

// The process's relay transport as the source manager and the player see it: network-change
// notices, network changes, and the path each source took.
class RelayTransportBridge : public SourceRemoteTransport {
 public:
  // The channel on which the platform tells the application that the network changed (method
  // "networkChanged").
  static constexpr const char* kNetworkPolicyChannel = "cinderlux/network_policy";
  // Where the platform's calls arrive; the current engine's host messenger when none is given.
  using HostMessenger = std::function<platform::BinaryMessenger*()>;

  explicit RelayTransportBridge(std::shared_ptr<RelayTransport> transport, HostMessenger host = {});
  ~RelayTransportBridge() override;
  // The process-wide bridge over a RelayTransport that is also installed as the sources'
  // remoteTransport(); made on first use.
  static std::shared_ptr<RelayTransportBridge> process();

  // The first subscription also starts answering the network-policy channel: each
  // "networkChanged" call becomes one network-change notice.
  std::function<void()> subscribeNetworkChanges(std::function<void()> listener) override;
  void networkChanged() override;
  std::optional<SelectedPath> selectedPath(const QString& instanceId) override;
  std::function<void()> subscribePathChanges(
      std::function<void(const QString& instanceId)> listener) override;
  const std::shared_ptr<RelayTransport>& transport() const { return transport_; }

 private:
  void answerNetworkPolicy();

  std::shared_ptr<RelayTransport> transport_;
  HostMessenger host_;
  QPointer<platform::BinaryMessenger> answering_;
};

}  // namespace cdl
