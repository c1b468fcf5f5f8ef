/*
 * Turns one job into the path of a published cache file. loadFile picks one of three origins for
 * the bytes, and from there on treats them alike, with the format decided by their leading bytes.
 * The job carries the shared state: its cancelled flag is tested again between steps, its
 * temporary path lets run delete leftovers, and its abortRequest lets a cancel cut the transfer
 * that fetch waits on. After a wait the QPointer is tested before members are touched, because the
 * service may have been destroyed meanwhile.
 */
#include "capabilities/artwork/artwork_service.h"

#include <QBuffer>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPointer>
#include <QRandomGenerator>
#include <algorithm>
#include <chrono>

#include "capabilities/artwork/artwork_media.h"
#include "capabilities/artwork/artwork_service_parts.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/pool_call.h"
#include "data/net/http_client.h"

// One image's load: read from its source, made from a video or fetched from the image host,
// checked, written beside the cache, converted to WebP where that is smaller, then published.
namespace cdl {

namespace {

// 1 MiB, handed to the client when the request is sent and again to each read of the body.
constexpr qint64 kArtworkReadBuffer = 1048576;
// Selects the video cover branch of loadFile, but only for a descriptor that also has a source.
const char* const kVideoCoverPrefix = "video-cover-one-fifth:";

enum class ArtworkBytesType { none, png, jpeg, webp };

// Each length test comes before the bytes it guards are read, so short input ends as none: the two
// bytes 255, 216 are not yet a JPEG. WebP needs 12 bytes, which are "RIFF", four size bytes that
// are not looked at, and "WEBP".
ArtworkBytesType artworkBytesType(const QByteArray& bytes) {
  const auto at = [&](int i) { return static_cast<unsigned char>(bytes.at(i)); };
  static const unsigned char png[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (bytes.size() >= 8 && std::equal(png, png + 8, bytes.constData(), [](unsigned char a, char b) {
        // Where char is signed, the byte 137 reads as -119 and would not equal the table's 137
        // without the cast.
        return a == static_cast<unsigned char>(b);
      })) {
    return ArtworkBytesType::png;
  }
  if (bytes.size() >= 3 && at(0) == 255 && at(1) == 216 && at(2) == 255) {
    return ArtworkBytesType::jpeg;
  }
  if (bytes.size() >= 12 && bytes.left(4) == "RIFF" && bytes.mid(8, 4) == "WEBP") {
    return ArtworkBytesType::webp;
  }
  return ArtworkBytesType::none;
}

// The image's size from its header, without decoding the pixels.
void checkArtworkDimensions(const QByteArray& bytes, ArtworkBytesType type) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  const QByteArray format = type == ArtworkBytesType::png    ? QByteArray("png")
                            : type == ArtworkBytesType::jpeg ? QByteArray("jpeg")
                                                             : QByteArray("webp");
  QImageReader reader(&buffer, format);
  // An invalid size means that the reader got no dimensions from the header, so damaged data with
  // a good signature is refused here.
  const QSize size = reader.size();
  if (!size.isValid()) {
    throw artworkError(ErrorCode::invalidArtwork, ArtworkText::UnsupportedContent);
  }
  // Widened before multiplying: 50000 x 50000 is 2,500,000,000, more than a 32-bit int holds.
  const qint64 width = size.width();
  const qint64 height = size.height();
  if (width > ArtworkService::kLargestDimension || height > ArtworkService::kLargestDimension ||
      width * height > ArtworkService::kLargestArea) {
    throw artworkError(ErrorCode::quotaExceeded, ArtworkText::DecodedTooLarge);
  }
}

// "<cached>.<microseconds>-<random>.tmp": unique per load, so services never share one.
QString artworkTemporaryPath(const QString& cached) {
  // The clock counts milliseconds, so the last three digits are zero; loads begun in the same
  // millisecond are told apart by the random number.
  const qint64 micros = QDateTime::currentMSecsSinceEpoch() * 1000;
  return cached + QLatin1Char('.') + QString::number(micros) + QLatin1Char('-') +
         QString::number(QRandomGenerator::system()->generate()) + QStringLiteral(".tmp");
}

// Runs on a pool thread. NewOnly makes the open fail when the path exists, so another load's file
// is not overwritten, and the flush brings a late write error out here. A partly written file
// stays behind for run to remove.
void writeArtworkTemporary(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(bytes) != bytes.size() ||
      !file.flush()) {
    throw std::runtime_error("Could not write the image file: " + file.errorString().toStdString());
  }
}

}  // namespace

