// Local space actions (state, restore, replacement, subtitle rule, configuration patch) stored
// at once and sent by the cycle later, and the local views screens read around them.
#include <stdexcept>

#include "data/sync/account_sync_service.h"

namespace cdl {

void AccountSyncService::saveLocalState(const QString&, const QString&) {
  throw std::logic_error("not built");
}
void AccountSyncService::restoreLocal(const QString&, const QString&, qint64) {
  throw std::logic_error("not built");
}
void AccountSyncService::queueReplacement(const QString&) { throw std::logic_error("not built"); }
void AccountSyncService::saveLocalSubtitleRule(const QString&, const OrderedJson&, bool) {
  throw std::logic_error("not built");
}
std::optional<OrderedJson> AccountSyncService::localSubtitleRule(const QString&) {
  throw std::logic_error("not built");
}
std::optional<OrderedJson> AccountSyncService::subtitleRule(const QString&) {
  throw std::logic_error("not built");
}
void AccountSyncService::saveConfiguration(const QString&, const OrderedJson&) {
  throw std::logic_error("not built");
}
OrderedJson AccountSyncService::localProgress(const QString&) {
  throw std::logic_error("not built");
}
std::vector<OrderedJson> AccountSyncService::localHistory(const QString&) {
  throw std::logic_error("not built");
}
void AccountSyncService::saveLocalAction(const QString&, const QString&, std::optional<QString>,
                                         std::optional<QString>, const OrderedJson&,
                                         const OrderedJson&) {
  throw std::logic_error("not built");
}
qint64 AccountSyncService::nextDataOrder(const QString&) { throw std::logic_error("not built"); }

}  // namespace cdl
