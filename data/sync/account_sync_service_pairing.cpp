// Starting sync in a space this device has just joined by pairing.
#include "data/remote_access/api_contract.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_store.h"

namespace cdl {

void AccountSyncService::startJoinedSpace() {
  const auto account = accountId();
  if (!account) throw RelayStateError(QStringLiteral("login_required"));
  if (!localDeviceId()) throw RelayStateError(QStringLiteral("sync_device_required"));
  OrderedJson consent = OrderedJson::object();
  consent["enabled"] = true;
  store_->put(*account, QStringLiteral("meta"), QStringLiteral("consent"), consent);
  start();
  notify();
}

}  // namespace cdl
