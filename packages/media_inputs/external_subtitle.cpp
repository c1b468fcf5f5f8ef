/*
 * Rewrites a local subtitle file as UTF-8 in a new temporary directory, turning TTML into WebVTT
 * on the way. The encoding is tried in a fixed order: byte order marks, the pattern of zero bytes,
 * strict UTF-8, strict GBK, then GBK with replacements. A file that needs no change, is empty or
 * too large, or cannot be read or written yields its original address, so the returned one can be
 * used either way. The coroutine does the same work on another thread.
 */
#include "packages/media_inputs/external_subtitle.h"

#include <iconv.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTemporaryDir>

#include "core/util/logging.h"
#include "packages/media_inputs/off_thread.h"
#include "packages/media_inputs/ttml_subtitles.h"

namespace cdl::media {

// Joins byte pairs into UTF-16 units: 41 00 is U+0041 in little-endian order. A single byte left
// at the end is dropped.
QString decodeUtf16(const QByteArray& bytes, bool bigEndian) {
  QString out;
  out.reserve(bytes.size() / 2);
  for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
    // Without the cast a byte above 7F would be negative where char is signed, and its sign bits
    // would spill into the upper half.
    const auto a = uchar(bytes[i]);
    const auto b = uchar(bytes[i + 1]);
    out.append(QChar(bigEndian ? char16_t(a << 8 | b) : char16_t(b << 8 | a)));
  }
  return out;
}