QCoro::Task<QString> ArtworkService::loadFile(std::shared_ptr<Job> job) {
  QPointer<ArtworkService> self(this);
  auto loading = job;
  checkJob(loading);
  const ArtworkDescriptor descriptor = loading->descriptor;
  QByteArray bytes;
  // The prefix alone is not enough: without a source, such a descriptor goes on to the remote
  // branch.
  if (descriptor.id.startsWith(QLatin1String(kVideoCoverPrefix)) && descriptor.source) {
    QCoro::Task<QByteArray> covering = media_->videoCover(sources_, *descriptor.source);
    bytes = co_await std::move(covering);
  } else if (descriptor.source) {
    if (!sources_)
      throw artworkError(ErrorCode::permissionDenied, ArtworkText::AddressNotAuthorized);
    QCoro::Task<QByteArray> reading =
        sources_->readAttachment(*descriptor.source, kLargestImageBytes);
    bytes = co_await std::move(reading);
  } else {
    // The address is checked before a request is made, so fetch is reached only with one that
    // remoteAllowed accepts.
    if (!descriptor.remote || !remoteAllowed(*descriptor.remote)) {
      throw artworkError(ErrorCode::permissionDenied, ArtworkText::AddressNotAuthorized);
    }
    QCoro::Task<QByteArray> fetching = fetch(loading, *descriptor.remote);
    bytes = co_await std::move(fetching);
  }
  // Must come before checkJob, which reads a member of the service.
  if (!self) throw artworkError(ErrorCode::cancelled, ArtworkText::Cancelled);
  checkJob(loading);
  // Applies one limit to all three origins; fetched bytes were already held to it chunk by chunk.
  if (bytes.isEmpty() || bytes.size() > kLargestImageBytes) {
    throw artworkError(ErrorCode::invalidArtwork, ArtworkText::EmptyOrTooLarge);
  }
  const ArtworkBytesType type = artworkBytesType(bytes);
  if (type == ArtworkBytesType::none) {
    throw artworkError(ErrorCode::invalidArtwork, ArtworkText::UnsupportedContent);
  }
  // Done before the write, so an image with too many pixels leaves nothing on disk.
  checkArtworkDimensions(bytes, type);
  checkJob(loading);

  QCoro::Task<QString> resolving = root();
  const QString directory = co_await std::move(resolving);
  if (!self) throw artworkError(ErrorCode::cancelled, ArtworkText::Cancelled);
  const QString cached = QDir(directory).filePath(loading->key);
  const QString temporary = artworkTemporaryPath(cached);
  // Recorded before the write begins, so that run can remove the file even when writing fails
  // halfway.
  loading->temporary = temporary;
  // Captures the path and the bytes by value, so the pool thread touches neither the job nor the
  // service.
  auto write = [temporary, bytes] { writeArtworkTemporary(temporary, bytes); };
  QCoro::Task<void> writing = runOnPool(std::move(write));
  co_await std::move(writing);
  if (!self) throw artworkError(ErrorCode::cancelled, ArtworkText::Cancelled);
  checkJob(loading);

  QString published = temporary;
  qint64 length = bytes.size();
  // PNG and WebP are published as they came, and so is a JPEG when there is no source manager to
  // ask for the switch.
  if (type == ArtworkBytesType::jpeg && sources_ &&
      sources_->switches().enabled(QStringLiteral("media.ffmpeg"))) {
    // run deletes exactly this name, the temporary path plus ".webp"; the two must change
    // together.
    const QString copy = temporary + QStringLiteral(".webp");
    std::optional<qint64> copySize;
    bool converted = false;
    QCoro::Task<bool> asking = media_->hasEncoder(QStringLiteral("libwebp"));
    bool encoder = false;
    try {
      encoder = co_await std::move(asking);
    } catch (const MediaException&) {
      encoder = false;
    }
    if (!self) throw artworkError(ErrorCode::cancelled, ArtworkText::Cancelled);
    if (encoder) {
      QCoro::Task<std::optional<qint64>> converting = media_->writeWebpPreview(temporary, copy);
      try {
        copySize = co_await std::move(converting);
        converted = true;
      } catch (const MediaException&) {
        converted = false;
      }
      if (!self) throw artworkError(ErrorCode::cancelled, ArtworkText::Cancelled);
      checkJob(loading);
      // The copy must be strictly smaller and really there. For a JPEG of 300000 bytes, a copy of
      // 210000 is published with that length; one of 300000, or one without a reported size,
      // leaves the JPEG in place.
      if (converted && copySize && *copySize < length && QFileInfo(copy).isFile()) {
        published = copy;
        length = *copySize;
      }
    }
  }

  QCoro::Task<QString> publishing = publish(published, cached, length);
  const QString file = co_await std::move(publishing);
  if (!self) throw artworkError(ErrorCode::cancelled, ArtworkText::Cancelled);
  // Another service's clear may have taken the file between the move and now.
  if (!QFileInfo(file).isFile()) throw artworkError(ErrorCode::busy, ArtworkText::Busy);
  co_return file;
}

