#pragma once

#include <QString>

namespace cdl {

// Platform paths of the sync engine's logical routes. Pure.
struct SyncRoutes {
  // The space family: "/pairings/..." -> "/v1/spaces/devices/pairings/..."; "/me", "/refresh",
  // "/logout" -> the session routes; "/create", "/recover", "/recovery/rotate",
  // "/keys/establish" under "/v1/spaces". Anything else throws
  // RelayArgumentError("Unsupported space route").
  static QString space(const QString& route);
  // The data routes: "/devices..." and "/watch-groups..." under "/v1/spaces"; "/playback/R..."
  // as "/playback/resources/R..."; everything under "/v1/data".
  static QString data(const QString& path);

  // A path segment taken from data (a resource uid, a device id), percent-encoded so that "/",
  // "?", "#" or "%" cannot change the route. Throws RelayArgumentError("Invalid route segment")
  // for an empty, "." or ".." one.
  static QString segment(const QString& value);
  // "/playback/<uid>" followed by "/" and the tail when one is given (the tail is the caller's
  // own text: "start", "report", "history").
  static QString playback(const QString& resourceUid, const QString& tail = {});
  // "/devices/<id>/<tail>".
  static QString device(const QString& deviceId, const QString& tail);
};

}  // namespace cdl
