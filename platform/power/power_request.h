#pragma once

#include <QString>
#include <memory>

namespace cdl::platform {

// A request that keeps the system or the display awake while it is set.
enum class PowerRequestType { SystemRequired, DisplayRequired };

class PowerRequest {
 public:
  virtual ~PowerRequest() = default;
  virtual bool set(PowerRequestType type) = 0;
  virtual bool clear(PowerRequestType type) = 0;
};

// Makes power requests on this machine; create() gives null when none can be made.
class PowerRequestApi {
 public:
  virtual ~PowerRequestApi() = default;
  virtual std::unique_ptr<PowerRequest> create(const QString& reason) = 0;

  static std::shared_ptr<PowerRequestApi> system();
};

}  // namespace cdl::platform
