/*
 * Searches an MP4 file for marks of DRM by walking its atoms depth first and stopping at the first
 * mark. One Walk serves the whole search, so its open file and its atom count are shared by every
 * level of the recursion. A false result means that no mark was met, not that the file is well
 * formed.
 */
#include "packages/media_inputs/protected_audio.h"

#include <QFile>
#include <QtEndian>
#include <stdexcept>

#include "packages/media_inputs/off_thread.h"
#include "packages/playback/media_input_error.h"

namespace cdl::media {

using playback::MediaFormatError;

namespace {

struct Walk {
  QFile& file;
  int atoms = 0;

  // Walks the sibling atoms in [start, end). An atom with an impossible size ends this level with
  // false, and the level above goes on with its next atom.
  bool inspect(qint64 start, qint64 end, int depth) {
    if (depth > 12) throw MediaFormatError(QStringLiteral("AAX atom nesting is too deep"));
    while (start + 8 <= end) {
      if (++atoms > 10000) throw MediaFormatError(QStringLiteral("Too many AAX atoms"));
      if (!file.seek(start)) throw std::runtime_error("Could not seek in the audio file");
      const QByteArray head = file.read(std::min<qint64>(16, end - start));
      if (head.size() < 8) throw std::runtime_error("Could not read the audio file");
      const quint32 size32 = qFromBigEndian<quint32>(head.constData());
      const QByteArray type = head.mid(4, 4);
      qint64 size = 0;
      qint64 headerLength = 8;
      // Size 1 means that a 64-bit size follows the type; size 0 means that the atom runs to the
      // end of its parent.
      if (size32 == 1) {
        if (head.size() < 16) throw MediaFormatError(QStringLiteral("Truncated AAX atom"));
        size = qFromBigEndian<qint64>(head.constData() + 8);
        headerLength = 16;
      } else if (size32 == 0) {
        size = end - start;
      } else {
        size = size32;
      }
      // Also guarantees progress, as `start` then grows by at least 8 each time.
      if (size < headerLength || size > end - start) return false;
      if (type == "adrm" || type == "enca" || type == "tenc") return true;
      if (type == "ftyp" && head.size() >= 12 && head.mid(8, 4) == "aaxc") return true;
      static const QList<QByteArray> containers = {"moov", "trak", "mdia", "minf", "stbl",
                                                   "sinf", "schi", "udta", "meta", "stsd"};
      if (containers.contains(type)) {
        // These two have fields of their own before their children: an "stsd" at 100 has its first
        // child at 116.
        const qint64 extra = type == "meta" ? 4 : type == "stsd" ? 8 : 0;
        if (inspect(start + headerLength + extra, start + size, depth + 1)) return true;
      }
      start += size;
    }
    return false;
  }
};

}  // namespace

bool isProtectedAaxSync(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error(("Could not open " + path + ": " + file.errorString()).toStdString());
  }
  Walk walk{file};
  return walk.inspect(0, file.size(), 0);
}

QCoro::Task<bool> isProtectedAax(QString path) {
  auto work = [path] { return isProtectedAaxSync(path); };
  const bool awaited1 = co_await offThread(work);
  co_return awaited1;
}

}  // namespace cdl::media
