#pragma once

#include "core/util/json.h"

#include <QString>
#include <stdexcept>

namespace cdl {

// A refusal of the platform API, or one the client makes itself ("login_required",
// "account_refresh_busy", "space_required", "invalid_response", "request_failed"). `status` is
// the HTTP status; what() is the localised "Platform request failed: <code>" of the moment it
// was made.
class RelayApiException : public std::runtime_error {
 public:
  RelayApiException(QString code, int status);
  const QString& code() const { return code_; }
  int status() const { return status_; }
  // The text form in the current language.
  QString text() const;

 private:
  QString code_;
  int status_;
};

// The signed-in identity is not the one the caller expected, or changed under a request
// ("account_changed"). Callers drop their result.
class RelayStateError : public std::runtime_error {
 public:
  explicit RelayStateError(const QString& code) : std::runtime_error(code.toStdString()) {}
  QString code() const { return QString::fromStdString(what()); }
};

// A call the client refuses before sending anything ("Unsupported account route", ...).
class RelayArgumentError : public std::invalid_argument {
 public:
  explicit RelayArgumentError(const QString& message)
      : std::invalid_argument(message.toStdString()) {}
};

// The key renaming between the application's maps and the platform's wire. Paths under
// "/v1/auth/" and "/v1/remote-access/" rename only the account keys; every other path uses the
// space and data table. Unnamed keys pass unchanged, at every depth.
struct ApiContract {
  static bool isAccountPath(const QString& path);
  static Json request(const Json& body, const QString& path);
  // Also: a top-level string `spaceId` fills an absent or null `userId`, and an `identityType`
  // "space" becomes "sync-space"; a wire `spaceId` keeps its name.
  static Json response(const Json& json, const QString& path);
};

// The platform path of a logical route of the space family (the sync engine's SyncRoutes::space):
// "/pairings/..." -> "/v1/spaces/devices/pairings/..."; "/me", "/refresh", "/logout" -> the
// session routes; "/create", "/recover", "/recovery/rotate", "/keys/establish" -> "/v1/spaces"
// in front. Anything else throws RelayArgumentError("Unsupported space route").
QString spaceRoutePath(const QString& route);

// 16 secure random bytes as 32 lower-case hexadecimal digits.
QString relayRandomId();
// Lower-case hexadecimal SHA-256 of the UTF-8 bytes.
QString relayDigest(const QString& text);

}  // namespace cdl
