/*
 * Turns playback positions into clock text and reads typed clock text back into microseconds.
 * formatTime and formatClock share wholeSeconds, which drops fractions and clamps, so both show
 * the same second for a position. parseClock works the other way but refuses bad input instead of
 * clamping it. clockLabel takes milliseconds and has a floor of zero but no upper cap.
 */
#include "features/player/model/player_time.h"

#include <QStringList>
#include <algorithm>

namespace cdl::player {

namespace {

QString twoDigits(qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

qint64 wholeSeconds(playback::Micros duration) {
  const qint64 seconds = qint64(duration.count() / 1000000);  // truncates toward zero
  return std::clamp<qint64>(seconds, 0, 999999999);
}

}  // namespace

QString formatTime(playback::Micros duration) {
  const qint64 s = wholeSeconds(duration);
  const QString minutesSeconds = twoDigits((s / 60) % 60) + QLatin1Char(':') + twoDigits(s % 60);
  if (s < 3600) return minutesSeconds;
  return QString::number(s / 3600) + QLatin1Char(':') + minutesSeconds;
}

QString formatClock(playback::Micros position, playback::Micros total) {
  // The total is compared in microseconds, before any truncation: a position of 312 s reads
  // "00:05:12" with a total of 3600 s, but "05:12" with 3599.999999 s.
  if (total.count() < 3600000000LL) return formatTime(position);
  const qint64 s = wholeSeconds(position);
  return twoDigits(s / 3600) + QLatin1Char(':') + twoDigits((s / 60) % 60) + QLatin1Char(':') +
         twoDigits(s % 60);
}

std::optional<playback::Micros> parseClock(const QString& text) {
  const QStringList parts = text.trimmed().split(QLatin1Char(':'));
  if (parts.isEmpty() || parts.size() > 3) return std::nullopt;
  qint64 seconds = 0;
  for (const QString& raw : parts) {
    QString part = raw.trimmed();
    if (part.startsWith(QLatin1Char('+'))) part = part.mid(1);
    // Digits only: no second sign, no blanks inside, no empty part.
    if (part.isEmpty() || !std::all_of(part.begin(), part.end(), [](QChar c) {
          return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        }))
      return std::nullopt;
    bool ok = false;
    const qint64 value = part.toLongLong(&ok);
    // Digits alone can still exceed 64 bits, as twenty nines do, and then the conversion reports
    // failure.
    if (!ok) return std::nullopt;
    // A time this large is no position in any media; refuse it rather than overflow.
    if (seconds > (qint64(1) << 40) || value > (qint64(1) << 40)) return std::nullopt;
    // Each part shifts the earlier ones by a factor of 60, and no part is held below 60, so "1:75"
    // gives 1 * 60 + 75 = 135.
    seconds = seconds * 60 + value;
  }
  return playback::Micros(seconds * 1000000);
}

QString clockLabel(qint64 milliseconds) {
  const qint64 m = std::max<qint64>(milliseconds, 0);
  const qint64 hours = m / 3600000;
  const QString seconds = twoDigits((m / 1000) % 60);
  if (hours == 0) return twoDigits(m / 60000) + QLatin1Char(':') + seconds;
  return QString::number(hours) + QLatin1Char(':') + twoDigits((m / 60000) % 60) +
         QLatin1Char(':') + seconds;
}

}  // namespace cdl::player
