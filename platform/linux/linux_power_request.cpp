// Keeps the display awake through the freedesktop ScreenSaver inhibit interface on the session bus.
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <optional>

#include "platform/power/power_request.h"

namespace cdl::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");

// Holds at most one inhibit cookie, and only for DisplayRequired; an empty cookie_ means nothing
// is inhibited. Destruction releases a cookie that is still held.
class ScreenSaverRequest final : public PowerRequest {
 public:
  explicit ScreenSaverRequest(QString reason) : reason_(std::move(reason)) {}
  ~ScreenSaverRequest() override { clear(PowerRequestType::DisplayRequired); }

  bool set(PowerRequestType type) override {
    // Idle sleep of the session follows the screen saver inhibit; nothing more to ask for.
    if (type == PowerRequestType::SystemRequired) return true;
    // Repeated calls reuse the held inhibit, because a second cookie would overwrite the one
    // needed to release the first.
    if (cookie_) return true;
    // The service name is passed twice because the D-Bus interface has the same name.
    QDBusInterface screenSaver(kService, kPath, kService, QDBusConnection::sessionBus());
    if (!screenSaver.isValid()) return false;
    QDBusReply<uint> reply =
        screenSaver.call(QStringLiteral("Inhibit"), QStringLiteral("Cinderlux"), reason_);
    if (!reply.isValid()) return false;
    cookie_ = reply.value();
    return true;
  }

  bool clear(PowerRequestType type) override {
    if (type == PowerRequestType::SystemRequired || !cookie_) return true;
    QDBusInterface screenSaver(kService, kPath, kService, QDBusConnection::sessionBus());
    const uint cookie = *cookie_;
    // Forgetting the cookie before the call means each one is released at most once: after a
    // failure returns false, another clear() returns true without using the bus.
    cookie_.reset();
    if (!screenSaver.isValid()) return false;
    return screenSaver.call(QStringLiteral("UnInhibit"), cookie).type() !=
           QDBusMessage::ErrorMessage;
  }

 private:
  QString reason_;
  std::optional<uint> cookie_;
};

class LinuxPowerRequestApi final : public PowerRequestApi {
 public:
  std::unique_ptr<PowerRequest> create(const QString& reason) override {
    // Null tells the caller that there is no session bus; whether the screen saver service answers
    // is only checked in set().
    if (!QDBusConnection::sessionBus().isConnected()) return nullptr;
    return std::make_unique<ScreenSaverRequest>(reason);
  }
};

}  // namespace

std::shared_ptr<PowerRequestApi> PowerRequestApi::system() {
  static auto api = std::make_shared<LinuxPowerRequestApi>();
  return api;
}

}  // namespace cdl::platform
