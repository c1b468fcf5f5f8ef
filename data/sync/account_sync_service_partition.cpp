/*
 * Hands the rows stored under the "local" owner to a space. The configuration tables move first,
 * in one immediate transaction, and the progress and subtitle rows follow through the library
 * write path, so a failure in the first half leaves the library untouched. Listeners are notified
 * after both halves have finished.
 */
#include "data/sync/account_sync_service.h"

#include "data/configuration/configuration_database.h"
#include "data/remote_access/api_contract.h"

namespace cdl {

namespace {

const QString kLocalPartitionOwner = QStringLiteral("local");

}  // namespace

QCoro::Task<void> AccountSyncService::adoptLocalPartition(QString spaceId) {
  // The service may be destroyed while the coroutine waits for the library write, so this guard is
  // tested before notify.
  QPointer<AccountSyncService> self(this);
  if (!spaceId.startsWith(QLatin1String("space_")))
    throw RelayStateError(QStringLiteral("space_required"));
  ConfigurationDatabase::initialize(configuration_);
  configuration_.immediateTransaction([&] {
    configuration_.execute("UPDATE plugin_instance_configs SET owner=? WHERE owner=?", spaceId,
                           kLocalPartitionOwner);
    // OR REPLACE: a key the space already has takes the local value.
    configuration_.execute(
        "UPDATE OR REPLACE settings SET owner_id=? WHERE scope='user' AND owner_id=?", spaceId,
        kLocalPartitionOwner);
  });
  const QPair<QString, QString> owners(kLocalPartitionOwner, spaceId);
  // Captures the owner pair by value and not the service, so the pending write holds no pointer to
  // it.
  LibraryWriteFunction moving = [owners](LibraryWriteScope& scope) -> std::any {
    moveLibraryPartition(scope, owners);
    return {};
  };
  QCoro::Task<std::any> writing = writeLibrary(std::move(moving));
  co_await std::move(writing);
  if (self) self->notify();
}

void AccountSyncService::moveLibraryPartition(LibraryWriteScope& scope,
                                              const QPair<QString, QString>& owners) {
  sql::Database& db = scope.database();
  db.execute("UPDATE OR REPLACE account_progress SET account_id=? WHERE account_id=?",
             owners.second, owners.first);
  db.execute("UPDATE OR REPLACE account_subtitle_choices SET account_id=? WHERE account_id=?",
             owners.second, owners.first);
}

}  // namespace cdl
