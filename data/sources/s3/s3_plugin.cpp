/*
 * Serves folders, small files and playable streams from an S3 store, with paths of the form
 * /bucket/key. Listings go from list through xml to get, and read uses get directly; get signs the
 * request when there is a signer and turns a status other than 200 into an error. Playback skips
 * get: open gives the stream gateway an address, presigned if the source has a key. The HTTP
 * client is created on first use, and after dispose get refuses to start.
 */
#include "data/sources/s3/s3_plugin.h"

#include <QStringDecoder>
#include <chrono>

#include "data/sources/common/file_source_texts.h"
#include "data/sources/common/file_sources.h"
#include "data/sources/common/listing_answer.h"
#include "data/sources/common/network_source_texts.h"
#include "data/sources/common/sftp_s3_texts.h"
#include "data/sources/gateway/stream_gateway.h"

namespace cdl::sources {
namespace {

const QString kS3Service = QStringLiteral("S3");

PluginException listingCut() {
  return PluginException(ErrorCode::networkUnavailable, sftpS3Text(SftpS3Text::S3ListingIncomplete),
                         true);
}

QDateTime utcNow() { return QDateTime::currentDateTimeUtc(); }

// The root needs its own case: "/" and "media" give "/media", where plain joining would give
// "//media".
QString keyChildPath(const QString& folder, const QString& name) {
  return folder == QLatin1String("/") ? QLatin1Char('/') + name : folder + QLatin1Char('/') + name;
}

// A gateway stream of a presigned address whose retry signs anew: a player that reopens the
// stream after the address expired gets a fresh one.
QCoro::Task<std::shared_ptr<PlayableStream>> openPresigned(S3Signer signer, QUrl endpoint,
                                                           QString path, QString name,
                                                           S3Plugin::Now now) {
  // The presigned text is already percent-encoded, so it is parsed as such; encoding it again
  // would change the signed address.
  const QUrl upstream = QUrl::fromEncoded(signer.presign(endpoint, path, now()), QUrl::StrictMode);
  std::shared_ptr<PlayableStream> inner = co_await StreamGateway::http(upstream, {}, name);
  // The callback holds copies and no pointer to the plugin. The stream it opens gets a retry of
  // its own, so renewal can be repeated.
  PlayableStream::RetryCallback retry = [signer, endpoint, path, name, now]() {
    return openPresigned(signer, endpoint, path, name, now);
  };
  // Capturing the inner stream keeps it alive as long as the outer one may release it.
  PlayableStream::ReleaseCallback release = [inner]() { return inner->release(); };
  co_return PlayableStream::create(inner->uri(), retry, release);
}

}  // namespace

// An empty user name leaves signer_ unset, and requests then go out unsigned. A blank domain means
// the region us-east-1, and an empty clock the system's UTC time.
S3Plugin::S3Plugin(SourceConfig config, QString secret, Now now)
    : RemoteFilePlugin(config),
      endpoint_(config.address),
      now_(now ? std::move(now) : Now(utcNow)) {
  if (!config.username.isEmpty()) {
    const QString region = config.domain.trimmed();
    signer_.emplace(config.username, secret,
                    region.isEmpty() ? QStringLiteral("us-east-1") : region);
  }
}

S3Plugin::~S3Plugin() = default;

// The timeout and the connection limit are taken from the config once, when the client is first
// needed.
net::HttpClient& S3Plugin::client() {
  if (!client_) {
    net::HttpClientOptions options;
    options.connectTimeout = timeout();
    options.maxConnectionsPerHost = static_cast<int>(config().maxConcurrentRequests);
    client_ = std::make_unique<net::HttpClient>(options);
  }
  return *client_;
}

// Takes just the scheme and host from the endpoint, so the path must already hold the bucket and
// any prefix. Path and query are encoded by the signer's own functions, which keeps the address in
// line with what was signed: "/media/a b+c.mkv" becomes "/media/a%20b%2Bc.mkv".
QUrl S3Plugin::url(const QString& path, const QMap<QString, QString>& query) const {
  QByteArray text = endpoint_.scheme().toLatin1() + "://" + S3Signer::hostHeader(endpoint_) +
                    S3Signer::encode(path, true);
  if (!query.isEmpty()) text += '?' + S3Signer::canonicalQuery(query);
  return QUrl::fromEncoded(text, QUrl::StrictMode);
}

QCoro::Task<std::unique_ptr<net::HttpReply>> S3Plugin::get(QString path,
                                                           QMap<QString, QString> query,
                                                           qint64 readBufferBytes) {
  // This check comes before client(), which would otherwise create a client for a source that is
  // already disposed.
  if (closed_)
    throw PluginException(ErrorCode::cancelled, fileText(FileText::ConnectionClosed), false);
  net::HttpHeaders headers;
  if (signer_) {
    // The clock is read for each request, so a signature carries the time of its own request.
    for (const auto& [name, value] : signer_->sign(endpoint_, path, query, now_()))
      headers.append({name, value});
  }
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout());
  auto sending = client().send("GET", url(path, query), headers, std::nullopt, limit, kS3Service,
                               {}, 0, {}, readBufferBytes);
  std::unique_ptr<net::HttpReply> reply =
      co_await std::move(sending);  // g++ 12: see docs/ARCHITECTURE.md
  const int status = reply->status();
  // Any other status is an error here, even another 2xx. The body is drained before the throw.
  if (status != 200) {
    co_await reply->drain();
    throw httpFailure(status, kS3Service);
  }
  co_return reply;
}

