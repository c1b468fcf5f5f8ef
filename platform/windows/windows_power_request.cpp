// Windows power requests (PowerCreateRequest / PowerSetRequest / PowerClearRequest).
#include <windows.h>

#include "platform/power/power_request.h"

namespace cdl::platform {

namespace {

POWER_REQUEST_TYPE toWin(PowerRequestType type) {
  return type == PowerRequestType::SystemRequired ? PowerRequestSystemRequired
                                                  : PowerRequestDisplayRequired;
}

class WindowsPowerRequest final : public PowerRequest {
 public:
  explicit WindowsPowerRequest(HANDLE handle) : handle_(handle) {}
  ~WindowsPowerRequest() override { CloseHandle(handle_); }
  bool set(PowerRequestType type) override { return PowerSetRequest(handle_, toWin(type)) != 0; }
  bool clear(PowerRequestType type) override {
    return PowerClearRequest(handle_, toWin(type)) != 0;
  }

 private:
  HANDLE handle_;
};

class WindowsPowerRequestApi final : public PowerRequestApi {
 public:
  std::unique_ptr<PowerRequest> create(const QString& reason) override {
    std::wstring text = reason.toStdWString();
    REASON_CONTEXT context{};
    context.Version = POWER_REQUEST_CONTEXT_VERSION;
    context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    context.Reason.SimpleReasonString = text.data();
    HANDLE handle = PowerCreateRequest(&context);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<WindowsPowerRequest>(handle);
  }
};

}  // namespace

std::shared_ptr<PowerRequestApi> PowerRequestApi::system() {
  static auto api = std::make_shared<WindowsPowerRequestApi>();
  return api;
}

}  // namespace cdl::platform
