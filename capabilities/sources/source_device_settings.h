#pragma once

// Device settings that belong with sources: the scan extension list, the artwork cache limit,
// offered sources the user hid, and what this device knows about an instance's connection.

#include "capabilities/sources/source_remote_access.h"
#include "data/sources/config/source_configuration_service.h"

#include <QCoroTask>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace cdl {

// The built-in scan extension list (video, then audio), used while none is saved.
const QStringList& defaultScanExtensions();
// Splits typed text into extensions: separators are white space , ; ，；、 and one leading "." or
// "*." is dropped; lower-cased, empty pieces and repeats removed. Never fails and never validates.
QStringList parseScanExtensions(const QString& text);

// What the settings need from their manager; called on the main thread while it lives.
struct SourceDeviceSettingsHooks {
  // The configuration service; null before the manager's first load.
  std::function<SourceConfigurationService*()> configuration;
  // The manager's load (memoised; it opens the configuration service).
  std::function<QCoro::Task<void>()> load;
  // The loaded remote access service; null when remote access is not set up.
  std::function<QCoro::Task<std::shared_ptr<SourceRemoteAccess>>()> remote;
  // Whether the instance is visible and its last call succeeded at its current revision.
  std::function<bool(const QString&)> ready;
  // The process-wide remote transport; none until remote access is set up.
  std::shared_ptr<SourceRemoteTransport> transport;
};

// Main thread only. Reads never fail: a missing or damaged stored value reads as the default.
class SourceDeviceSettings : public QObject {
 public:
  static constexpr int kMaxScanExtensions = 200;

  explicit SourceDeviceSettings(SourceDeviceSettingsHooks hooks);

  // The saved list, or defaultScanExtensions() while none is saved (also before loading).
  QStringList scanExtensions() const;
  // Saves the list as given: at most kMaxScanExtensions of 1-16 characters a-z 0-9, otherwise
  // invalidInput; cancelled when the configuration cannot be opened.
  QCoro::Task<void> setScanExtensions(QStringList extensions);
  // 128, 256, 512, 1024 or 2048; 256 unless one of those is saved.
  int artworkCacheQuotaMb() const;
  // invalidInput for any other value than the five above.
  QCoro::Task<void> setArtworkCacheQuotaMb(int megabytes);

  // Hides or shows an offered source on this device; nothing without remote access.
  QCoro::Task<void> hideDiscoveredSource(DiscoveredSource source, bool hidden);
  // The opened secret of an offer that carries a sealed one; nullopt otherwise.
  QCoro::Task<std::optional<QString>> connectorSecret(DiscoveredSource source);
  // For a ready instance: whether its route ran over the local network in the last 30 s.
  std::optional<bool> connectionUsesLocal(const QString& instanceId) const;

 private:
  SourceDeviceSettingsHooks hooks_;
};

}  // namespace cdl
