#pragma once

#include <QPointer>
#include <QString>
#include <QVariant>
#include <map>
#include <memory>

#include "platform/channels/method_channel.h"
#include "platform/power/power_request.h"

namespace cdl::runner {

inline const QString kScreenAwakeChannel = QStringLiteral("cinderlux/screen_awake");
inline const QString kScreenAwakeReason = QStringLiteral("Cinderlux video playback");

// One window's power request and its "cinderlux/screen_awake" channel.
class ScreenAwakeState {
 public:
  ScreenAwakeState(platform::BinaryMessenger* messenger,
                   std::shared_ptr<platform::PowerRequestApi> api);
  ~ScreenAwakeState();
  ScreenAwakeState(const ScreenAwakeState&) = delete;
  ScreenAwakeState& operator=(const ScreenAwakeState&) = delete;

  bool holdsRequest() const { return request_ != nullptr; }
  void handle(const platform::MethodCall& call, platform::MethodResult& result);

 private:
  void endRequest();

  std::shared_ptr<platform::PowerRequestApi> api_;
  QPointer<platform::BinaryMessenger> messenger_;
  platform::MethodChannel channel_;
  std::unique_ptr<platform::PowerRequest> request_;
};

// The process-wide table of per-window states, keyed by the top-level window.
class ScreenAwakeTable {
 public:
  static ScreenAwakeTable& instance();
  // Creates the state for a window that has none yet; a window keeps an existing one.
  void attach(const void* window, platform::BinaryMessenger* messenger,
              std::shared_ptr<platform::PowerRequestApi> api = platform::PowerRequestApi::system());
  void remove(const void* window);
  ScreenAwakeState* find(const void* window);
  void clear();

 private:
  std::map<const void*, std::unique_ptr<ScreenAwakeState>> states_;
};

}  // namespace cdl::runner
