#include "core/util/ids.h"

#include <QRandomGenerator>
#include <chrono>

namespace cdl {

QString newRowId() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return QStringLiteral("%1-%2")
      .arg(static_cast<qint64>(micros))
      .arg(QRandomGenerator::system()->generate());
}

}  // namespace cdl
