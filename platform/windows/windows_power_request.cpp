// The power-request facility on Windows; the Win32 calls are in win32_power_request.
#include "platform/power/power_request.h"
#include "platform/windows/win32_power_request.h"

namespace cdl::platform {

namespace {

// The Win32 side takes a bool, so a type other than DisplayRequired is treated as system-required.
bool isDisplayRequest(PowerRequestType type) { return type == PowerRequestType::DisplayRequired; }

// Owns one request handle and closes it on destruction. Copying is deleted because two owners
// would close the same handle twice.
class WindowsPowerRequest final : public PowerRequest {
 public:
  explicit WindowsPowerRequest(void* handle) : handle_(handle) {}
  ~WindowsPowerRequest() override { win32::closePowerRequest(handle_); }
  WindowsPowerRequest(const WindowsPowerRequest&) = delete;
  WindowsPowerRequest& operator=(const WindowsPowerRequest&) = delete;
  bool set(PowerRequestType type) override {
    return win32::setPowerRequest(handle_, isDisplayRequest(type));
  }
  bool clear(PowerRequestType type) override {
    return win32::clearPowerRequest(handle_, isDisplayRequest(type));
  }

 private:
  void* handle_;
};

class WindowsPowerRequestApi final : public PowerRequestApi {
 public:
  std::unique_ptr<PowerRequest> create(const QString& reason) override {
    void* handle = win32::createPowerRequest(reason.toStdWString());
    // No object is made around a null handle, so the caller learns of the failure from the null
    // result.
    if (!handle) return nullptr;
    return std::make_unique<WindowsPowerRequest>(handle);
  }
};

}  // namespace

std::shared_ptr<PowerRequestApi> PowerRequestApi::system() {
  // Built on the first call and shared by later ones.
  static auto api = std::make_shared<WindowsPowerRequestApi>();
  return api;
}

}  // namespace cdl::platform
