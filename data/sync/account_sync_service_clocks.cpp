// Operation clocks: each write's time taken when the user's operation happened.
#include "data/sync/account_sync_service.h"

namespace cdl {

void AccountSyncService::captureClock(const QString&, const QString&, qint64, bool) {}

QCoro::Task<OrderedJson> AccountSyncService::clockedBody(QString, OrderedJson body,
                                                         std::optional<qint64>,
                                                         std::optional<QString>) {
  co_return body;
}

void AccountSyncService::collectOperationClocks(const QString&) {}

QCoro::Task<void> AccountSyncService::askServerClock(QString, QString, qint64,
                                                     std::shared_ptr<QPromise<void>> done) {
  done->finish();
  co_return;
}

void AccountSyncService::captureScanClock(const QString&) {}
void AccountSyncService::captureSourceConfigurationEdit(const QString&) {}
void AccountSyncService::captureSourceEditClock(const QString&, qint64) {}

}  // namespace cdl
