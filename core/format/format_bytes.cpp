/*
 * Formats a byte count by dividing by 1024 until the value drops below 1024 or the largest unit is
 * reached.
 */
#include "core/format/format_bytes.h"

namespace cdl {

QString formatBytes(qint64 bytes) {
  if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  double value = double(bytes) / 1024.0;
  int unit = 0;
  // Compares the value before rounding, so 1048575 bytes stay in KB.
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

}  // namespace cdl
