#pragma once

#include <QFile>
#include <QString>
#include <QtGlobal>

namespace cdl::test {

inline QString srtFixtureStamp(qint64 t) {
  return QStringLiteral("%1:%2:%3,%4")
      .arg(t / 3600000, 2, 10, QLatin1Char('0'))
      .arg((t / 60000) % 60, 2, 10, QLatin1Char('0'))
      .arg((t / 1000) % 60, 2, 10, QLatin1Char('0'))
      .arg(t % 1000, 3, 10, QLatin1Char('0'));
}

// `count` distinct lines of dialogue, one every `stepMs` from 1 s on, each 2 s long, all moved
// by `shiftMs`.
inline QString srtFixtureDialogue(int count, qint64 shiftMs = 0, qint64 stepMs = 4000) {
  QString out;
  for (int i = 0; i < count; ++i) {
    const qint64 start = 1000 + qint64(i) * stepMs + shiftMs;
    out += QStringLiteral("%1\n%2 --> %3\nSpoken line number %1 here\n\n")
               .arg(i + 1)
               .arg(srtFixtureStamp(start), srtFixtureStamp(start + 2000));
  }
  return out;
}

inline bool srtFixtureWrite(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

}  // namespace cdl::test
