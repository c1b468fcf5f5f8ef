// The space as this device last saw it: profile, devices, watch groups, Connectors and
// services; the device actions; a shared resource's watch history and progress.
#include <stdexcept>

#include "data/sync/account_sync_service.h"

namespace cdl {

QCoro::Task<void> AccountSyncService::loadSpaceOverview() {
  throw std::logic_error("not built");
  co_return;
}
std::vector<OrderedJson> AccountSyncService::devices() { throw std::logic_error("not built"); }
std::vector<OrderedJson> AccountSyncService::watchGroups() { throw std::logic_error("not built"); }
std::vector<OrderedJson> AccountSyncService::spaceConnectors() {
  throw std::logic_error("not built");
}
std::vector<OrderedJson> AccountSyncService::spaceServices() {
  throw std::logic_error("not built");
}
std::vector<OrderedJson> AccountSyncService::metaItems(const QString&) {
  throw std::logic_error("not built");
}
std::vector<OrderedJson> AccountSyncService::sourceBindings() {
  throw std::logic_error("not built");
}
QString AccountSyncService::deviceName(const QString&) { throw std::logic_error("not built"); }
QCoro::Task<void> AccountSyncService::revokeDevice(QString) {
  throw std::logic_error("not built");
  co_return;
}
QCoro::Task<void> AccountSyncService::reactivateDevice() {
  throw std::logic_error("not built");
  co_return;
}
QCoro::Task<void> AccountSyncService::setDeviceWatchGroup(QString, QString,
                                                          std::optional<QString>) {
  throw std::logic_error("not built");
  co_return;
}
QCoro::Task<std::vector<OrderedJson>> AccountSyncService::history(QString) {
  throw std::logic_error("not built");
  co_return {};
}
QCoro::Task<Json> AccountSyncService::currentProgress(QString) {
  throw std::logic_error("not built");
  co_return Json();
}
bool AccountSyncService::historyPointBefore(const OrderedJson&, const OrderedJson&) {
  throw std::logic_error("not built");
}

}  // namespace cdl
