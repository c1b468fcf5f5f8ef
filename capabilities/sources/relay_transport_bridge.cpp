/*
 * Connects the process's relay transport with the code that listens to it. A call from the
 * platform travels from the host messenger through the handler to the transport's notice signal,
 * and from there to the subscribers. Subscriptions are plain Qt connections on the transport, each
 * given back as a function that cancels it. The channel is answered from the first subscription
 * that finds a messenger, not from construction.
 */
#include "capabilities/sources/relay_transport_bridge.h"

#include "data/sources/common/relay_transport.h"
#include "platform/channels/method_channel.h"
#include "platform/engine/engine.h"

namespace cdl {

RelayTransportBridge::RelayTransportBridge(std::shared_ptr<RelayTransport> transport,
                                           HostMessenger host)
    : transport_(std::move(transport)), host_(std::move(host)) {
  if (!host_)
    host_ = []() -> platform::BinaryMessenger* {
      platform::Engine* engine = platform::Engine::current();
      return engine ? engine->hostMessenger() : nullptr;
    };
}

RelayTransportBridge::~RelayTransportBridge() {
  // answering_ is a guarded pointer, so a messenger already destroyed reads as null and is left
  // alone here.
  if (answering_)
    platform::MethodChannel(QString::fromLatin1(kNetworkPolicyChannel), answering_)
        .setMethodCallHandler({});
}

void RelayTransportBridge::answerNetworkPolicy() {
  platform::BinaryMessenger* messenger = host_();
  // Once per messenger: a window has one engine, a test may make another.
  if (!messenger || messenger == answering_) return;
  answering_ = messenger;
  // The handler holds the transport weakly: a handler left on the messenger does not keep it
  // alive, and the call still gets its success answer.
  std::weak_ptr<RelayTransport> weak = transport_;
  platform::MethodChannel(QString::fromLatin1(kNetworkPolicyChannel), messenger)
      .setMethodCallHandler(
          [weak](const platform::MethodCall& call, std::shared_ptr<platform::MethodResult> result) {
            if (call.method == QLatin1String("networkChanged"))
              if (const std::shared_ptr<RelayTransport> transport = weak.lock())
                transport->noticeNetworkChange();
            result->success();
          });
}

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
  // Tried at each subscription, because host_() may have given null at an earlier one.
  answerNetworkPolicy();
  // The transport is sender and context at once, so the listener stays connected after this bridge
  // is gone, until it is cancelled or the transport is destroyed.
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
