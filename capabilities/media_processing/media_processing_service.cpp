#include "capabilities/media_processing/media_processing_service.h"

namespace cdl {

QCoro::Task<QString> MediaProcessingService::storageRoot() {
  std::optional<QString> root;
  if (root_) {
    QCoro::Task<std::optional<QString>> asking = root_();
    root = co_await std::move(asking);
  }
  if (!root || root->isEmpty()) {
    throw MediaException(QStringLiteral("unavailable"), QStringLiteral("no_storage_root"));
  }
  const QString path = *root;
  co_return path;
}

}  // namespace cdl
