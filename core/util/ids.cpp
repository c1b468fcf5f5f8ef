#include "core/util/ids.h"

#include <QRandomGenerator>
#include <charconv>
#include <chrono>
#include <type_traits>

namespace cdl {

namespace {

// Written digit by digit into one buffer, the text QString::number gives: a first scan makes
// two of these per file. The random part only keeps ids of the same microsecond apart, so it
// comes from the generator seeded once, not from a system call per id.
template <typename Text>
Text rowId() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const quint32 random = QRandomGenerator::global()->generate();
  char text[48];
  char* end = std::to_chars(text, text + 24, static_cast<qint64>(micros)).ptr;
  *end++ = '-';
  end = std::to_chars(end, text + sizeof text, random).ptr;
  if constexpr (std::is_same_v<Text, QString>) {
    return QString::fromLatin1(text, end - text);
  } else {
    return QByteArray(text, end - text);
  }
}

}  // namespace

QString newRowId() { return rowId<QString>(); }

QByteArray newRowIdUtf8() { return rowId<QByteArray>(); }

QString newUuid() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  const QString hex = QString::fromLatin1(bytes.toHex());
  return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) +
         QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

}  // namespace cdl
