/*
 * Steps the zoom through a fixed ring of values and turns times into clock text and back, keeping
 * no state between calls.
 */
#include "features/player/page/player_page_standins.h"

#include <QStringList>
#include <algorithm>

namespace cdl::player {

// The 1e-9 margin stops a zoom that is almost on a step from returning that same step. Past either
// end it wraps: 2.0 gives 0.5, and 0.5 in reverse gives 2.0.
double nextZoomStep(double zoom, bool reverse) {
  static const double steps[] = {0.5, 1.0, 1.5, 2.0};
  if (reverse) {
    for (int i = 3; i >= 0; --i)
      if (steps[i] < zoom - 1e-9) return steps[i];
    return steps[3];
  }
  for (double step : steps)
    if (step > zoom + 1e-9) return step;
  return steps[0];
}

QString formatTime(playback::Micros duration) {
  qint64 s = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  // A negative time reads 00:00, and 3661 s reads 1:01:01.
  s = std::clamp<qint64>(s, 0, 999999999);
  const QString mm = QString::number((s / 60) % 60).rightJustified(2, QLatin1Char('0'));
  const QString ss = QString::number(s % 60).rightJustified(2, QLatin1Char('0'));
  if (s < 3600) return mm + QLatin1Char(':') + ss;
  return QString::number(s / 3600) + QLatin1Char(':') + mm + QLatin1Char(':') + ss;
}

std::optional<playback::Micros> parseClock(const QString& text) {
  const QStringList parts = text.trimmed().split(QLatin1Char(':'));
  if (parts.isEmpty() || parts.size() > 3) return std::nullopt;
  qint64 v = 0;
  for (QString part : parts) {
    part = part.trimmed();
    if (part.startsWith(QLatin1Char('+'))) part = part.mid(1);
    bool ok = false;
    const qint64 n = part.toLongLong(&ok);
    if (!ok || n < 0 || part.startsWith(QLatin1Char('-')) || part.startsWith(QLatin1Char('+')))
      return std::nullopt;
    // 1:23:45 runs through 1, 83 and 5025 seconds. Fields are not held below 60, so 0:90 gives 90.
    v = v * 60 + n;
  }
  return std::chrono::seconds(v);
}

}  // namespace cdl::player
