#pragma once

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

#include "capabilities/sources/source_remote_access.h"

namespace cdl {

// The path of the main window's stream, as the main window reported it when it opened the player
// window: a player window plays the main window's stream and holds no lease of its own, so its
// own transport never knows whether the bytes come over the relay.
class HostStreamPath : public SourceRemoteTransport {
 public:
  // The instance played and whether its stream went through the relay (none: not known).
  void report(const QString& instance, std::optional<bool> remote) {
    instance_ = instance;
    remote_ = remote;
    atMs_ = QDateTime::currentMSecsSinceEpoch();
    if (listener_) listener_(instance);
  }

  const QString& instance() const { return instance_; }

  std::function<void()> subscribeNetworkChanges(std::function<void()>) override {
    return [] {};
  }
  void networkChanged() override {}
  std::optional<SelectedPath> selectedPath(const QString& instanceId) override {
    if (!remote_ || instanceId.isEmpty() || instanceId != instance_) return std::nullopt;
    return SelectedPath{!*remote_, atMs_};
  }
  std::function<void()> subscribePathChanges(
      std::function<void(const QString& instanceId)> listener) override {
    listener_ = std::move(listener);
    return [this] { listener_ = {}; };
  }

 private:
  QString instance_;
  std::optional<bool> remote_;
  qint64 atMs_ = 0;
  std::function<void(const QString&)> listener_;
};

}  // namespace cdl
