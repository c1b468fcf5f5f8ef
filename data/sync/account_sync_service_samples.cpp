// Playback samples and the upload of local checkpoints.
#include "data/sync/account_sync_service.h"

namespace cdl {

void AccountSyncService::sample(const QString&, const QString&, qint64, qint64, bool, bool,
                                std::optional<QString>) {}

void AccountSyncService::queueLocalCheckpoints(const QString&) {}

void AccountSyncService::ackLocalCheckpoint(const QString&, const OrderedJson&,
                                            const OrderedJson&) {}

void AccountSyncService::recordLocalCheckpoint(const QString&, const QString&) {}

}  // namespace cdl
