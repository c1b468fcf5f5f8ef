/*
 * Keeps the display on while the application asks for it, with at most one power request per
 * window. "setEnabled" with true creates a request and sets its system and display parts, and with
 * false it ends the request; repeating either one succeeds without further effect. The table owns
 * the states, so removing a window also ends its request.
 */
#include "runner/screen_awake_channel.h"

namespace cdl::runner {

using platform::PowerRequestType;

ScreenAwakeState::ScreenAwakeState(platform::BinaryMessenger* messenger,
                                   std::shared_ptr<platform::PowerRequestApi> api)
    : api_(std::move(api)), messenger_(messenger), channel_(kScreenAwakeChannel, messenger) {
  channel_.setMethodCallHandler(
      [this](const platform::MethodCall& call, std::shared_ptr<platform::MethodResult> result) {
        handle(call, *result);
      });
}

ScreenAwakeState::~ScreenAwakeState() {
  endRequest();
  // The QPointer turns null when the messenger is deleted first, and then there is no handler left
  // to remove.
  if (messenger_) channel_.setMethodCallHandler({});
}

void ScreenAwakeState::handle(const platform::MethodCall& call, platform::MethodResult& result) {
  if (call.method != QStringLiteral("setEnabled")) {
    result.notImplemented();
    return;
  }
  // The type must be exactly bool, because toBool would also convert values such as 1 or "true".
  if (call.arguments.typeId() != QMetaType::Bool) {
    result.error(QStringLiteral("invalid_arguments"), QStringLiteral("Expected a boolean"));
    return;
  }
  if (!call.arguments.toBool()) {
    endRequest();
    result.success();
    return;
  }
  if (request_) {
    result.success();
    return;
  }
  // A missing api is answered like a failed creation.
  auto request = api_ ? api_->create(kScreenAwakeReason) : nullptr;
  if (!request) {
    result.error(QStringLiteral("wake_lock_failed"),
                 QStringLiteral("Unable to inhibit display sleep"));
    return;
  }
  // Stored before the parts are set, so that endRequest can undo a request that was set only
  // halfway.
  request_ = std::move(request);
  if (!request_->set(PowerRequestType::SystemRequired) ||
      !request_->set(PowerRequestType::DisplayRequired)) {
    endRequest();
    result.error(QStringLiteral("wake_lock_failed"),
                 QStringLiteral("Unable to inhibit display sleep"));
    return;
  }
  result.success();
}

void ScreenAwakeState::endRequest() {
  if (!request_) return;
  // Cleared in the reverse of the order they were set, and before the request is destroyed.
  request_->clear(PowerRequestType::DisplayRequired);
  request_->clear(PowerRequestType::SystemRequired);
  request_.reset();
}

ScreenAwakeTable& ScreenAwakeTable::instance() {
  static ScreenAwakeTable table;
  return table;
}

void ScreenAwakeTable::attach(const void* window, platform::BinaryMessenger* messenger,
                              std::shared_ptr<platform::PowerRequestApi> api) {
  if (!window || states_.count(window)) return;
  states_.emplace(window, std::make_unique<ScreenAwakeState>(messenger, std::move(api)));
}

void ScreenAwakeTable::remove(const void* window) { states_.erase(window); }

ScreenAwakeState* ScreenAwakeTable::find(const void* window) {
  auto it = states_.find(window);
  return it == states_.end() ? nullptr : it->second.get();
}

void ScreenAwakeTable::clear() { states_.clear(); }

}  // namespace cdl::runner
