/*
 * Lists, reads, plays and writes files on a WebDAV server through one shared HTTP client. Most
 * requests pass through send, which awaits ensureTransport and adds credentials for the source's
 * own origin; probe and the upload call the client directly. The object can be destroyed while a
 * coroutine is suspended, so coroutines copy alive_ and check it before using members again. A
 * write runs as separate steps in WebDavWriteSteps, driven by runRemoteWrite.
 */
#include "data/sources/webdav/webdav_plugin.h"

#include <QStringDecoder>

#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "data/sources/common/file_source_texts.h"
#include "data/sources/common/file_sources.h"
#include "data/sources/common/listing_answer.h"
#include "data/sources/common/network_source_texts.h"
#include "data/sources/common/remote_write_flow.h"
#include "data/sources/gateway/stream_gateway.h"

namespace cdl::sources {
namespace {

const QString kWebDavService = QStringLiteral("WebDAV");
// Request parts as named constants. g++ 12: see docs/ARCHITECTURE.md
const QByteArray kMethodPropfind = "PROPFIND";
const QByteArray kMethodGet = "GET";
const QByteArray kMethodDelete = "DELETE";
const QByteArray kMethodMkcol = "MKCOL";
const QByteArray kMethodMove = "MOVE";
const QByteArray kMethodPut = "PUT";

int portOf(const QUrl& url) {
  return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443
                                                                                         : 80);
}

bool is2xx(int status) { return status >= 200 && status < 300; }
bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Replaces a header whatever its case, so a caller's value overrides one set earlier instead of
// being sent beside it.
void setHeader(net::HttpHeaders& headers, const QByteArray& name, const QByteArray& value) {
  for (auto& [n, v] : headers) {
    if (n.compare(name, Qt::CaseInsensitive) == 0) {
      v = value;
      return;
    }
  }
  headers.append({name, value});
}

[[noreturn]] void closedFailure() {
  throw PluginException(ErrorCode::cancelled, fileText(FileText::ConnectionClosed), false);
}

// Splits before decoding, so an encoded slash stays inside its segment: "/a%2Fb/c/" gives "a/b"
// and "c". Empty parts are skipped, which makes trailing and doubled slashes harmless.
QStringList decodedSegments(const QString& encodedPath) {
  QStringList out;
  for (const QString& segment : encodedPath.split(QLatin1Char('/'), Qt::SkipEmptyParts))
    out.append(QUrl::fromPercentEncoding(segment.toUtf8()));
  return out;
}

// Asks for just the two properties webDavEntry reads; the name comes from the href.
constexpr const char kPropfind[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:propfind "
    "xmlns:d=\"DAV:\"><d:prop><d:resourcetype/>"
    "<d:getcontentlength/></d:prop></d:propfind>";

// A probe answer no larger than this is read to its end so its connection is kept; anything
// larger (a server that ignored the Range header) is cut off after the headers.
constexpr qint64 kProbeDrainLimit = 64 * 1024;

}  // namespace

// Decides where credentials may go: send and probe leave out the auth headers when this is false.
bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && portOf(a) == portOf(b);
}