// The limit covers the reading of the answer; the request itself runs under the source's timeout
// in get. Reply and parser live in this coroutine's frame, because the reading works through
// pointers to both.
QCoro::Task<std::unique_ptr<XmlElement>> S3Plugin::xml(QString path, QMap<QString, QString> query,
                                                       XmlStreamParser::Take take,
                                                       std::chrono::milliseconds limit) {
  std::unique_ptr<net::HttpReply> reply = co_await get(path, query, kListingReadAhead);
  XmlStreamParser parser(std::move(take));
  auto reading = readXmlAnswer(reply.get(), &parser, limit, kS3Service);
  XmlAnswer answer = co_await std::move(reading);
  if (!answer.utf8) throw std::runtime_error("S3: the answer is not UTF-8");
  if (!answer.document) throw std::runtime_error("S3: the answer is not well-formed XML");
  co_return std::move(answer.document);
}

namespace {

// Bucket, CommonPrefixes and Contents elements become entries as they close.
XmlStreamParser::Take takeEntries(QList<RemoteFile>* out, QString path, QString prefix) {
  // True means the element has been dealt with here. False leaves it to the parser, which is how
  // IsTruncated and NextContinuationToken stay in the document for list to read. The list behind
  // out must outlive the reading.
  return [out, path, prefix](const XmlElement& element) {
    const QString& name = element.localName;
    if (name == QLatin1String("Bucket")) {
      const std::optional<QString> bucket = xmlText(element, QStringLiteral("Name"));
      // A slash in a bucket name would add a level to the path, so such a bucket is left out.
      if (bucket && !bucket->isEmpty() && !bucket->contains(QLatin1Char('/')))
        appendListed(*out, RemoteFile{QLatin1Char('/') + *bucket, true, std::nullopt});
      return true;
    }
    if (name == QLatin1String("CommonPrefixes")) {
      const QString text = xmlText(element, QStringLiteral("Prefix")).value_or(QString());
      // With the prefix "Films/", the text "Films/deep/" leaves "deep/" and then "deep", listed as
      // a folder below path.
      if (!text.startsWith(prefix)) return true;
      const QString child = text.mid(prefix.size()).remove(QLatin1Char('/'));
      if (!child.isEmpty())
        appendListed(*out, RemoteFile{keyChildPath(path, child), true, std::nullopt});
      return true;
    }
    if (name == QLatin1String("Contents")) {
      const QString key = xmlText(element, QStringLiteral("Key")).value_or(QString());
      if (!key.startsWith(prefix)) return true;
      const QString child = key.mid(prefix.size());
      // An empty rest is the marker object of the folder itself, and a rest with a slash lies
      // deeper; neither is a file of this folder.
      if (child.isEmpty() || child.contains(QLatin1Char('/'))) return true;
      bool number = false;
      // A missing or unreadable size leaves the entry listed with an unknown size, which is not
      // the same as 0.
      const qint64 size =
          xmlText(element, QStringLiteral("Size")).value_or(QString()).toLongLong(&number);
      appendListed(*out, RemoteFile{keyChildPath(path, child), false,
                                    number ? std::optional<qint64>(size) : std::nullopt});
      return true;
    }
    return false;
  };
}

}  // namespace

