/*
 * Checks and prepares what is needed to write a new file to a source: the name, the target folder,
 * numbered alternatives, random tokens and the byte stream. Streams are pulled one chunk at a time
 * through next(), where std::nullopt marks the end. One stream wraps another to enforce the
 * announced length and cancellation, the other reads a local file on a pool thread. Broken rules
 * are reported by throwing PluginException.
 */
#include "data/sources/write_rules.h"

#include <QFile>
#include <QRandomGenerator>

#include "core/async/pool_call.h"
#include "data/sources/network_source_texts.h"

namespace cdl::sources {
namespace {

[[noreturn]] void fail(const char* code, NetText text) {
  throw PluginException(QString::fromLatin1(code), netText(text), false);
}

// U+FEFF is a format character that QChar::isSpace() does not count, so it is tested separately.
bool isWhite(QChar c) { return c.isSpace() || c == QChar(0xFEFF); }

class CheckedStream : public SourceByteStream {
 public:
  CheckedStream(std::shared_ptr<SourceByteStream> inner, qint64 length, std::shared_ptr<SourceWriteCancellation> cancel)
      : inner_(std::move(inner)), length_(length), cancel_(std::move(cancel)) {}

  QCoro::Task<std::optional<QByteArray>> next() override {
    // These copies live in the coroutine frame and keep both objects alive across the co_await.
    // The counters are still members, so the wrapper itself must outlive the call.
    auto inner = inner_;
    auto cancel = cancel_;
    if (cancel) cancel->check();
    std::optional<QByteArray> chunk;
    try {
      chunk = co_await inner->next();
    } catch (...) {
      inner->cancel();
      throw;
    }
    if (!chunk) {
      // Cancellation is checked before the length, so a stream that ended early because of it is
      // not reported as an incomplete transfer.
      if (cancel) cancel->check();
      if (total_ != length_) fail("lengthMismatch", NetText::TransferIncomplete);
      co_return std::nullopt;
    }
    // Tests the flag first so that the inner stream is stopped before check() reports the
    // cancellation.
    if (cancel && cancel->cancelled()) {
      inner->cancel();
      cancel->check();
    }
    // Counted before the chunk is returned: with a length of 10 and chunks of 6 bytes, the first
    // passes and the second makes 12 and throws.
    total_ += chunk->size();
    if (total_ > length_) {
      inner->cancel();
      fail("lengthMismatch", NetText::FileLargerThanExpected);
    }
    co_return chunk;
  }
  void cancel() override { inner_->cancel(); }

 private:
  std::shared_ptr<SourceByteStream> inner_;
  qint64 length_;
  qint64 total_ = 0;
  std::shared_ptr<SourceWriteCancellation> cancel_;
};

// Calls to next() must not overlap, because they share one QFile and its position.
class LocalFileStream : public SourceByteStream {
 public:
  explicit LocalFileStream(QString path) : file_(std::make_shared<QFile>(std::move(path))) {}

  QCoro::Task<std::optional<QByteArray>> next() override {
    // The job holds its own reference, so the file survives even if the stream is destroyed while
    // the pool is reading.
    auto file = file_;
    auto job = [file]() -> std::optional<QByteArray> {
      // The file is opened by the first read, so a failure to open appears from next() and not
      // from the constructor.
      if (!file->isOpen() && !file->open(QIODevice::ReadOnly))
        throw PluginException(QStringLiteral("notFound"), file->errorString(), false);
      QByteArray chunk = file->read(1 << 20);
      // QFile::read() returns an empty array both at the end and on failure; only error() tells
      // them apart.
      if (chunk.isEmpty()) {
        if (file->error() != QFileDevice::NoError) throw PluginException(QStringLiteral("ioError"), file->errorString(), false);
        return std::nullopt;
      }
      return chunk;
    };
    auto task = runOnPool(std::move(job));
    co_return co_await std::move(task);
  }

 private:
  std::shared_ptr<QFile> file_;
};

}  // namespace

void validateWriteName(const QString& name) {
  static const QString forbidden = QStringLiteral("/\\:*?\"<>|");
  // The emptiness test must stay first, because front() and back() need at least one character.
  bool ok = !name.isEmpty() && name.size() <= 180 && !name.startsWith(QLatin1Char('.')) && !isWhite(name.front()) &&
            !isWhite(name.back());
  for (QChar c : name) {
    if (!ok) break;
    if (c.unicode() < 32 || forbidden.contains(c)) ok = false;
  }
  if (!ok) fail("invalidInput", NetText::InvalidDestinationName);
}

QString writeFolder(const QString& base, const std::optional<QString>& folder) {
  const QString f = folder ? *folder : QStringLiteral("Cinderlux/Downloads");
  if (f.startsWith(QLatin1Char('/')) || f.contains(QLatin1Char('\\'))) fail("invalidInput", NetText::FolderNotRelative);
  QStringList kept;
  // Empty segments are dropped, so "a//b/" below "/dav" gives "/dav/a/b". Below "/" it gives
  // "/a/b", since the base is left out there to avoid a double slash.
  for (const QString& segment : f.split(QLatin1Char('/'))) {
    if (segment == QLatin1String(".") || segment == QLatin1String("..")) fail("invalidInput", NetText::FolderNotRelative);
    for (QChar c : segment)
      if (c.unicode() < 32) fail("invalidInput", NetText::FolderNotRelative);
    if (!segment.isEmpty()) kept.append(segment);
  }
  if (kept.isEmpty()) return base;
  return (base == QLatin1String("/") ? QString() : base) + QLatin1Char('/') + kept.join(QLatin1Char('/'));
}

QString numberedWriteName(const QString& name, int n) {
  if (n <= 1) return name;
  const QString number = QStringLiteral(" (%1)").arg(n);
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // A dot at index 0 belongs to the name, not to an extension. Only the last dot counts:
  // "a.tar.gz" with n = 2 becomes "a.tar (2).gz".
  if (dot >= 1) return name.left(dot) + number + name.mid(dot);
  return name + number;
}

QString writeToken(int digits) {
  static const char hex[] = "0123456789abcdef";
  QString out;
  // bounded(16) yields 0 to 15, so each digit carries four random bits and 24 digits carry 96.
  for (int i = 0; i < digits; ++i) out += QLatin1Char(hex[QRandomGenerator::system()->bounded(16)]);
  return out;
}

QString joinRemotePath(const QString& folder, const QString& name) {
  return folder == QLatin1String("/") ? QLatin1Char('/') + name : folder + QLatin1Char('/') + name;
}

std::shared_ptr<SourceByteStream> checkedWriteStream(std::shared_ptr<SourceByteStream> stream, qint64 length,
                                                     std::shared_ptr<SourceWriteCancellation> cancellation) {
  return std::make_shared<CheckedStream>(std::move(stream), length, std::move(cancellation));
}

std::shared_ptr<SourceByteStream> localFileStream(const QString& path) { return std::make_shared<LocalFileStream>(path); }

}  // namespace cdl::sources
