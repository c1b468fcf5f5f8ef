#pragma once

#include <QString>

namespace cdl {

// A byte count for people: "1023 B", "1.5 KB" … "1024.0 TB" (TB is the largest unit), one
// decimal digit from KB on.
QString formatBytes(qint64 bytes);

}  // namespace cdl
