#pragma once

#include <QByteArray>

namespace cdl::test {

// Bytes that no compression or pattern check mistakes for another offset's: the same xorshift
// sequence on every call, so two runs and two files compare equal.
inline QByteArray noiseBytes(qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  quint32 x = 2463534242u;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = char(x);
  }
  return bytes;
}

}  // namespace cdl::test