QCoro::Task<QList<RemoteFile>> S3Plugin::list(QString path) {
  const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QList<RemoteFile> out;
  const auto requestLimit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout());
  // The root lists the buckets, in a single request without paging.
  if (segments.isEmpty()) {
    auto listing = xml(QStringLiteral("/"), {}, takeEntries(&out, path, QString()), requestLimit);
    co_await std::move(listing);
    co_return out;
  }
  const QString bucket = segments.first();
  // "/media/Films/deep" gives the bucket "media" and the prefix "Films/deep/". The closing slash
  // keeps keys such as "Films/deeper/x" out; for the bucket itself the prefix is empty.
  const QString prefix =
      segments.size() > 1 ? segments.mid(1).join(QLatin1Char('/')) + QLatin1Char('/') : QString();
  std::optional<QString> token;
  const auto listingEnd = std::chrono::steady_clock::now() + maxTime_;
  const PluginException tooLong(
      ErrorCode::quotaExceeded,
      fileText(FileText::ListingTooLong).arg(maxPages_).arg(maxTime_.count() / 1000.0), false);
  // A listing is the whole folder or a failure: a page that says more follows must say where.
  for (int page = 0;; ++page) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        listingEnd - std::chrono::steady_clock::now());
    // Both caps are checked before a page is fetched. With 100 pages, numbers 0 to 99 may run, and
    // a listing that ends on its hundredth still succeeds.
    if (page >= maxPages_ || left.count() <= 0) throw tooLong;
    QMap<QString, QString> query{{QStringLiteral("list-type"), QStringLiteral("2")},
                                 {QStringLiteral("delimiter"), QStringLiteral("/")},
                                 {QStringLiteral("prefix"), prefix}};
    if (token) query.insert(QStringLiteral("continuation-token"), *token);
    auto listing = xml(QLatin1Char('/') + bucket, query, takeEntries(&out, path, prefix),
                       std::min(requestLimit, left));
    std::unique_ptr<XmlElement> document;
    // Say the request timeout is 10 s. With 4 s left, the page gets 4 s and its timeout means the
    // listing took too long; with 60 s left, a timeout is the request's own and passes through.
    try {
      document = co_await std::move(listing);
    } catch (const net::HttpTimeout&) {
      // A page limited by what was left of the listing's time ends the listing; timers may fire a
      // little early, so the clock can't tell.
      if (left >= requestLimit && std::chrono::steady_clock::now() < listingEnd) throw;
      throw tooLong;
    }
    // Anything but the exact text "true" ends the listing, a missing element included.
    if (xmlText(*document, QStringLiteral("IsTruncated")) !=
        std::optional<QString>(QStringLiteral("true")))
      break;
    const std::optional<QString> next = xmlText(*document, QStringLiteral("NextContinuationToken"));
    // Asking with the same token would bring the same page again. Failing here keeps a partial
    // folder from passing for a whole one.
    if (!next || next->isEmpty() || next == token) throw listingCut();
    token = next;
  }
  co_return out;
}

QCoro::Task<QByteArray> S3Plugin::read(QString path, qint64 limit) {
  std::unique_ptr<net::HttpReply> reply = co_await get(path, {});
  QByteArray collected;
  while (true) {
    // The timeout applies to each piece, so a large file may take longer in total.
    std::optional<QByteArray> piece =
        co_await reply->next(std::chrono::duration_cast<std::chrono::milliseconds>(timeout()));
    if (!piece) break;
    std::exception_ptr tooLarge;
    try {
      appendCapped(collected, *piece, limit);
    } catch (...) {
      tooLarge = std::current_exception();
    }
    // The reply is aborted before the error goes on, so the rest of an oversized body isn't read.
    if (tooLarge) {
      reply->abort();
      std::rethrow_exception(tooLarge);
    }
  }
  co_return collected;
}

QCoro::Task<std::shared_ptr<PlayableStream>> S3Plugin::open(QString path, QString name) {
  // A playable path needs a bucket and a key; "/media" has one segment and is refused.
  if (path.split(QLatin1Char('/'), Qt::SkipEmptyParts).size() < 2) {
    throw PluginException(ErrorCode::invalidInput, fileText(FileText::ChooseFile), false);
  }
  // Without a signer the address does not expire, so the gateway's stream is returned as it is,
  // with no renewing wrapper.
  if (signer_) co_return co_await openPresigned(*signer_, endpoint_, path, name, now_);
  co_return co_await StreamGateway::http(url(path), {}, name);
}

QCoro::Task<void> S3Plugin::dispose() {
  // The flag is set first, so a get that starts from here on is refused. The client may not exist
  // if nothing was requested.
  closed_ = true;
  if (client_) client_->close();
  co_return;
}

}  // namespace cdl::sources
