#include "capabilities/sources/relay_transport_bridge.h"

#include "data/sources/common/relay_transport.h"

#include <QPointer>

namespace cdl {

RelayTransportBridge::RelayTransportBridge(std::shared_ptr<RelayTransport> transport)
    : transport_(std::move(transport)) {}

std::shared_ptr<RelayTransportBridge> RelayTransportBridge::process() {
  static std::shared_ptr<RelayTransportBridge> bridge = [] {
    auto transport = std::make_shared<RelayTransport>();
    setRemoteTransport(transport);
    return std::make_shared<RelayTransportBridge>(transport);
  }();
  return bridge;
}

std::function<void()> RelayTransportBridge::subscribeNetworkChanges(
    std::function<void()> listener) {
  const QMetaObject::Connection connection =
      QObject::connect(transport_.get(), &RelayTransport::networkChangeNoticed, transport_.get(),
                       [listener] { listener(); });
  return [connection] { QObject::disconnect(connection); };
}

void RelayTransportBridge::networkChanged() { transport_->networkChanged(); }

std::optional<SelectedPath> RelayTransportBridge::selectedPath(const QString& instanceId) {
  const std::optional<RemotePathChoice> choice = transport_->selectedPath(instanceId);
  if (!choice) return std::nullopt;
  return SelectedPath{choice->local, choice->atMs};
}

std::function<void()> RelayTransportBridge::subscribePathChanges(
    std::function<void(const QString& instanceId)> listener) {
  const QMetaObject::Connection connection =
      QObject::connect(transport_.get(), &RelayTransport::pathChanged, transport_.get(),
                       [listener](const QString& id) { listener(id); });
  return [connection] { QObject::disconnect(connection); };
}

}  // namespace cdl
