#pragma once

#include "core/util/json.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace cdl {

class SourceConfigurationService;

// Which capabilities are on and which source instances may receive written files.
struct CapabilitySwitchState {
  QSet<QString> switchedOff;            // always empty: no capability can be switched off yet
  std::set<QString> sourceWriteGrants;  // sorted, so the stored list is sorted
  qint64 revision = 0;                  // of the stored document; 0 for the built-in default

  CapabilitySwitchState copyWith(
      std::optional<qint64> revision = std::nullopt,
      std::optional<std::set<QString>> sourceWriteGrants = std::nullopt) const;
  // {"version": 1, "sourceWriteGrants": [sorted ids]}
  OrderedJson toJson() const;
  static CapabilitySwitchState fromJson(const Json& document, qint64 revision);
};

class CapabilitySwitchStore {
 public:
  virtual ~CapabilitySwitchStore() = default;
  virtual std::optional<CapabilitySwitchState> read() = 0;
  // Stores a state based on its revision; gives it with the new revision, or raises "conflict".
  virtual CapabilitySwitchState write(const CapabilitySwitchState& state) = 0;
};

// The policy document in the settings table, under an optimistic revision.
class ConfigurationSwitchStore : public CapabilitySwitchStore {
 public:
  explicit ConfigurationSwitchStore(std::function<SourceConfigurationService*()> configuration);
  std::optional<CapabilitySwitchState> read() override;
  CapabilitySwitchState write(const CapabilitySwitchState& state) override;

 private:
  std::function<SourceConfigurationService*()> configuration_;
};

// Keeps the last written state in memory, with the same revision rule.
class MemorySwitchStore : public CapabilitySwitchStore {
 public:
  std::optional<CapabilitySwitchState> read() override { return held_; }
  CapabilitySwitchState write(const CapabilitySwitchState& state) override;

 private:
  std::optional<CapabilitySwitchState> held_;
};

// Capability switches and source write grants of one source manager. Main thread only.
class CapabilitySwitches : public QObject {
  Q_OBJECT

 public:
  // Gives a store over the owner's configuration service, or null while it has none.
  using StoreFactory = std::function<std::unique_ptr<CapabilitySwitchStore>()>;

  explicit CapabilitySwitches(StoreFactory storeFactory = {}, QObject* parent = nullptr);

  const CapabilitySwitchState& state();
  qint64 revision();
  bool isOn(const QString& capabilityId);
  bool enabled(const QString& capabilityId, int depth = 0);
  // Re-reads the stored state; when one is stored it becomes current.
  void reload();
  // Grants or revokes writing into a source instance; a stale state raises "conflict".
  void setSourceWrite(const QString& instanceId, bool granted);
  // Switches capabilities off in this object only, nothing stored (tests: the product has no
  // switch that turns one off).
  void setSwitchedOffForTesting(QSet<QString> capabilityIds);

 signals:
  void changed();

 private:
  void ensure();

  StoreFactory storeFactory_;
  std::unique_ptr<CapabilitySwitchStore> store_;
  CapabilitySwitchState state_;
  QSet<QString> switchedOffForTesting_;
};

// A factory of configuration-backed stores over a lookup of the owner's configuration service.
CapabilitySwitches::StoreFactory configurationSwitchStoreFactory(
    std::function<SourceConfigurationService*()> configuration);

}  // namespace cdl
