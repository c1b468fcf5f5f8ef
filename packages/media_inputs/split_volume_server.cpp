/*
 * Joins a prefix and a list of file ranges into one virtual byte sequence and serves it over local
 * HTTP. The start functions measure the files on the thread pool, and bind() adds up the lengths,
 * chooses the token and starts the server. Each request goes through respond(), which checks the
 * path, works out the byte range and attaches a ConcatBody that reads the files as the body is
 * sent. Lengths are fixed at the start, so the files should not change while they are served.
 */
#include "packages/media_inputs/split_volume_server.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <stdexcept>

#include "data/net/http_server.h"
#include "packages/media_inputs/off_thread.h"

namespace cdl::media {

QString randomUrlToken() {
  QByteArray bytes(32, Qt::Uninitialized);
  // fillRange() counts quint32 values, so 8 of them fill the 32 bytes.
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 8);
  return QString::fromLatin1(bytes.toHex());
}

namespace {

qint64 fileLength(const QString& path) {
  QFileInfo info(path);
  // QFileInfo reports size 0 for a missing file, which would otherwise pass for an empty part.
  if (!info.isFile()) throw std::runtime_error(("Missing file " + path).toStdString());
  return info.size();
}

// Streams positions [first, last] of the concatenation; runs on the server's thread.
class ConcatBody : public net::HttpSyncBody {
 public:
  ConcatBody(std::vector<SplitVolumeServer::Part> parts, QByteArray prefix, qint64 first,
             qint64 last)
      : parts_(std::move(parts)),
        prefix_(std::move(prefix)),
        pos_(first),
        remaining_(last - first + 1) {}

  // Serves each call from a single source, so a chunk can be shorter than asked at a boundary.
  // With a 44-byte prefix, position 40 and 50 bytes wanted, it returns the last 4 prefix bytes,
  // and the next call starts in the first part.
  QByteArray readChunk(qint64 maxBytes) override {
    if (remaining_ <= 0) return {};
    const qint64 want = std::min(maxBytes, remaining_);
    if (pos_ < prefix_.size()) {
      QByteArray out =
          prefix_.mid(qsizetype(pos_), qsizetype(std::min<qint64>(want, prefix_.size() - pos_)));
      advance(out.size());
      return out;
    }
    // `base` is the position of the current part's first byte in the whole. With no prefix and
    // parts of 100 and 50 bytes, position 120 falls in the second part, 20 bytes after its offset.
    // Empty parts are passed over.
    qint64 base = prefix_.size();
    for (size_t i = 0; i < parts_.size(); ++i) {
      const auto& part = parts_[i];
      if (pos_ < base + part.length) {
        // The part stays open between chunks, so sequential reads need neither a new open nor a
        // seek.
        if (int(i) != openIndex_) {
          file_.close();
          file_.setFileName(part.path);
          if (!file_.open(QIODevice::ReadOnly)) throw std::runtime_error("Could not open a part");
          openIndex_ = int(i);
        }
        const qint64 at = part.offset + (pos_ - base);
        if (file_.pos() != at && !file_.seek(at))
          throw std::runtime_error("Could not seek in a part");
        QByteArray out = file_.read(std::min(want, base + part.length - pos_));
        if (out.isEmpty()) return {};  // the part shrank: the body ends short
        advance(out.size());
        return out;
      }
      base += part.length;
    }
    return {};
  }

 private:
  void advance(qint64 n) {
    pos_ += n;
    remaining_ -= n;
  }
  std::vector<SplitVolumeServer::Part> parts_;
  QByteArray prefix_;
  qint64 pos_;
  qint64 remaining_;
  QFile file_;
  int openIndex_ = -1;
};

QCoro::Task<net::HttpResponse> answer(const SplitVolumeServer* server, net::HttpRequest request) {
  co_return server->respond(request);
}

}  // namespace

SplitVolumeServer::~SplitVolumeServer() = default;

std::unique_ptr<SplitVolumeServer> SplitVolumeServer::bind(std::vector<Part> parts,
                                                           QByteArray prefix, QString extension) {
  std::unique_ptr<SplitVolumeServer> server(new SplitVolumeServer);
  server->parts_ = std::move(parts);
  server->prefix_ = std::move(prefix);
  server->total_ = server->prefix_.size();
  for (const Part& p : server->parts_) server->total_ += p.length;
  server->token_ = randomUrlToken();
  server->extension_ = std::move(extension);
  // The handler keeps a plain pointer, which stays valid when the unique_ptr moves because the
  // object itself does not. `http_` is the last member and so is destroyed first, before the
  // fields that respond() reads.
  SplitVolumeServer* raw = server.get();
  server->http_ = std::make_unique<net::HttpServer>(
      [raw](net::HttpRequest r) { return answer(raw, std::move(r)); });
  server->http_->setSerialRequests(true);
  // Requests can arrive from here on, so everything respond() uses has to be set above.
  const quint16 port = server->http_->listen();
  server->address_ = QUrl(QString::fromUtf8("http://127.0.0.1:%1/%2/stream%3")
                              .arg(port)
                              .arg(server->token_, server->extension_));
  return server;
}

