/*
 * Tracks which source instances may be written to and answers whether a capability can be used.
 * CapabilitySwitches opens its store on first use, keeps the last state read or written, and emits
 * changed() when that state is replaced by a reload or a grant. A write carries the revision it
 * was based on, so a store can refuse one made from an outdated state; reload() then fetches the
 * current one. The state lives either in the configuration service or in memory.
 */
#include "capabilities/capability_switches.h"

#include "core/capabilities/plugin_exception.h"
#include "data/configuration/configuration_texts.h"
#include "data/sources/config/source_configuration_service.h"

#include <QHash>

namespace cdl {

namespace {

// Capabilities that need another one to work.
const QHash<QString, QStringList>& dependencies() {
  // With this entry, asr.whisper counts as enabled only while media.ffmpeg does too.
  static const QHash<QString, QStringList> table = {
      {QStringLiteral("asr.whisper"), {QStringLiteral("media.ffmpeg")}},
  };
  return table;
}

}  // namespace

// A missing argument keeps the present value; switchedOff starts empty in the copy.
CapabilitySwitchState CapabilitySwitchState::copyWith(
    std::optional<qint64> newRevision, std::optional<std::set<QString>> grants) const {
  CapabilitySwitchState copy;
  copy.sourceWriteGrants = grants ? *grants : sourceWriteGrants;
  copy.revision = newRevision ? *newRevision : revision;
  return copy;
}

// The revision is not part of the document; the store passes it alongside.
OrderedJson CapabilitySwitchState::toJson() const {
  OrderedJson grants = OrderedJson::array();
  for (const auto& id : sourceWriteGrants) grants.push_back(id.toStdString());
  OrderedJson document = OrderedJson::object();
  document["version"] = 1;
  document["sourceWriteGrants"] = grants;
  return document;
}

CapabilitySwitchState CapabilitySwitchState::fromJson(const Json& document, qint64 revision) {
  CapabilitySwitchState state;
  state.revision = revision;
  // A document of the wrong shape means no grants, but it keeps its revision, so the next write
  // can replace it.
  if (!document.is_object()) return state;
  auto grants = document.find("sourceWriteGrants");
  if (grants == document.end() || !grants->is_array()) return state;
  for (const auto& id : *grants)
    if (id.is_string())
      state.sourceWriteGrants.insert(QString::fromStdString(id.get<std::string>()));
  return state;
}

ConfigurationSwitchStore::ConfigurationSwitchStore(
    std::function<SourceConfigurationService*()> configuration)
    : configuration_(std::move(configuration)) {}

std::optional<CapabilitySwitchState> ConfigurationSwitchStore::read() {
  // The service is looked up on every call and never kept, as it may come and go.
  SourceConfigurationService* service = configuration_ ? configuration_() : nullptr;
  if (!service) return std::nullopt;
  StoredDocument stored = service->readDocument();
  if (!stored.value) return std::nullopt;
  return CapabilitySwitchState::fromJson(*stored.value, stored.revision);
}

CapabilitySwitchState ConfigurationSwitchStore::write(const CapabilitySwitchState& state) {
  SourceConfigurationService* service = configuration_ ? configuration_() : nullptr;
  // Reading without a service gives nothing, but a write has to fail loudly or the caller would
  // believe the grant was stored.
  if (!service) throw std::logic_error("capability switches: the configuration service is gone");
  qint64 revision = service->writeDocument(state.toJson(), state.revision);
  return state.copyWith(revision);
}

CapabilitySwitchState MemorySwitchStore::write(const CapabilitySwitchState& state) {
  // Nothing held counts as revision 0, like the default state. The first write based on 0 is
  // stored as 1; another based on 0 is then a conflict.
  const qint64 held = held_ ? held_->revision : 0;
  if (held != state.revision)
    throw PluginException(ErrorCode::conflict,
                          configurationText(ConfigurationText::SettingsConflict), false);
  held_ = state.copyWith(state.revision + 1);
  return *held_;
}

CapabilitySwitches::CapabilitySwitches(StoreFactory storeFactory, QObject* parent)
    : QObject(parent), storeFactory_(std::move(storeFactory)) {}

void CapabilitySwitches::ensure() {
  if (store_) return;
  std::unique_ptr<CapabilitySwitchStore> store = storeFactory_ ? storeFactory_() : nullptr;
  if (!store) return;  // default state; the factory is asked again next time
  store_ = std::move(store);
  // An empty store gets the default state at once, so later writes start from a revision the store
  // has given.
  if (auto stored = store_->read())
    state_ = *stored;
  else
    state_ = store_->write(CapabilitySwitchState{});
}

const CapabilitySwitchState& CapabilitySwitches::state() {
  ensure();
  return state_;
}

qint64 CapabilitySwitches::revision() { return state().revision; }

// Looks at this capability alone; enabled() also follows what it depends on.
bool CapabilitySwitches::isOn(const QString& capabilityId) {
  ensure();
  return !state_.switchedOff.contains(capabilityId) &&
         !switchedOffForTesting_.contains(capabilityId);
}

void CapabilitySwitches::setSwitchedOffForTesting(QSet<QString> capabilityIds) {
  switchedOffForTesting_ = std::move(capabilityIds);
  emit changed();
}

bool CapabilitySwitches::enabled(const QString& capabilityId, int depth) {
  // The depth limit ends the recursion if dependencies ever form a circle, and the answer is then
  // false.
  if (!isOn(capabilityId) || depth > 8) return false;
  for (const auto& dependency : dependencies().value(capabilityId))
    if (!enabled(dependency, depth + 1)) return false;
  return true;
}

void CapabilitySwitches::reload() {
  ensure();
  if (!store_) return;
  // With nothing stored, the current state stays and no signal is sent.
  if (auto stored = store_->read()) {
    state_ = *stored;
    emit changed();
  }
}

void CapabilitySwitches::setSourceWrite(const QString& instanceId, bool granted) {
  ensure();
  // Without a configuration store, grants go to memory and last as long as this object. Since
  // store_ is now set, ensure() no longer asks the factory.
  if (!store_) store_ = std::make_unique<MemorySwitchStore>();
  std::set<QString> grants = state_.sourceWriteGrants;
  if (granted)
    grants.insert(instanceId);
  else
    grants.erase(instanceId);
  // If the write throws, state_ is unchanged and changed() is not sent.
  state_ = store_->write(state_.copyWith(std::nullopt, grants));
  emit changed();
}

CapabilitySwitches::StoreFactory configurationSwitchStoreFactory(
    std::function<SourceConfigurationService*()> configuration) {
  return [configuration]() -> std::unique_ptr<CapabilitySwitchStore> {
    // Null tells ensure() to try again later. The store receives the lookup and not the service
    // found here.
    if (!configuration || !configuration()) return nullptr;
    return std::make_unique<ConfigurationSwitchStore>(configuration);
  };
}

}  // namespace cdl
