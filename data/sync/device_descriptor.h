#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "core/util/json.h"

namespace cdl {

// What the operating system and the package say about this device, before cleaning; any piece
// may be unknown.
struct DeviceFacts {
  QString platform;  // "linux", "windows", "macos", ...
  std::optional<QString> computerName;
  std::optional<QString> productName;
  std::optional<QString> displayVersion;
  std::optional<QString> appVersion;
};

// How this device describes itself to the platform (registration, pairing, device profile).
struct DeviceDescriptor {
  QString name;  // never empty: the computer name, else "Cinderlux " + platform
  QString platform;
  std::optional<QString> model;
  std::optional<QString> osVersion;
  std::optional<QString> appVersion;

  // {"name", "platform", then "model", "os_version", "app_version" when known}.
  OrderedJson registration() const;

  // Cleans the facts: trimmed, empty as unknown, cut to 100 (names), 60 (OS) and 40 (version)
  // UTF-16 code units.
  static DeviceDescriptor fromFacts(const DeviceFacts& facts);
  // This system's facts (QSysInfo, the application version).
  static DeviceFacts systemFacts();
  // This process's descriptor, read once; thread-safe.
  static const DeviceDescriptor& current();
  // The platform client's registration provider (RelayOptions::registration) over current().
  static std::function<QCoro::Task<Json>()> provider();
  // The name of the system this build runs on ("linux" here).
  static QString systemPlatform();
};

}  // namespace cdl