namespace {

const QStringList kHandled = {"srt", "ass", "ssa", "vtt", "sami", "smi", "sub",
                              "sbv", "lrc", "txt", "scc", "ttml", "dfxp"};
constexpr qint64 kMaxBytes = 20 * 1024 * 1024;

std::optional<QString> strictUtf8(const QByteArray& bytes) {
  // Stateless makes a sequence cut off at the end an error instead of something kept for a next
  // call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// GBK through iconv; strict fails on the first malformed sequence, lenient puts U+FFFD there.
std::optional<QString> gbk(const QByteArray& bytes, bool strict) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == iconv_t(-1)) return std::nullopt;
  QByteArray out;
  QByteArray buffer(64 * 1024, Qt::Uninitialized);
  char* in = const_cast<char*>(bytes.constData());
  size_t inLeft = size_t(bytes.size());
  bool failed = false;
  while (inLeft > 0) {
    char* o = buffer.data();
    size_t oLeft = size_t(buffer.size());
    const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    // Appended before the result is looked at, because what was converted ahead of a stop is still
    // valid.
    out.append(buffer.constData(), buffer.size() - qsizetype(oLeft));
    if (r == size_t(-1)) {
      // The output buffer was full; iconv has advanced the input, so the next round goes on from
      // there.
      if (errno == E2BIG) continue;
      if (strict) {
        failed = true;
        break;
      }
      // A character cut off at the end of the file also lands here.
      out.append("\xEF\xBF\xBD");  // U+FFFD, skip the byte
      ++in;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  if (failed) return std::nullopt;
  return QString::fromUtf8(out);
}

// Returns true for big-endian, false for little-endian and nothing when unclear. Latin text has a
// zero in nearly every pair, at the odd offset in little-endian. With 512 bytes, 256 pairs, one
// side needs at least 64 zeros and the other at most 12.
std::optional<bool> guessUtf16(const QByteArray& bytes) {
  if (bytes.size() % 2 != 0 || bytes.size() < 8) return std::nullopt;
  const qsizetype n = std::min<qsizetype>(bytes.size(), 512);
  const qsizetype pairs = n / 2;
  int oddZeros = 0;
  int evenZeros = 0;
  for (qsizetype i = 0; i + 1 < n; i += 2) {
    evenZeros += bytes[i] == 0;
    oddZeros += bytes[i + 1] == 0;
  }
  if (oddZeros >= 0.25 * pairs && evenZeros < 0.05 * pairs) return false;  // little-endian
  if (evenZeros >= 0.25 * pairs && oddZeros < 0.05 * pairs) return true;
  return std::nullopt;
}

}  // namespace

QUrl normalizeExternalSubtitleSync(const QUrl& uri, QString* createdDir) {
  if (!uri.isLocalFile()) return uri;
  const QString path = uri.toLocalFile();
  const QString extension = QFileInfo(path).suffix().toLower();
  if (!kHandled.contains(extension)) return uri;
  const bool ttml = extension == "ttml" || extension == "dfxp";
  try {
    const QFileInfo info(path);
    if (!info.isFile() || info.size() == 0 || info.size() > kMaxBytes) return uri;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return uri;
    const QByteArray bytes = file.readAll();
    if (bytes.size() != info.size()) return uri;
    // A .sub file can hold an MPEG program stream, which starts with this pack header, instead of
    // text. The length is given because the literal begins with a zero byte.
    if (extension == "sub" && bytes.startsWith(QByteArray("\x00\x00\x01\xBA", 4))) return uri;

    QString text;
    if (bytes.startsWith("\xFF\xFE")) {
      text = decodeUtf16(bytes.mid(2), false);
    } else if (bytes.startsWith("\xFE\xFF")) {
      text = decodeUtf16(bytes.mid(2), true);
    } else if (bytes.startsWith("\xEF\xBB\xBF")) {
      if (!ttml) return uri;
      const auto decoded = strictUtf8(bytes.mid(3));
      if (!decoded) return uri;
      text = *decoded;
    } else if (const auto bigEndian = guessUtf16(bytes)) {
      // Must come before the UTF-8 test: Latin text in UTF-16 without a mark is also valid UTF-8,
      // with zero bytes in it.
      text = decodeUtf16(bytes, *bigEndian);
    } else if (const auto utf8 = strictUtf8(bytes)) {
      // Already UTF-8, so there is nothing to rewrite unless the format has to change.
      if (!ttml) return uri;
      text = *utf8;
    } else if (const auto strict = gbk(bytes, true)) {
      text = *strict;
    } else if (const auto lenient = gbk(bytes, false)) {
      text = *lenient;
    } else {
      return uri;
    }
    if (ttml) text = ttmlToWebVtt(text);

    // QTemporaryDir makes the directory readable by this user only.
    QTemporaryDir dir(QDir::tempPath() + QString::fromUtf8("/cdl-sub-utf8-XXXXXX"));
    if (!dir.isValid()) return uri;
    const QString target = dir.path() + QString::fromUtf8("/normalized.") +
                           (ttml ? QString::fromUtf8("vtt") : extension);
    QFile out(target);
    const QByteArray utf8 = text.toUtf8();
    // Returning here lets the directory remove itself together with a partly written file.
    if (!out.open(QIODevice::WriteOnly) || out.write(utf8) != utf8.size() || !out.flush())
      return uri;
    out.close();
    // Done last, once the file is complete. From here on the directory is the caller's to delete,
    // which is why its path is handed out.
    dir.setAutoRemove(false);
    if (createdDir) *createdDir = dir.path();
    return QUrl::fromLocalFile(target);
  } catch (const std::exception& e) {
    CDL_DEBUG("playback") << "subtitle left as it is:" << e.what();
    return uri;
  }
}

namespace {
struct Normalized {
  QUrl url;
  QString dir;
};
}  // namespace

QCoro::Task<QUrl> normalizeExternalSubtitle(QUrl uri, QString* createdDir) {
  // Works on its own copy of the address and returns the directory by value, so the caller's
  // pointer is not touched on the other thread.
  auto work = [uri] {
    Normalized r;
    r.url = normalizeExternalSubtitleSync(uri, &r.dir);
    return r;
  };
  const Normalized result = co_await offThread(work);
  // Written after the wait, so the pointer must stay valid until the task ends. It receives an
  // empty string when no directory was made.
  if (createdDir) *createdDir = result.dir;
  co_return result.url;
}

}  // namespace cdl::media
