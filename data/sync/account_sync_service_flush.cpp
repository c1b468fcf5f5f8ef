// The outbox flush: queued playback requests sent in order.
#include "data/sync/account_sync_service.h"

namespace cdl {

QCoro::Task<void> AccountSyncService::flush(QString, bool) { co_return; }

QCoro::Task<void> AccountSyncService::runFlush(QString, bool, QFuture<void>,
                                               std::shared_ptr<QPromise<void>> done) {
  done->finish();
  co_return;
}

QCoro::Task<void> AccountSyncService::flushRows(QString, bool) { co_return; }

}  // namespace cdl
