/*
 * Serves browsing, attachment reads and playback for a cloud drive, leaving root(), metadata(),
 * children() and download() to its subclasses. browse(), parent(), readAttachment() and resolve()
 * each pass through checked() first, which climbs from the item to the root. JSON calls go through
 * api(), which adds the session's token and retries, while file bytes go through content(), which
 * follows redirects itself. Playback goes through a gateway handler that holds the source weakly
 * and repeats checked() for each request. The closed_ flag is shared by them all: coroutines test
 * it again after a wait, because the session can close while they are suspended.
 */
#include "data/sources/cloud/cloud_file_source.h"

#include <QDateTime>
#include <QPromise>
#include <QStringDecoder>
#include <QTimer>

#include "core/async/await_future.h"
#include "core/util/logging.h"
#include "data/sources/cloud/cloud_services.h"
#include "data/sources/cloud/cloud_texts.h"
#include "data/sources/common/file_source_texts.h"
#include "data/sources/common/file_sources.h"
#include "data/sources/gateway/stream_gateway.h"

namespace cdl::sources {
namespace {

// Request parts as named constants. g++ 12: see docs/ARCHITECTURE.md
const QByteArray kCloudFileGet = "GET";
const QByteArray kCloudPost = "POST";
const QString kCloudFileService = QStringLiteral("cloud drive");
// content() asks for two download links at most and follows six addresses on each, so one call
// sends no more than 12 requests.
constexpr int kLinkAttempts = 2;
constexpr int kHopsPerLink = 6;
constexpr int kMaxRateWaits = 3;

// The deletion waits for the event loop, so a client method still on the stack can return before
// the object goes. Closing comes first, since the object lives on for a while after the source has
// let go of it.
void deleteClient(net::HttpClient* client) {
  client->close();
  client->deleteLater();
}

// Retry-After as a wait: whole seconds, else an HTTP date, else one second.
std::chrono::milliseconds retryAfter(const QByteArray& header) {
  // "120" gives 120 seconds and "-5" gives 0. A date that has already passed gives a negative
  // wait, which the caller has to clamp.
  const QByteArray value = header.trimmed();
  if (value.isEmpty()) return std::chrono::seconds(1);
  bool ok = false;
  const qint64 seconds = value.toLongLong(&ok);
  if (ok) return std::chrono::seconds(std::max<qint64>(seconds, 0));
  const QDateTime at = QDateTime::fromString(QString::fromLatin1(value), Qt::RFC2822Date);
  if (!at.isValid()) return std::chrono::seconds(1);
  return std::chrono::milliseconds(QDateTime::currentDateTimeUtc().msecsTo(at));
}

// Stateless makes a sequence cut off at the end count as an error instead of being held back for a
// next chunk, so a truncated body is refused here and not parsed with replacement characters.
std::optional<Json> strictJson(const QByteArray& bytes) {
  QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = strict.decode(bytes);
  if (strict.hasError()) return std::nullopt;
  return tryParseJson(text.toUtf8());
}

}  // namespace

// Once takeRelay() has moved the relay out, both pointers are null: this returns an empty value
// and status() returns 0. Read the status and the headers before taking the relay.
QByteArray CloudContent::header(const QByteArray& name) const {
  return reply_ ? reply_->header(name) : relay_ ? relay_->header(name) : QByteArray();
}

void CloudContent::abort() {
  if (reply_) reply_->abort();
  if (relay_) relay_->abort();
}

// Other 3xx codes, such as 304, are not followed: content() hands them to its caller as a final
// answer.
bool isCloudRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

CloudFileSource::CloudFileSource(SourceConfig config, std::shared_ptr<CloudTokenSession> session,
                                 bool ownsCloudSession)
    : config_(std::move(config)),
      session_(std::move(session)),
      ownsCloudSession_(ownsCloudSession),
      client_(nullptr, deleteClient),
      delays_(std::make_shared<std::set<std::shared_ptr<QPromise<void>>>>()) {
  // The client must exist before the session is looked at, because onSessionClose() closes it and
  // may run right here when the session is already closed. The host limit is the configured
  // number, at least 1, plus 2: a setting of 0 gives 3 connections and a setting of 4 gives 6.
  net::HttpClientOptions options;
  options.connectTimeout = timeout();
  options.maxConnectionsPerHost = int(std::max<qint64>(config_.maxConcurrentRequests, 1)) + 2;
  client_.reset(new net::HttpClient(std::move(options)));
  // The listener holds no reference: the destructor removes it.
  if (session_->closed()) {
    onSessionClose();
    return;
  }
  unlisten_ = session_->onClose([this] { onSessionClose(); });
}

CloudFileSource::~CloudFileSource() {
  // unlisten_ is empty when the source has already closed or was never registered, so the listener
  // is removed at most once.
  if (unlisten_) unlisten_();
}

std::chrono::milliseconds CloudFileSource::timeout() const {
  // A setting of zero or below still gives one second, so no request starts with a limit that has
  // already run out.
  return std::chrono::seconds(std::max<qint64>(config_.requestTimeoutSeconds, 1));
}

// Closes the source once, whether the session's listener, dispose() or the constructor calls it.
// Requests, relays and waits in progress are ended, and the coroutines behind them then meet
// closed_ and report a cancel.
void CloudFileSource::onSessionClose() {
  unlisten_ = {};
  if (closed_) return;
  // Set before anything is closed: a nested call returns at the test above, and a coroutine woken
  // by one of the closes below already sees the source as closed.
  closed_ = true;
  if (ownsCloudSession_) session_->close();
  client_->close();
  for (const auto& relay : relays_) net::HttpRelay::abort(relay);
  relays_.clear();
  cursorCache_.clear();
  // The promises are moved out before they are finished. A woken delay() erases its own promise
  // from the shared set, which must not be the set this loop walks. A moved-from set has no
  // promised content, hence the clear().
  auto delays = std::move(*delays_);
  delays_->clear();
  for (const auto& promise : delays) promise->finish();
}

QCoro::Task<void> CloudFileSource::dispose() {
  // The listener goes first, so closing an owned session does not call back into this source. A
  // second dispose() finds unlisten_ empty and closed_ set, and changes nothing.
  if (unlisten_) {
    unlisten_();
    unlisten_ = {};
  }
  onSessionClose();
  co_return;
}

void CloudFileSource::checkOpen() const {
  if (closed_) cloudFail(ErrorCode::cancelled, CloudText::SettingsChanged);
}

// Waits on a promise that either the timer or onSessionClose() finishes, then tests closed_ to
// tell the two apart. It holds no reference to the source, so the caller must keep the source
// alive during the wait, as api() does with its keep.
QCoro::Task<void> CloudFileSource::delay(std::chrono::milliseconds wait) {
  checkOpen();
  if (wait.count() > 0) {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    // The timer's callback shares the set and not the source, so it never reaches through this.
    auto delays = delays_;
    delays->insert(promise);
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [promise, delays] {
      // Membership in the set decides who finishes the promise. After onSessionClose() has emptied
      // the set, erase() returns 0 and the promise is not finished a second time.
      if (delays->erase(promise)) promise->finish();
    });
    timer.start(int(wait.count()));
    auto waiting = awaitFuture(done);
    co_await std::move(waiting);
    timer.stop();
    delays->erase(promise);
  }
  checkOpen();
}