namespace {

// The entry of one <response> when it names a child of folder.
std::optional<RemoteFile> webDavEntry(const XmlElement& response, const QString& folder) {
  const auto href = xmlText(response, QStringLiteral("href"));
  if (!href || href->isEmpty()) return std::nullopt;
  const QUrl url(*href);
  // Only the path of the href is used, so absolute URLs and bare paths give the same result. With
  // folder "/media", "/media/My%20Film.mkv" becomes "/media/My Film.mkv" and is kept.
  const QStringList segments = decodedSegments(url.path(QUrl::FullyEncoded));
  if (segments.isEmpty()) return std::nullopt;
  const QString path = QLatin1Char('/') + segments.join(QLatin1Char('/'));
  // A Depth 1 answer also contains the folder itself. Rebuilding the path dropped its trailing
  // slash, so "/media/" equals "/media" here; folder must therefore come without a trailing slash,
  // except for the root "/".
  if (path == folder) return std::nullopt;
  QString parent = path.left(path.lastIndexOf(QLatin1Char('/')));
  // For "/film.mkv" the text before the last slash is empty, which stands for the root.
  if (parent.isEmpty()) parent = QStringLiteral("/");
  if (parent != folder) return std::nullopt;
  RemoteFile file;
  file.path = path;
  file.folder = !xmlElements(response, QStringLiteral("collection")).isEmpty();
  bool ok = false;
  const qint64 size =
      xmlText(response, QStringLiteral("getcontentlength")).value_or(QString()).toLongLong(&ok);
  // A missing or unreadable length fails the conversion and leaves the size unset, as is usual for
  // folders.
  if (ok) file.size = size;
  return file;
}

// Each <response> becomes an entry as soon as it closes and is dropped from the tree.
XmlStreamParser::Take takeResponses(QList<RemoteFile>* out, QString folder) {
  // Holds out as a raw pointer, so the list must outlive the parser. Both users declare the list
  // before the parser for that reason.
  return [out, folder](const XmlElement& element) {
    if (element.localName != QLatin1String("response")) return false;
    if (auto file = webDavEntry(element, folder)) appendListed(*out, std::move(*file));
    return true;
  };
}

[[noreturn]] void notXml() {
  throw FormatError(QStringLiteral("The WebDAV listing is not well-formed XML."));
}

}  // namespace

QList<RemoteFile> parseWebDavListing(const QByteArray& xml, const QString& folder) {
  QList<RemoteFile> out;
  XmlStreamParser parser(takeResponses(&out, folder));
  // Malformed input is left to the finish() check below; any other refusal by the parser is
  // reported as a listing that is too complex.
  if (!parser.addData(xml) && parser.failure() != XmlStreamParser::Failure::malformed)
    throw listingTooComplex();
  if (!parser.finish()) notXml();
  return out;
}

// Settings are read through this->config() because the parameter has already been moved into the
// base class.
WebDavPlugin::WebDavPlugin(SourceConfig config, QString secret)
    : RemoteFilePlugin(std::move(config)),
      RemoteWriteFiles(this->config().id),
      secret_(std::move(secret)),
      base_(this->config().address),
      origin_(std::make_shared<QUrl>(base_)),
      leasing_(std::make_unique<SingleFlight<int, std::shared_ptr<RemotePathLease>>>(
          FlightCache::successes)),
      alive_(std::make_shared<bool>(true)) {
  net::HttpClientOptions options;
  options.connectTimeout = timeout();
  options.maxConnectionsPerHost = int(this->config().maxConcurrentRequests);
  // The sign-in callback captures copies and the shared origin, not this: the client can outlive
  // the plugin, and a later change of *origin_ in ensureTransport still reaches the callback.
  const std::shared_ptr<const QUrl> origin = origin_;
  const QString user = this->config().username;
  const QString secretCopy = secret_;
  options.authenticate = [origin, user, secretCopy](
                             const QUrl& challenged,
                             const QString& realm) -> std::optional<QPair<QString, QString>> {
    if (!webDavSignIn(challenged, QString(), realm, *origin, user)) return std::nullopt;
    return QPair<QString, QString>(user, secretCopy);
  };
  // Coroutines hold their own references to the client, so the last one may be dropped while the
  // client's code is still on the stack. deleteLater puts the destruction off to the event loop.
  client_ = std::shared_ptr<net::HttpClient>(new net::HttpClient(std::move(options)),
                                             [](net::HttpClient* c) { c->deleteLater(); });
}

// The flag is cleared before the client is closed, so a coroutine resumed by the closing finds it
// false and stops before touching members.
WebDavPlugin::~WebDavPlugin() {
  *alive_ = false;
  client_->close();
  if (lease_) lease_->close();
}

