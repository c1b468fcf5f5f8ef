#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

namespace cdl::platform {

// The free bytes for the calling user on the volume that holds `path` (the system's temporary
// directory when empty), or none when the volume cannot be read.
std::optional<qint64> availableStorageBytes(const QString& path = QString());

}  // namespace cdl::platform