// The time limit starts anew for each piece, so a long body may take far longer than timeout() as
// long as data keeps coming. The reply is held by reference and must outlive the task.
QCoro::Task<QByteArray> CloudFileSource::readCappedBody(net::HttpReply& reply, qint64 cap) {
  QByteArray collected;
  for (;;) {
    auto reading = reply.next(timeout());
    std::optional<QByteArray> piece = co_await std::move(reading);
    if (!piece) co_return collected;
    // The size is tested before the piece is added: with a cap of 100, 90 bytes held and 20
    // arriving, the sum of 110 aborts the transfer, and appendCapped() is then given the same cap
    // to fail on.
    if (qint64(collected.size()) + piece->size() > cap) reply.abort();
    appendCapped(collected, *piece, cap);
  }
}

// Sends one request in a loop that goes round again after a 401, once, and after a 429. Any other
// status ends it, with the parsed object or an error. The loop condition covers a close between
// rounds, which ends in cancelled.
QCoro::Task<Json> CloudFileSource::api(QUrl address, std::optional<Json> body, bool post) {
  auto keep = shared_from_this();
  const QString host = cloudServices().apiHost(config_.kind);
  // Tested before a token is fetched, because the request carries the bearer token and must not
  // leave for another host. An address without a port counts as 443, while an explicit 8443 is
  // refused.
  if (address.scheme() != QLatin1String("https") ||
      address.host().compare(host, Qt::CaseInsensitive) != 0 || address.port(443) != 443 ||
      !address.userInfo().isEmpty())
    cloudFail(ErrorCode::permissionDenied, CloudText::OutsideRoot);
  int attempt = 0;
  bool refreshed = false;
  const QByteArray payload = body ? QByteArray::fromStdString(body->dump()) : QByteArray();
  while (!closed_) {
    auto accessing = session_->access();
    const QString token = co_await std::move(accessing);
    if (closed_) break;
    net::HttpHeaders headers{{"Authorization", "Bearer " + token.toUtf8()}};
    std::optional<QByteArray> content;
    if (post) {
      headers.append(
          qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
      content = payload;
    }
    auto sending = client_->send(post ? kCloudPost : kCloudFileGet, address, headers, content,
                                 timeout(), kCloudFileService);
    std::unique_ptr<net::HttpReply> reply;
    std::exception_ptr sendError;
    try {
      reply = co_await std::move(sending);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (...) {
      sendError = std::current_exception();
    }
    if (sendError) {
      // Disposing aborts the request in flight: the caller sees that as a cancel.
      checkOpen();
      std::rethrow_exception(sendError);
    }
    const int status = reply->status();
    // The first 401 may only mean an outdated token, so the refused token is passed back to the
    // session and the request is repeated. A second 401 falls through to authRequired. The round
    // also counts as an attempt, which leaves two of the three rate waits.
    if (status == 401 && !refreshed) {
      reply->abort();
      auto forcing = session_->access(true, token);
      co_await std::move(forcing);
      refreshed = true;
      ++attempt;
      continue;
    }
    if (status == 429 && attempt < kMaxRateWaits) {
      const auto wait = retryAfter(reply->header("Retry-After"));
      reply->abort();
      // A wait longer than the request limit is not sat out: with a limit of 30 seconds, a
      // Retry-After of 31 fails at once and one of 30 is waited for.
      if (wait > timeout()) cloudFail(ErrorCode::rateLimited, CloudText::RateLimited, true);
      CDL_INFO("cloud") << "Rate limited; retrying in" << wait.count() << "ms";
      auto waiting = delay(std::max(wait, std::chrono::milliseconds(0)));
      co_await std::move(waiting);
      ++attempt;
      continue;
    }
    if (status >= 200 && status < 300) {
      auto reading = readCappedBody(*reply, kMaxApiBody);
      const QByteArray bytes = co_await std::move(reading);
      checkOpen();
      // Some calls succeed without a body; they yield an empty object, so callers can look up keys
      // without a special case.
      if (bytes.isEmpty()) co_return Json::object();
      const std::optional<Json> json = strictJson(bytes);
      if (!json || !json->is_object())
        cloudFail(ErrorCode::networkUnavailable, CloudText::CannotReach, true);
      co_return *json;
    }
    reply->abort();
    if (status == 401 || status == 403) cloudFail(ErrorCode::authRequired, CloudText::AuthExpired);
    if (status == 404 || status == 409) cloudFail(ErrorCode::notFound, CloudText::CannotReach);
    cloudFail(ErrorCode::networkUnavailable, CloudText::CannotReach,
              status == 429 || status >= 500);
  }
  cloudFail(ErrorCode::cancelled, CloudText::SettingsChanged);
}

// Climbs from the item through its parents until it meets the root, and returns the item itself,
// not the last folder reached. For C in B in the root, it fetches C, then B, sees that B's parent
// is the root and accepts C. A missing parent, a loop or 256 steps without meeting the root end in
// permissionDenied.
QCoro::Task<CloudFile> CloudFileSource::checked(std::optional<QString> id) {
  auto keep = shared_from_this();
  if (id) checkPrefix(*id);
  auto rooting = root();
  const CloudFile top = co_await std::move(rooting);
  if (!id || *id == top.id) co_return top;
  auto fetching = metadata(*id);
  const CloudFile item = co_await std::move(fetching);
  CloudFile current = item;
  std::set<QString> visited;
  for (int step = 0; step < kMaxParentSteps; ++step) {
    // An id seen before means that the parent links form a loop, which would never reach the root.
    if (!visited.insert(current.id).second) break;
    if (current.id == top.id) co_return item;
    if (!current.parentId) break;
    // The root is already at hand, so it is not fetched again; the next round matches it and
    // returns.
    if (*current.parentId == top.id) {
      current = top;
      continue;
    }
    auto climbing = metadata(*current.parentId);
    current = co_await std::move(climbing);
  }
  cloudFail(ErrorCode::permissionDenied, CloudText::OutsideRoot);
}

// Finds or creates the cursor list for one folder and page size. Beyond 32 lists the oldest
// created goes first, as a hit does not move a list back. A browse still using a dropped list
// keeps it alive through its shared pointer.
std::shared_ptr<CloudFileSource::Positions> CloudFileSource::positionsFor(const QString& key,
                                                                          bool fresh) {
  auto found = std::find_if(cursorCache_.begin(), cursorCache_.end(),
                            [&](const auto& entry) { return entry->key == key; });
  if (found != cursorCache_.end() && !fresh) return *found;
  if (found != cursorCache_.end()) cursorCache_.erase(found);
  auto positions = std::make_shared<Positions>();
  positions->key = key;
  // Position 0 has no cursor, which means the start of the folder. browse() relies on this entry
  // being there, as it is the fallback for any offset.
  positions->cursors.append(qMakePair(qint64(0), std::optional<QString>()));
  cursorCache_.append(positions);
  while (cursorCache_.size() > kMaxCachedFolders) cursorCache_.removeFirst();
  return positions;
}

SourceEntry CloudFileSource::entryOf(const CloudFile& file) const {
  SourceEntry entry;
  entry.ref = ResourceRef{config_.id, file.id};
  entry.name = file.name;
  entry.isFolder = file.folder;
  entry.size = file.folder ? std::nullopt : file.size;
  return entry;
}

// Maps offset and limit onto a drive that only pages by cursor. It starts at the nearest
// remembered position, skips up to the offset and collects until the limit is reached or the
// folder ends. An absent nextOffset tells the caller that there is no more.
QCoro::Task<BrowseResult> CloudFileSource::browse(BrowseRequest request, CallContext context) {
  auto keep = shared_from_this();
  checkOwnership(config_.id, request.parent, context);
  if (request.parent && !request.parent->id.isEmpty()) checkPrefix(request.parent->id);
  if (request.offset < 0 || request.limit < 1 || request.limit > 200 || request.query)
    cloudFail(ErrorCode::invalidInput, CloudText::InvalidPaging);
  std::optional<QString> parentId;
  if (request.parent && !request.parent->id.isEmpty()) parentId = request.parent->id;
  auto checking = checked(parentId);
  const CloudFile folder = co_await std::move(checking);
  if (!folder.folder) cloudFail(ErrorCode::invalidInput, CloudText::ChooseFolder);
  const QString key = folder.id + QLatin1Char(':') + QString::number(request.limit);
  // Offset 0 drops the remembered cursors, so a listing begun anew does not continue from those of
  // an earlier one.
  std::shared_ptr<Positions> positions = positionsFor(key, request.offset == 0);
  qint64 position = 0;
  std::optional<QString> cursor;
  // The list is not sorted, so all of it is searched for the largest position not past the offset.
  // With 0, 200 and 400 stored and offset 250, it starts at 200 and skips 50 files.
  for (const auto& [at, stored] : positions->cursors) {
    if (at <= request.offset && at >= position) {
      position = at;
      cursor = stored;
    }
  }
  BrowseResult result;
  int pages = 0;
  for (;;) {
    // Reached when the last page ended exactly at the limit and the drive has a further one, so
    // the next call can go on from here.
    if (result.entries.size() >= request.limit) {
      result.nextOffset = request.offset + result.entries.size();
      co_return result;
    }
    // Counts empty pages too, so a drive that keeps sending cursors without files cannot hold the
    // call for ever.
    if (++pages > kMaxPagesPerCall) cloudFail(ErrorCode::quotaExceeded, CloudText::PageLimit);
    auto listing = children(folder.id, cursor);
    const CloudPage page = co_await std::move(listing);
    checkOpen();
    qint64 skip = position < request.offset ? request.offset - position : 0;
    for (const CloudFile& file : page.files) {
      if (skip > 0) {
        --skip;
        continue;
      }
      if (result.entries.size() >= request.limit) break;
      result.entries.append(entryOf(file));
    }
    // Counts the whole page, including files skipped or left over, because the next cursor stands
    // for the end of the page and not for the last entry returned.
    position += page.files.size();
    // An empty first page leaves position at 0, and storing its cursor would overwrite the entry
    // for the start of the folder.
    if (page.next && position > 0) {
      auto& list = positions->cursors;
      auto same = std::find_if(list.begin(), list.end(),
                               [&](const auto& e) { return e.first == position; });
      if (same != list.end())
        same->second = page.next;
      else
        list.append(qMakePair(position, page.next));
      // Drops the oldest entry other than the start and the one just stored, which a following
      // call is likely to need.
      if (list.size() > kMaxCachedPositions) {
        for (auto it = list.begin(); it != list.end(); ++it) {
          if (it->first != 0 && it->first != position) {
            list.erase(it);
            break;
          }
        }
      }
    }
    // Files are left over on this page when the entries end before it does. With offset 50, limit
    // 50 and a page of 200, end is 100 and position 200, so nextOffset is 100 and the next call
    // reads the same page again.
    const qint64 end = request.offset + result.entries.size();
    if (end < position) {
      result.nextOffset = end;
      co_return result;
    }
    if (!page.next) co_return result;
    // A cursor that leads to itself would fetch the same page over and over.
    if (page.next == cursor) cloudFail(ErrorCode::invalidInput, CloudText::InvalidPaging);
    cursor = page.next;
  }
}

QCoro::Task<std::optional<ResourceRef>> CloudFileSource::parent(ResourceRef ref,
                                                                CallContext context) {
  auto keep = shared_from_this();
  checkOwnership(config_.id, ref, context);
  checkPrefix(ref.id);
  auto checking = checked(ref.id.isEmpty() ? std::nullopt : std::optional<QString>(ref.id));
  const CloudFile item = co_await std::move(checking);
  // checked() returns only the item, so the root is asked for again to compare ids. The root
  // itself has no parent to report, even if the drive names one, as that would lead outside.
  auto rooting = root();
  const CloudFile top = co_await std::move(rooting);
  if (item.id == top.id || !item.parentId) co_return std::nullopt;
  co_return ResourceRef{config_.id, *item.parentId};
}

QCoro::Task<std::unique_ptr<CloudContent>> CloudFileSource::sendContent(
    QByteArray method, QUrl address, net::HttpHeaders headers, QThread* relayOn, bool relayed,
    QString service) {
  // relayed was decided when content() began, while the thread may have ended since. The hop then
  // fails instead of quietly moving to the main client.
  if (relayed && !relayOn) throw net::HttpTransportError("The player's connection is closed.");
  if (!relayed) {
    auto sending = client_->send(method, address, headers, std::nullopt, timeout(), service);
    std::unique_ptr<net::HttpReply> reply = co_await std::move(sending);
    co_return std::make_unique<CloudContent>(std::move(reply));
  }
  // A relay does not run through client_, so the closed state has to be tested by hand here.
  if (client_->closed()) throw net::HttpTransportError("The HTTP client is closed.");
  auto keep = shared_from_this();
  auto sending =
      net::HttpRelay::send(relayOn, method, address, headers, timeout(), kStreamReadAhead, service);
  std::unique_ptr<net::HttpRelay> relay = co_await std::move(sending);
  // The source may have closed during the send, when this relay was not yet in relays_ and so
  // escaped the abort in onSessionClose().
  if (closed_) {
    relay->abort();
    throw net::HttpTransportError("The HTTP client is closed.");
  }
  // Handles of relays that have ended are cleared out on each new one, so the list does not grow
  // with every seek of a player.
  std::erase_if(relays_, [](const net::HttpRelay::Handle& handle) { return handle.expired(); });
  relays_.push_back(relay->handle());
  co_return std::make_unique<CloudContent>(std::move(relay));
}

// Gets a download link and follows its redirects, testing each address before it is used. A link
// that is refused, redirects without a Location or uses up its hops is replaced once by a new one.
// The headers set here do not include the session's token.
QCoro::Task<std::unique_ptr<CloudContent>> CloudFileSource::content(QByteArray method, QString id,
                                                                    std::optional<QByteArray> range,
                                                                    QPointer<QThread> relayOn) {
  auto keep = shared_from_this();
  const bool relayed = !relayOn.isNull();
  for (int link = 0; link < kLinkAttempts; ++link) {
    auto linking = download(id);
    QUrl address = co_await std::move(linking);
    for (int hop = 0; hop < kHopsPerLink; ++hop) {
      checkOpen();
      if (address.scheme() != QLatin1String("https") || !address.userInfo().isEmpty() ||
          address.host().isEmpty())
        cloudFail(ErrorCode::permissionDenied, CloudText::BadDownloadAddress);
      // Byte offsets and lengths must be the file's own: no compressed answer.
      net::HttpHeaders headers{{"Accept-Encoding", "identity"}};
      if (range) headers.append({"Range", *range});
      auto sending = sendContent(method, address, headers, relayOn, relayed, kCloudFileService);
      std::unique_ptr<CloudContent> reply = co_await std::move(sending);
      const int status = reply->status();
      if (!isCloudRedirect(status)) {
        // A download link can expire, so a refusal on the first link asks for another. On the
        // second link the same status goes back to the caller as the answer.
        if (link == 0 && (status == 401 || status == 403 || status == 410)) {
          reply->abort();
          break;
        }
        co_return reply;
      }
      const QByteArray location = reply->header("Location");
      reply->abort();
      if (location.isEmpty()) break;
      // Location may be relative, so it is resolved against the current address; the result passes
      // the tests at the top of the loop before anything is sent to it.
      address = address.resolved(QUrl::fromEncoded(location));
    }
  }
  cloudFail(ErrorCode::networkUnavailable, CloudText::CannotReach);
}

QCoro::Task<QByteArray> CloudFileSource::readAttachment(ResourceRef ref, CallContext context,
                                                        qint64 maxBytes) {
  auto keep = shared_from_this();
  checkOwnership(config_.id, ref, context);
  checkPrefix(ref.id);
  auto checking = checked(ref.id.isEmpty() ? std::nullopt : std::optional<QString>(ref.id));
  const CloudFile item = co_await std::move(checking);
  // The name is passed in place of the id, since a drive's id need not show what type of file it
  // is.
  validateAttachment(ResourceRef{config_.id, item.name}, maxBytes);
  // A known size is refused before any download. An unknown one passes here and is held to
  // maxBytes while the body is read.
  if (item.folder || (item.size && *item.size > maxBytes))
    throw PluginException(ErrorCode::quotaExceeded, fileText(FileText::AttachmentTooLarge), false);
  auto reading = content(kCloudFileGet, item.id);
  std::unique_ptr<CloudContent> reply = co_await std::move(reading);
  if (reply->status() != 200 || !reply->reply()) {
    reply->abort();
    cloudFail(ErrorCode::networkUnavailable, CloudText::CannotReach);
  }
  auto collecting = readCappedBody(*reply->reply(), maxBytes);
  QByteArray bytes = co_await std::move(collecting);
  co_return bytes;
}

QCoro::Task<std::shared_ptr<PlayableStream>> CloudFileSource::resolve(ResolveRequest request,
                                                                      CallContext context) {
  auto keep = shared_from_this();
  checkOwnership(config_.id, request.ref, context);
  checkPrefix(request.ref.id);
  auto checking =
      checked(request.ref.id.isEmpty() ? std::nullopt : std::optional<QString>(request.ref.id));
  const CloudFile item = co_await std::move(checking);
  if (item.folder) cloudFail(ErrorCode::invalidInput, CloudText::ChooseFile);
  auto serving = serveFile(item);
  co_return co_await std::move(serving);
}

namespace {

// Answers one request of the player by asking the drive for the same range and passing on its
// status, such as 206 after a seek. The parameters are taken by value, so they live in the
// coroutine's frame and do not depend on the handler that made the call.
QCoro::Task<net::HttpResponse> serveRequest(std::weak_ptr<CloudFileSource> weak, QString id,
                                            net::HttpRequest request) {
  // The gateway may outlast the source. The strong reference taken here keeps the source alive for
  // this one request; if it has already gone, the player gets a 502.
  auto source = weak.lock();
  if (!source) co_return net::HttpResponse::empty(502);
  // Repeated for each request, since the file may have been moved out of the root after playback
  // began.
  auto checking = source->checked(id.isEmpty() ? std::nullopt : std::optional<QString>(id));
  co_await std::move(checking);
  // The download is read on the thread that writes to the player, no byte passing this one.
  auto reading =
      source->content(request.method, id, request.header("range"), request.connectionThread);
  std::unique_ptr<CloudContent> reply = co_await std::move(reading);
  net::HttpResponse response;
  response.status = reply->status();
  for (const char* name : {"content-type", "content-range", "accept-ranges"}) {
    const QByteArray value = reply->header(name);
    if (!value.isEmpty()) response.setHeader(name, value);
  }
  bool ok = false;
  const qint64 length = reply->header("content-length").trimmed().toLongLong(&ok);
  if (ok && length >= 0) response.contentLength = length;
  // A HEAD answer has no body to relay, so the download is dropped. An unknown length becomes 0
  // here, while a GET leaves it unset.
  if (request.method == "HEAD") {
    reply->abort();
    if (!response.contentLength) response.contentLength = 0;
    co_return response;
  }
  std::unique_ptr<net::HttpRelay> relay = reply->takeRelay();
  // There is no relay when the connection's thread was already gone as content() began, since the
  // answer then came through the main client.
  if (!relay) co_return net::HttpResponse::empty(502);
  response.streamBody = std::move(relay);
  co_return response;
}

}  // namespace

// Not a coroutine: the handler's captures are built here and handed on whole.
QCoro::Task<std::shared_ptr<PlayableStream>> CloudFileSource::serveFile(CloudFile file) {
  // A strong reference here would let an open stream keep the source alive after its owners have
  // dropped it.
  std::weak_ptr<CloudFileSource> weak = weak_from_this();
  const QString id = file.id;
  StreamGateway::Handler handler = [weak, id](net::HttpRequest request) {
    return serveRequest(weak, id, std::move(request));
  };
  return StreamGateway::serve(std::move(handler), file.name);
}

}  // namespace cdl::sources