// Takes scheme, host and port from base_ and encodes each segment by itself, so that "#" or "?" in
// a name cannot end the path: "/a b/c#1" as a folder becomes "/a%20b/c%231/". The root is "/"
// either way.
QUrl WebDavPlugin::uri(const QString& path, bool folder) const {
  QUrl url;
  url.setScheme(base_.scheme());
  url.setHost(base_.host());
  url.setPort(base_.port());
  QString encoded;
  for (const QString& segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
    encoded += QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(segment));
  if (encoded.isEmpty())
    encoded = QStringLiteral("/");
  else if (folder)
    encoded += QLatin1Char('/');
  url.setPath(encoded, QUrl::TolerantMode);
  return url;
}

// Sends Basic credentials unasked over https only, as Base64 does not hide them. Otherwise the
// result is empty and signing in is left to the client's authenticate callback.
net::HttpHeaders WebDavPlugin::authHeaders() const {
  if (config().username.isEmpty() ||
      base_.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
    return {};
  const QByteArray pair = (config().username + QLatin1Char(':') + secret_).toUtf8();
  return {{QByteArrayLiteral("Authorization"), QByteArrayLiteral("Basic ") + pair.toBase64()}};
}

QCoro::Task<void> WebDavPlugin::ensureTransport() {
  if (closed_) closedFailure();
  if (!config().remoteAccess || lease_) co_return;
  auto alive = alive_;
  const SourceConfig config = this->config();
  const std::shared_ptr<RemoteTransport> transport = remoteTransport();
  // Captures transport and config by value, so the acquisition does not depend on the plugin still
  // existing.
  const SingleFlight<int, std::shared_ptr<RemotePathLease>>::Start start = [transport, config]() {
    return transport->acquire(config);
  };
  // The key is a constant 0 because there is one lease per plugin; requests that arrive together
  // share a single acquisition.
  auto acquiring = leasing_->run(0, start);
  std::shared_ptr<RemotePathLease> lease = co_await std::move(acquiring);
  if (!*alive || closed_) {
    // The plugin went or closed while the lease was taken: nobody else holds it.
    if (lease) lease->close();
    closedFailure();
  }
  if (lease_ || !lease) co_return;  // another request bound the client first
  lease_ = lease;
  lease->configure(*client_);
  // Requests are built on the lease's endpoint (the LAN address, or the source's own).
  const QUrl endpoint = lease->endpoint();
  // Only scheme, host and port change. *origin_ must follow base_, since the sign-in callback is
  // judged against it.
  base_.setScheme(endpoint.scheme());
  base_.setHost(endpoint.host());
  base_.setPort(endpoint.port());
  *origin_ = base_;
}

QCoro::Task<std::unique_ptr<net::HttpReply>> WebDavPlugin::send(QByteArray method, QUrl target,
                                                                std::optional<QByteArray> body,
                                                                net::HttpHeaders headers,
                                                                qint64 readBufferBytes) {
  auto alive = alive_;
  co_await ensureTransport();
  if (!*alive) closedFailure();
  // Compared after ensureTransport, which may have moved base_ to the lease's endpoint. The
  // caller's headers come second and so win over the defaults.
  net::HttpHeaders all = sameOrigin(target, base_) ? authHeaders() : net::HttpHeaders{};
  for (const auto& [name, value] : headers) setHeader(all, name, value);
  if (body)
    setHeader(all, QByteArrayLiteral("Content-Type"),
              QByteArrayLiteral("application/xml; charset=utf-8"));
  // The local reference keeps the client alive during the await even if the plugin is destroyed.
  auto client = client_;
  auto task = client->send(method, target, all, body, std::chrono::milliseconds(timeout()),
                           kWebDavService, {}, 0, {}, readBufferBytes);
  co_return co_await std::move(task);
}

QCoro::Task<QList<RemoteFile>> WebDavPlugin::list(QString path) {
  auto alive = alive_;
  const QByteArray body = kPropfind;
  // Depth 1 limits the answer to the folder and its direct children.
  const net::HttpHeaders depth{{QByteArray("Depth"), QByteArray("1")}};
  auto request = send(kMethodPropfind, uri(path, true), body, depth, kListingReadAhead);
  auto reply = co_await std::move(request);
  if (!*alive) closedFailure();
  // Only 207 Multi-Status carries a listing. Other answers are drained before the error is thrown,
  // so the connection can be used again.
  if (reply->status() != 207) {
    co_await reply->drain();
    throw httpFailure(reply->status(), kWebDavService);
  }
  QList<RemoteFile> out;
  XmlStreamParser parser(takeResponses(&out, path));
  auto reading =
      readXmlAnswer(reply.get(), &parser, std::chrono::milliseconds(timeout()), kWebDavService);
  const XmlAnswer answer = co_await std::move(reading);
  if (!*alive) closedFailure();
  // Checked before the document result, so that a wrong encoding gets its own message.
  if (!answer.utf8) throw FormatError(QStringLiteral("The WebDAV listing is not valid UTF-8."));
  if (!answer.document) notXml();
  co_return out;
}

QCoro::Task<QByteArray> WebDavPlugin::read(QString path, qint64 limit) {
  auto alive = alive_;
  auto reply = co_await send(kMethodGet, uri(path));
  if (!*alive) closedFailure();
  if (reply->status() != 200) {
    co_await reply->drain();
    throw httpFailure(reply->status(), kWebDavService);
  }
  // Handed to readAll with the limit, so that an oversized file ends as quotaExceeded.
  auto tooLarge = [] {
    throw PluginException(ErrorCode::quotaExceeded, fileText(FileText::AttachmentTooLarge), false);
  };
  auto reading = reply->readAll(std::chrono::milliseconds(timeout()), limit, tooLarge);
  co_return co_await std::move(reading);
}

// Follows redirects ahead of playback with one-byte GETs, so the gateway receives the final
// address and the headers allowed there. At most five requests are made; if the fifth is
// redirected too, its target is returned without being requested.
QCoro::Task<WebDavPlayTarget> WebDavPlugin::probe(QString path) {
  auto alive = alive_;
  co_await ensureTransport();
  if (!*alive) closedFailure();
  WebDavPlayTarget target{uri(path), authHeaders(), true};
  for (int attempt = 0; attempt < 5; ++attempt) {
    net::HttpHeaders headers = target.headers;
    setHeader(headers, "Range", "bytes=0-0");
    auto client = client_;
    auto request = client->send(kMethodGet, target.address, headers, std::nullopt,
                                std::chrono::milliseconds(timeout()), kWebDavService);
    auto reply = co_await std::move(request);
    if (!*alive) closedFailure();
    const int status = reply->status();
    const QByteArray location = reply->header("location");
    bool ok = false;
    // A 206 answer to this range has a Content-Length of 1 and is drained. A 200 announcing
    // 4000000000 bytes is aborted, and so is an answer without a length, because ok stays false.
    const qint64 length = reply->header("content-length").toLongLong(&ok);
    if (ok && length <= kProbeDrainLimit)
      co_await reply->drain();
    else
      reply->abort();  // the whole file may follow: never read it here
    if (!*alive) closedFailure();
    // A redirect without a Location cannot be followed and counts as the final answer.
    if (!isRedirectStatus(status) || location.isEmpty()) {
      if (status >= 400) throw httpFailure(status, kWebDavService);
      break;
    }
    // resolved() also handles a relative Location, such as "/dav/film.mkv".
    const QUrl next = target.address.resolved(QUrl::fromEncoded(location));
    if (!sameOrigin(next, base_)) {
      // Credentials never go to another origin.
      target.headers.clear();
      // Stays false for the rest of the loop: a later redirect back to the source does not restore
      // the headers.
      target.sameOrigin = false;
    }
    target.address = next;
  }
  co_return target;
}

QCoro::Task<std::shared_ptr<PlayableStream>> WebDavPlugin::open(QString path, QString displayName) {
  auto target = co_await probe(path);
  // The source's client answers the server's challenges for the gateway too; another origin is
  // fetched by the gateway's own client, without credentials.
  auto client = client_;
  auto task = StreamGateway::http(target.address, target.headers, displayName,
                                  target.sameOrigin ? client->manager() : nullptr,
                                  target.sameOrigin ? client->requestGate() : nullptr);
  co_return co_await std::move(task);
}

// The new object gets the same secret but its own client and closed state, so disposing of one
// leaves the other's client open.
std::shared_ptr<RemoteFilePlugin> WebDavPlugin::playbackObject(const SourceConfig& config) {
  return std::make_shared<WebDavPlugin>(config, secret_);
}

QCoro::Task<void> WebDavPlugin::dispose() {
  // Set first, so that ensureTransport refuses new requests from here on.
  closed_ = true;
  client_->close();
  // Moving the lease out empties lease_, so the destructor does not close it a second time.
  if (auto lease = std::move(lease_)) lease->close();
  co_return;
}

// Used for clean-up: exceptions are logged and swallowed so they cannot hide the error that led
// here. The answer's status is not examined.
QCoro::Task<void> WebDavPlugin::remove(QUrl address) {
  try {
    auto reply = co_await send(kMethodDelete, address);
    co_await reply->drain();
  } catch (const std::exception&) {
    CDL_DEBUG("sources") << "WebDAV delete failed:" << currentExceptionText();
  }
}

// The WebDAV side of a write: MKCOL, one streamed PUT with If-None-Match, MOVE without
// overwriting. A cancellation aborts the PUT.
class WebDavWriteSteps : public RemoteWriteSteps {
 public:
  explicit WebDavWriteSteps(WebDavPlugin* plugin) : plugin_(plugin), alive_(plugin->alive_) {}

  void setCancellation(std::shared_ptr<SourceWriteCancellation> cancellation) {
    cancellation_ = std::move(cancellation);
  }

  // Does nothing until the client has handed over an abort function during upload.
  void interrupt() override {
    if (abortUpload_) abortUpload_();
  }

  QCoro::Task<void> makeFolder(QString path) override {
    auto alive = alive_;
    // Counted before the request; upload only needs to know whether some MKCOL went first.
    ++folders_;
    auto reply = co_await plugin_->send(kMethodMkcol, plugin_->uri(path, true));
    if (!*alive) closedFailure();
    co_await reply->drain();
    const int status = reply->status();
    // Servers answer MKCOL with 405 when the resource already exists, so an existing folder counts
    // as success.
    if (!is2xx(status) && status != 405) throw httpFailure(status, kWebDavService);
  }

  QCoro::Task<void> upload(QString temporary,
                           std::shared_ptr<CheckedWriteStream> checked) override {
    auto alive = alive_;
    WebDavPlugin* plugin = plugin_;
    if (folders_ == 0) {
      // No MKCOL went first: let the server's challenge be answered before the upload, whose body
      // streams once and could not be sent again after a 401.
      QString target = temporary.left(temporary.lastIndexOf(QLatin1Char('/')));
      // Depth 0 asks about the folder alone. For a temporary file at the root, target is empty and
      // uri turns it into "/".
      const net::HttpHeaders depth{{QByteArray("Depth"), QByteArray("0")}};
      const QByteArray body = kPropfind;
      auto asking = plugin->send(kMethodPropfind, plugin->uri(target, true), body, depth);
      auto answer = co_await std::move(asking);
      if (!*alive) closedFailure();
      co_await answer->drain();
      if (answer->status() != 207) throw httpFailure(answer->status(), kWebDavService);
    }

    auto cancellation = cancellation_;
    net::HttpHeaders headers = plugin->authHeaders();
    // Makes the server answer 412 if the name is already taken, so the PUT cannot overwrite a
    // file.
    setHeader(headers, "If-None-Match", "*");
    auto client = plugin->client_;
    auto source = [checked]() { return checked->next(); };
    // Points at a member, so this object must outlive the request; writeNewStream holds it until
    // the write ends.
    std::function<void()>* abortUpload = &abortUpload_;
    auto onAbortable = [abortUpload](std::function<void()> abort) {
      *abortUpload = std::move(abort);
    };
    // Set before sending, so that remove also clears up after a PUT that broke off halfway.
    putSent_ = true;
    // No time-out is passed, unlike in send: a large upload may well take longer than timeout().
    auto put = client->send(kMethodPut, plugin->uri(temporary), headers, std::nullopt, std::nullopt,
                            kWebDavService, source, length_, onAbortable);
    std::unique_ptr<net::HttpReply> reply;
    try {
      reply = co_await std::move(put);
    } catch (const PluginException&) {
      throw;
    } catch (...) {
      // An aborted PUT surfaces as some transport error; if the write was cancelled, this reports
      // the cancellation instead.
      checkWriteCancelled(cancellation);
      throw;
    }
    if (!*alive) closedFailure();
    co_await reply->drain();
    if (!*alive) closedFailure();
    const int status = reply->status();
    if (status == 412) putAnswered412_ = true;  // a resource of that name is not this write's
    if (!is2xx(status)) throw httpFailure(status, kWebDavService);
  }

  // MOVE refuses to replace: nothing to ask first.
  QCoro::Task<bool> exists(QString) override { co_return false; }

  QCoro::Task<bool> renameNoReplace(QString from, QString to) override {
    auto alive = alive_;
    // Overwrite F makes the server answer 412 when the destination exists. That becomes false, so
    // the caller can tell a taken name from a failure, which throws.
    const net::HttpHeaders moveHeaders{{QByteArray("Destination"), plugin_->uri(to).toEncoded()},
                                       {QByteArray("Overwrite"), QByteArray("F")}};
    auto moving = plugin_->send(kMethodMove, plugin_->uri(from), std::nullopt, moveHeaders);
    auto move = co_await std::move(moving);
    if (!*alive) closedFailure();
    co_await move->drain();
    const int moved = move->status();
    if (is2xx(moved)) co_return true;
    if (moved != 412) throw httpFailure(moved, kWebDavService);
    co_return false;
  }

  QCoro::Task<void> remove(QString temporary) override {
    // Dropped first, so that a later interrupt does not call into a finished upload.
    abortUpload_ = nullptr;
    // Deletes only what this write may have created: without a PUT there is nothing, and after a
    // 412 the file belongs to someone else.
    if (putSent_ && *alive_ && !putAnswered412_) co_await plugin_->remove(plugin_->uri(temporary));
  }

  void setLength(qint64 length) { length_ = length; }

 private:
  WebDavPlugin* plugin_;
  std::shared_ptr<bool> alive_;
  std::shared_ptr<SourceWriteCancellation> cancellation_;
  std::function<void()> abortUpload_;
  qint64 length_ = 0;
  int folders_ = 0;
  bool putSent_ = false;
  bool putAnswered412_ = false;
};

QCoro::Task<SourceEntry> WebDavPlugin::writeNewStream(
    std::shared_ptr<SourceByteStream> stream, qint64 length, QString fileName, CallContext context,
    std::shared_ptr<SourceWriteCancellation> cancellation, std::optional<QString> folder) {
  checkWriteCancelled(cancellation);
  auto alive = alive_;
  co_await ensureTransport();
  if (!*alive) closedFailure();
  checkOwnership(config().id, std::nullopt, context);
  // Copied before the write, because the plugin may be gone when it finishes; the code after the
  // await uses only locals.
  const QString instanceId = config().id;
  auto steps = std::make_shared<WebDavWriteSteps>(this);
  // The steps take their own reference here, since cancellation is moved into runRemoteWrite
  // below.
  steps->setCancellation(cancellation);
  steps->setLength(length);
  RemoteWriteRequest request{std::move(fileName), std::move(folder), length, 24};
  auto writing = runRemoteWrite(*steps, paths(), std::move(request), std::move(stream),
                                std::move(cancellation));
  const QString placed = co_await std::move(writing);
  SourceEntry entry;
  // Id and name come from the path the write returned, not from the requested file name.
  entry.ref = ResourceRef{instanceId, placed};
  entry.name = RemotePaths::name(placed);
  entry.size = length;
  co_return entry;
}

}  // namespace cdl::sources