std::unique_ptr<SplitVolumeServer> SplitVolumeServer::bindOne(QString path, qint64 offset,
                                                              qint64 length, QByteArray prefix,
                                                              QString extension) {
  std::vector<Part> parts;
  parts.push_back(Part{std::move(path), offset, length});
  return bind(std::move(parts), std::move(prefix), std::move(extension));
}

QCoro::Task<std::unique_ptr<SplitVolumeServer>> SplitVolumeServer::start(QStringList paths) {
  auto measure = [paths] {
    std::vector<Part> out;
    for (const QString& p : paths) out.push_back(Part{p, 0, fileLength(p)});
    return out;
  };
  const std::vector<Part> parts = co_await offThread(measure);
  QString name = QFileInfo(paths.value(0)).fileName();
  // Drops the ".001". "film.mkv.001" then yields ".mkv", while "film.001" has no dot left and
  // yields no extension.
  name.chop(4);
  const qsizetype dot = name.lastIndexOf('.');
  co_return bind(parts, QByteArray(), dot > 0 ? name.mid(dot) : QString());
}

QCoro::Task<std::unique_ptr<SplitVolumeServer>> SplitVolumeServer::startPrefixed(
    QString path, QByteArray prefix) {
  auto work = [path] { return fileLength(path); };
  const qint64 length = co_await offThread(work);
  co_return bindOne(path, 0, length, std::move(prefix), QString::fromUtf8(".wav"));
}

QCoro::Task<std::unique_ptr<SplitVolumeServer>> SplitVolumeServer::startSlice(QString path,
                                                                              qint64 offset) {
  auto work = [path] { return fileLength(path); };
  const qint64 length = co_await offThread(work);
  // An offset past the end gives an empty slice instead of a negative length.
  const qint64 from = std::clamp<qint64>(offset, 0, length);
  co_return bindOne(path, from, length - from, QByteArray(), QString::fromUtf8(".ogg"));
}

QCoro::Task<void> SplitVolumeServer::close() {
  if (http_) http_->close();
  co_return;
}

net::HttpResponse SplitVolumeServer::respond(const net::HttpRequest& request) const {
  const QStringList segments = request.pathSegments();
  if (segments.size() != 2 || segments[0] != token_ || segments[1] != "stream" + extension_) {
    return net::HttpResponse::empty(404);
  }
  net::HttpResponse r;
  r.setHeader("accept-ranges", "bytes");
  r.setHeader("content-type", "application/octet-stream");
  qint64 start = 0;
  qint64 end = total_ - 1;
  r.status = 200;
  const auto range = request.header("range");
  if (range && range->startsWith("bytes=")) {
    QByteArray first = range->mid(6);
    const qsizetype comma = first.indexOf(',');
    // Only the first of several ranges is answered: "bytes=0-99,200-299" gets 0-99.
    if (comma >= 0) first.truncate(comma);
    first = first.trimmed();
    const qsizetype dash = first.indexOf('-');
    if (dash >= 0) {
      const QByteArray startText = first.left(dash).trimmed();
      const QByteArray endText = first.mid(dash + 1).trimmed();
      bool ok = false;
      const qint64 s = startText.toLongLong(&ok);
      // A bound that is missing or not a number falls back to the start or end of the whole. Of
      // 1000 bytes, "bytes=200-" means 200 to 999.
      start = ok && !startText.isEmpty() ? s : 0;
      const qint64 e = endText.toLongLong(&ok);
      end = ok && !endText.isEmpty() ? e : total_ - 1;
      // Without a start, the number is a count from the end: of 1000 bytes, "bytes=-100" means 900
      // to 999, and a count above 1000 is clamped to the whole.
      if (startText.isEmpty() && !endText.isEmpty()) {
        const qint64 n = endText.toLongLong(&ok);
        start = std::clamp<qint64>(total_ - (ok ? n : 0), 0, std::max<qint64>(total_ - 1, 0));
        end = total_ - 1;
      }
    }
    // Has to precede the clamping of `end`. An empty resource always lands here when a range is
    // asked for, since even start 0 is not below its total.
    if (start >= total_ || end < start) {
      r.status = 416;
      r.setHeader("content-range", "bytes */" + QByteArray::number(total_));
      r.contentLength = 0;
      return r;
    }
    // `end` is inclusive, so a request for 900-5000 of 1000 bytes becomes 900-999 with length 100.
    end = std::min(end, total_ - 1);
    r.status = 206;
    r.setHeader("content-range", "bytes " + QByteArray::number(start) + '-' +
                                     QByteArray::number(end) + '/' + QByteArray::number(total_));
  }
  r.contentLength = std::max<qint64>(end - start + 1, 0);
  // HEAD gets the same status and length without a body. ConcatBody takes copies of the parts and
  // prefix, so it does not refer back to this object while it streams.
  if (request.method != "HEAD" && *r.contentLength > 0) {
    r.syncBody = std::make_shared<ConcatBody>(parts_, prefix_, start, end);
  }
  return r;
}

}  // namespace cdl::media