// Gives the whole body or throws. The job's abortRequest is replaced as the request moves from
// sending to reading, and is emptied on the exits where the service still exists and the reply is
// finished or refused.
QCoro::Task<QByteArray> ArtworkService::fetch(std::shared_ptr<Job> job, QUrl address) {
  QPointer<ArtworkService> self(this);
  auto fetching = job;
  const QUrl url = address;
  // Starts before the request is sent, so waiting for the headers uses up the same allowance: of
  // 10 seconds, 4 spent there leave 6 for the body.
  QDeadlineTimer deadline(options_.fetchDeadline.count());
  const QString service = QStringLiteral("Image host");
  std::function<void(std::function<void()>)> onAbortable = [fetching](std::function<void()> cut) {
    fetching->abortRequest = std::move(cut);
  };
  checkJob(fetching);
  QCoro::Task<std::unique_ptr<net::HttpReply>> sending =
      client_->send("GET", url, {}, std::nullopt, options_.fetchDeadline, service, {}, 0,
                    onAbortable, kArtworkReadBuffer);
  std::unique_ptr<net::HttpReply> reply = co_await std::move(sending);
  if (!self) throw artworkError(ErrorCode::cancelled, ArtworkText::Cancelled);
  // The QPointer turns the handler into a no-op once the network reply has been destroyed.
  QPointer<QNetworkReply> raw = reply->reply();
  fetching->abortRequest = [raw] {
    if (raw) raw->abort();
  };
  checkJob(fetching);
  // Drops parameters and case: "Image/JPEG; q=1" becomes "image/jpeg".
  const QByteArray contentType =
      reply->header("content-type").split(';').value(0).trimmed().toLower();
  const QByteArray declared = reply->header("content-length").trimmed();
  bool lengthOk = true;
  // A missing length is accepted, since the read loop counts for itself. Text that is no number, a
  // negative value or one above the limit is refused before any body is read.
  if (!declared.isEmpty()) {
    const qint64 value = declared.toLongLong(&lengthOk);
    lengthOk = lengthOk && value >= 0 && value <= kLargestImageBytes;
  }
  if (reply->status() != 200 || !lengthOk ||
      (contentType != "image/jpeg" && contentType != "image/png" && contentType != "image/webp")) {
    fetching->abortRequest = {};
    reply->abort();
    throw artworkError(ErrorCode::invalidArtwork, ArtworkText::InvalidTypeOrSize);
  }
  QByteArray body;
  for (;;) {
    const qint64 left = deadline.remainingTime();
    if (left <= 0) {
      fetching->abortRequest = {};
      reply->abort();
      throw net::HttpTimeout(service);
    }
    // Each chunk may take what is left of the whole fetch's deadline.
    QCoro::Task<std::optional<QByteArray>> reading =
        reply->next(std::chrono::milliseconds(left), kArtworkReadBuffer);
    std::optional<QByteArray> chunk = co_await std::move(reading);
    if (!self) throw artworkError(ErrorCode::cancelled, ArtworkText::Cancelled);
    // No chunk means the end of the body.
    if (!chunk) break;
    if (disposed_ || fetching->cancelled) {
      fetching->abortRequest = {};
      reply->abort();
      throw artworkError(ErrorCode::cancelled, ArtworkText::Cancelled);
    }
    // Tested before appending, so the body never grows past the limit; a total exactly equal to it
    // passes.
    if (body.size() + chunk->size() > kLargestImageBytes) {
      fetching->abortRequest = {};
      reply->abort();
      throw artworkError(ErrorCode::quotaExceeded, ArtworkText::ImageTooLarge);
    }
    body += *chunk;
  }
  fetching->abortRequest = {};
  co_return body;
}

}  // namespace cdl
