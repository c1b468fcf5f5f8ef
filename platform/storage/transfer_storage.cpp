/*
 * Asks Qt for the space the calling user may still fill on a path's volume.
 */
#include "platform/storage/transfer_storage.h"

#include <QDir>
#include <QStorageInfo>

namespace cdl::platform {

std::optional<qint64> availableStorageBytes(const QString& path) {
  const QStorageInfo volume(path.isEmpty() ? QDir::tempPath() : path);
  if (!volume.isValid() || !volume.isReady()) return std::nullopt;
  const qint64 bytes = volume.bytesAvailable();
  // Zero is a real answer, a full volume; a negative count means unknown.
  if (bytes < 0) return std::nullopt;
  return bytes;
}

}  // namespace cdl::platform
