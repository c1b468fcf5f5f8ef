// The web playback server's requests: fixed headers, guard, routes, JSON bodies, playback
// starts, progress and the media bytes.
#include <QFile>
#include <QTimer>
#include <QUrlQuery>
#include <limits>
#include <string_view>

#include "capabilities/web_playback/web_playback_service.h"
#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/async/timeout_error.h"
#include "core/util/logging.h"
#include "data/net/http_file_body.h"

namespace cdl {

namespace {

using net::HttpRequest;
using net::HttpResponse;

// A malformed request body ("json_required", "body_too_large", "invalid_body").
class WebBodyFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Inline scripts and styles are refused under this policy, so the page's code has to stay in
// app.js and app.css. Images may also come from blob: URLs, media may not.
const QByteArray kWebContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; media-src 'self'; img-src 'self' "
    "blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// A HEAD answer carries the length the body would have had, but no body.
HttpResponse webJson(const HttpRequest& request, int status, const Json& body) {
  HttpResponse out;
  out.status = status;
  out.setHeader("Content-Type", "application/json; charset=utf-8");
  const QByteArray text = QByteArray::fromStdString(body.dump());
  if (request.method == "HEAD") {
    out.contentLength = text.size();
  } else {
    out.content = text;
  }
  return out;
}

HttpResponse webError(const HttpRequest& request, int status, const char* code) {
  return webJson(request, status, Json{{"error", code}});
}

HttpResponse webOk(const HttpRequest& request) { return webJson(request, 200, Json{{"ok", true}}); }

// Throws instead of answering; handle() turns each of these errors into the same 400
// "invalid_request", so the finer codes do not reach the browser.
Json webBody(const HttpRequest& request) {
  QByteArray type = request.header("content-type").value_or(QByteArray());
  const qsizetype semicolon = type.indexOf(';');
  // Parameters are cut off first: "application/json; charset=utf-8" passes as "application/json".
  if (semicolon >= 0) type.truncate(semicolon);
  if (type.trimmed().toLower() != "application/json") throw WebBodyFormatError("json_required");
  if (request.body.size() > WebPlaybackService::kMaxBody)
    throw WebBodyFormatError("body_too_large");
  std::optional<Json> parsed = tryParseJson(request.body);
  if (!parsed || !parsed->is_object()) throw WebBodyFormatError("invalid_body");
  return *parsed;
}

// A JSON integer (no fraction, no exponent) as a 64-bit value; very large ones saturate.
std::optional<qint64> webInteger(const Json& body, const char* key) {
  const auto it = body.find(key);
  // 5.0 and 5e3 are parsed as floating point and are refused like a missing key, as is a number in
  // quotes.
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so a value above the signed range has to
  // be capped before the cast. Half the maximum leaves callers room to add to it. Negative numbers
  // take the last return.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value > std::uint64_t(std::numeric_limits<qint64>::max() / 2)
               ? std::numeric_limits<qint64>::max() / 2
               : qint64(value);
  }
  return it->get<qint64>();
}

}  // namespace

QByteArray WebPlaybackService::mediaType(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // A name without a dot is looked up whole, so "mp4" and "Film.MP4" both give video/mp4. An
  // unknown extension falls back to a plain byte stream.
  const QString ext = (dot < 0 ? name : name.mid(dot + 1)).toLower();
  static const QHash<QString, QByteArray> types = {
      {"mp4", "video/mp4"},   {"m4v", "video/mp4"},        {"mov", "video/mp4"},
      {"webm", "video/webm"}, {"mkv", "video/x-matroska"}, {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},   {"aac", "audio/aac"},        {"flac", "audio/flac"},
      {"ogg", "audio/ogg"},   {"opus", "audio/ogg"}};
  return types.value(ext, "application/octet-stream");
}

net::HttpResponse WebPlaybackService::fileMedia(const HttpRequest& request, const QString& path,
                                                const QByteArray& type,
                                                std::shared_ptr<const std::atomic<bool>> open) {
  // Sent from the page cache by the server's thread; it stops once its session closes.
  std::shared_ptr<net::HttpFileBody> file;
  // The failure leaves as a plain runtime error, which handle() answers with 502
  // "media_unavailable".
  try {
    file = net::HttpFileBody::open(path);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("the media file is gone");
  }
  file->stopWhenCleared(std::move(open));
  return net::rangedResponse(request, file->size(), type,
                             [file](HttpResponse& r, net::ByteRange range) {
                               // Both ends of the range are inclusive: bytes 100 to 199 are 199 -
                               // 100 + 1 = 100 bytes.
                               file->setRange(range.first, range.last - range.first + 1);
                               r.fileBody = file;
                             });
}

namespace {

struct WebResource {
  const char* path;
  const char* file;
  const char* type;
};
// Paths are compared exactly and served before the device check, because a browser that is not
// paired yet needs the page in order to pair.
const WebResource kWebResources[] = {
    {"/", ":/web_playback/index.html", "text/html; charset=utf-8"},
    {"/app.css", ":/web_playback/app.css", "text/css; charset=utf-8"},
    {"/app.js", ":/web_playback/app.js", "application/javascript; charset=utf-8"},
};

QByteArray webResourceText(const char* file) {
  // Filled on first use and kept for the life of the process. A failed read is not remembered.
  // There is no lock, so callers have to share one thread.
  static QHash<QString, QByteArray> cache;
  const QString key = QString::fromLatin1(file);
  auto it = cache.find(key);
  if (it == cache.end()) {
    QFile resource(key);
    if (!resource.open(QIODevice::ReadOnly)) throw std::runtime_error("missing web resource");
    it = cache.insert(key, resource.readAll());
  }
  return *it;
}

// A stream opened by a task that may outlive its caller's time limit.
struct WebOpenRace {
  // Finished by the opening or by the time limit, whichever comes first. It tells the waiter to
  // look, not which of the two it was.
  QPromise<void> settled;
  std::shared_ptr<PlayableStream> stream;
  std::exception_ptr error;
  // Set by the opening alone, on success and on error. The waiter reads it to tell a result from a
  // timeout.
  bool done = false;
  // Set by the waiter when it gives up. From then on a stream that still arrives belongs to
  // runWebOpen().
  bool abandoned = false;
  // Called from both the timer and the opening, so the second call has to find the promise
  // finished and do nothing.
  void settle() {
    if (settled.future().isFinished()) return;
    settled.finish();
  }
};

// Runs detached, with the race held by shared pointer, so it can finish after openWithin() has
// thrown.
QCoro::Task<void> runWebOpen(std::shared_ptr<WebOpenRace> race,
                             QCoro::Task<std::shared_ptr<PlayableStream>> opening) {
  try {
    race->stream = co_await std::move(opening);
  } catch (...) {
    // Kept for the waiter, which rethrows it. If the waiter has given up, the error is dropped
    // with the race.
    race->error = std::current_exception();
  }
  // Set before settling, because the waiter checks it on waking. If the timer fired first but the
  // waiter has not resumed yet, it still finds done set and takes the stream instead of timing
  // out.
  race->done = true;
  if (race->abandoned) {
    // Too late: nobody will serve it.
    if (race->stream) detach(race->stream->release(), QStringLiteral("Releasing a late stream"));
    co_return;
  }
  race->settle();
}

// Accepts null. A failing release is logged and swallowed so that the answer that prompted it can
// still be sent.
QCoro::Task<void> releaseWebStream(std::shared_ptr<PlayableStream> stream) {
  if (!stream) co_return;
  QCoro::Task<void> releasing = stream->release();
  try {
    co_await std::move(releasing);
  } catch (const std::exception& e) {
    CDL_WARN("web") << "A refused stream did not release:" << e.what();
  }
}

// A playback refused after its stream opened: the stream goes back first.
QCoro::Task<HttpResponse> refuseWebPlayback(HttpRequest request,
                                            std::shared_ptr<PlayableStream> stream, int status,
                                            const char* code) {
  QCoro::Task<void> releasing = releaseWebStream(std::move(stream));
  co_await std::move(releasing);
  co_return webError(request, status, code);
}

}  // namespace

// Laid over each response of handle(), errors included. "no-store" therefore holds for media bytes
// as well as for JSON.
net::HttpHeaders WebPlaybackService::fixedHeaders() {
  return {{"Cache-Control", "no-store"},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"},
          {"Content-Security-Policy", kWebContentSecurityPolicy}};
}

// The service is passed as a guarded pointer because it may be gone by the time this coroutine
// starts; the request then gets a bare 503.
QCoro::Task<HttpResponse> WebPlaybackService::handleOrRefuse(QPointer<WebPlaybackService> self,
                                                             HttpRequest request) {
  if (!self) co_return HttpResponse::empty(503);
  QCoro::Task<HttpResponse> handling = self->handle(std::move(request));
  HttpResponse response = co_await std::move(handling);
  co_return response;
}

// Wraps route(): counts the request, turns exceptions into JSON errors and adds the fixed headers.
// Handlers further down can therefore throw instead of building their own failure answers.
QCoro::Task<HttpResponse> WebPlaybackService::handle(HttpRequest request) {
  // Counted before routing, so the limit check in route() includes the request itself: with a
  // limit of N, N requests run together and the next one gets 429.
  ++direct_->activeRequests;
  ++runningHandlers_;
  QPointer self(this);
  // The request is moved into route(). Its method is kept so that an error answer to HEAD still
  // leaves out the body.
  HttpRequest head;
  head.method = request.method;
  HttpResponse response;
  std::exception_ptr failure;
  QCoro::Task<HttpResponse> routing = route(std::move(request));
  try {
    response = co_await std::move(routing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      // The specific types must stay ahead of std::exception: a body error is a runtime_error and
      // would otherwise end as 502 instead of 400.
      std::rethrow_exception(failure);
    } catch (const WebBodyFormatError&) {
      response = webError(head, 400, "invalid_request");
    } catch (const nlohmann::json::exception&) {
      response = webError(head, 400, "invalid_request");
    } catch (const WebPlaybackError& e) {
      response = e.code() == QLatin1String("source_requires_gateway")
                     ? webError(head, 422, "source_requires_gateway")
                     : webError(head, 502, "media_unavailable");
    } catch (const TimeoutError&) {
      response = webError(head, 408, "timeout");
    } catch (const std::exception& e) {
      CDL_DEBUG("web") << "A web playback request failed:" << e.what();
      response = webError(head, 502, "media_unavailable");
    }
  }
  for (const auto& [name, value] : fixedHeaders()) response.setHeader(name, value);
  // The service may have been destroyed while the route was waiting; its counters are touched only
  // if it still exists.
  if (self) {
    --self->direct_->activeRequests;
    // The handler that brings the count to zero announces it, so a listener can wait until no
    // request is running in the service.
    if (--self->runningHandlers_ == 0) Q_EMIT self->handlersDone();
  }
  co_return response;
}

// The order is part of the contract: request guard, load limit, page files, pairing, then the
// device check. Everything below that check can rely on a known device, and an unknown path gives
// an unpaired browser 401 rather than 404.
QCoro::Task<HttpResponse> WebPlaybackService::route(HttpRequest request) {
  if (!allowedRequest(request)) co_return webError(request, 403, "forbidden");
  if (direct_->activeRequests.load() > kMaxActiveRequests) co_return webError(request, 429, "busy");
  const QByteArray path = request.rawPath();
  const bool reading = request.method == "GET" || request.method == "HEAD";
  if (reading) {
    for (const WebResource& resource : kWebResources) {
      if (path != resource.path) continue;
      HttpResponse out;
      out.setHeader("Content-Type", resource.type);
      const QByteArray text = webResourceText(resource.file);
      if (request.method == "HEAD") {
        out.contentLength = text.size();
      } else {
        out.content = text;
      }
      co_return out;
    }
  }
  if (request.method == "POST" && path == "/api/pair") {
    QCoro::Task<HttpResponse> pairing = pair(std::move(request));
    HttpResponse out = co_await std::move(pairing);
    co_return out;
  }
  const std::optional<QString> device = authenticated(request);
  if (!device) co_return webError(request, 401, "pairing_required");
  if (request.method == "GET" && path == "/api/session") {
    // at() cannot miss here: the device was looked up just above and nothing has been awaited
    // since.
    co_return webJson(
        request, 200,
        Json{{"device", devices_.at(*device).name.toStdString()}, {"mode", "direct"}});
  }
  if (request.method == "POST" && path == "/api/logout") {
    QCoro::Task<HttpResponse> leaving = logout(std::move(request), *device);
    HttpResponse out = co_await std::move(leaving);
    co_return out;
  }
  if (request.method == "GET" && path == "/api/library") {
    QCoro::Task<HttpResponse> listing = library(std::move(request));
    HttpResponse out = co_await std::move(listing);
    co_return out;
  }
  if (request.method == "POST" && path == "/api/playback") {
    QCoro::Task<HttpResponse> starting = startPlayback(std::move(request), *device);
    HttpResponse out = co_await std::move(starting);
    co_return out;
  }
  const QStringList segments = request.pathSegments();
  // "/api/playback/abc/media" splits into four segments with the session id third; the bare
  // session path has three.
  if (segments.size() >= 3 && segments[0] == QLatin1String("api") &&
      segments[1] == QLatin1String("playback")) {
    const QString id = segments[2];
    std::shared_ptr<WebPlaybackSession> session;
    for (const auto& [key, value] : sessions_)
      if (key == id) session = value;
    // Another device's session is answered like one that does not exist, and it is not ended by
    // the request.
    const bool mine = session && session->deviceToken == *device;
    bool usable = mine && session->open();
    if (usable) {
      // The mark comes before the check: the server's threads answer this session's next
      // requests as this one only while nothing has moved since.
      std::shared_ptr<MediaView::Check> check;
      std::optional<WebCheckMark> mark;
      const std::shared_ptr<const MediaView> view = direct_->view.load();
      // A session missing from the published view simply gets no mark; the request is still
      // checked below.
      if (const auto seen = view->sessions.constFind(id);
          seen != view->sessions.constEnd() && direct_->marks) {
        check = seen->check;
        mark = direct_->marks->take();
      }
      // Read away from this thread (and remembered until the library moves): every range a
      // browser asks for checks the item.
      const std::shared_ptr<WebPlaybackCatalog> catalog = catalog_;
      QPointer self(this);
      QCoro::Task<bool> checking = catalog->containsAsync(sharedScopes_, session->media.id);
      usable = co_await std::move(checking);
      if (!self) co_return HttpResponse::empty(503);
      // Asked again because the session may have been closed while the catalog was read.
      usable = usable && session->open();
      if (usable && check && mark) {
        // The server's threads use the same check object, hence its mutex.
        const std::lock_guard<std::mutex> lock(check->mutex);
        check->passed = mark;
      }
    }
    if (!usable) {
      // An own session whose item is no longer shared is ended here, not just refused, so its
      // stream does not stay open.
      if (mine) {
        QCoro::Task<void> ending = endSession(id);
        co_await std::move(ending);
      }
      co_return webError(request, 404, "session_ended");
    }
    if (segments.size() == 4 && segments[3] == QLatin1String("media") && reading) {
      QCoro::Task<HttpResponse> serving = media(std::move(request), session);
      HttpResponse out = co_await std::move(serving);
      co_return out;
    }
    if (segments.size() == 4 && segments[3] == QLatin1String("progress") &&
        request.method == "POST") {
      QCoro::Task<HttpResponse> reporting = progress(std::move(request), session);
      HttpResponse out = co_await std::move(reporting);
      co_return out;
    }
    if (segments.size() == 3 && request.method == "DELETE") {
      QCoro::Task<void> ending = endSession(id);
      co_await std::move(ending);
      co_return webOk(request);
    }
  }
  // Also reached by known paths with the wrong method, such as a PUT on a session.
  co_return webError(request, 404, "not_found");
}

QCoro::Task<HttpResponse> WebPlaybackService::pair(HttpRequest request) {
  // Tested before the body is read, under one key common to all peers and one for the peer's
  // address, so changing the address does not get round the common limit.
  if (rateLimited(QStringLiteral("*")) || rateLimited(request.peer.toString()))
    co_return webError(request, 429, "pairing_rate_limited");
  const Json body = webBody(request);
  const auto code = body.find("code");
  // A wrong, missing or expired code and a server that is not running give the same answer. The
  // code still works in the very millisecond it expires, and without an expiry time there is no
  // time limit.
  if (!server_ || !pairingCode_ || code == body.end() || !code->is_string() ||
      QString::fromStdString(code->get<std::string>()) != *pairingCode_ ||
      (pairingExpiresAt_ && now() > *pairingExpiresAt_))
    co_return webError(request, 403, "invalid_pairing_code");
  if (int(devices_.size()) >= kMaxDevices) co_return webError(request, 429, "device_limit");
  const auto name = body.find("device");
  QString device;
  if (name != body.end() && name->is_string())
    device = QString::fromStdString(name->get<std::string>());
  // Emptiness is judged on the trimmed name but length on the name as sent: 80 characters pass, 81
  // do not, even if the extra one is a space.
  if (name == body.end() || !name->is_string() || device.trimmed().isEmpty() || device.size() > 80)
    co_return webError(request, 400, "invalid_device");
  // The token is both the key in devices_ and the cookie's value, so a later request is matched to
  // its device by it.
  const QString deviceToken = token();
  devices_[deviceToken] =
      Device{device.trimmed(), request.peer.toString(), now() + kDeviceLifetimeMs, 0};
  // The published view has to follow each change to devices_ or sessions_, since route() and the
  // server's threads read it instead of the maps.
  publishView();
  HttpResponse out = webOk(request);
  // The lifetime is kept in milliseconds, while a cookie's age is given in seconds.
  out.addCookie({"cdl_web", deviceToken.toLatin1(), "/", kDeviceLifetimeMs / 1000});
  co_return out;
}

QCoro::Task<HttpResponse> WebPlaybackService::logout(HttpRequest request, QString device) {
  // Erased before anything is awaited: a playback still opening for this device then fails
  // playbackCurrent() and does not create a session after the logout.
  devices_.erase(device);
  publishView();
  // The ids are collected first because ending a session changes sessions_ while this coroutine
  // waits.
  QStringList ending;
  for (const auto& [id, session] : sessions_)
    if (session->deviceToken == device) ending << id;
  QPointer self(this);
  for (const QString& id : ending) {
    QCoro::Task<void> ended = endSession(id);
    co_await std::move(ended);
    if (!self) co_return HttpResponse::empty(503);
  }
  HttpResponse out = webOk(request);
  // An empty value with age 0 makes the browser drop the cookie.
  out.addCookie({"cdl_web", "", "/", 0});
  co_return out;
}

QCoro::Task<HttpResponse> WebPlaybackService::library(HttpRequest request) {
  const qsizetype q = request.target.indexOf('?');
  const QUrlQuery query(q < 0 ? QString() : QString::fromUtf8(request.target.mid(q + 1)));
  qint64 offset = 0;
  bool valid = true;
  if (query.hasQueryItem(QStringLiteral("offset"))) {
    // Text that is no number clears valid and is answered with 400; a missing offset stays 0.
    offset = query.queryItemValue(QStringLiteral("offset"), QUrl::FullyDecoded).toLongLong(&valid);
  }
  const QString search = query.queryItemValue(QStringLiteral("search"), QUrl::FullyDecoded);
  // The upper bound also guarantees that the cast to int below keeps the value.
  if (!valid || offset < 0 || offset > 100000 || search.size() > 200)
    co_return webError(request, 400, "invalid_query");
  QCoro::Task<QList<WebMedia>> reading = catalog_->list(sharedScopes_, int(offset), search);
  const QList<WebMedia> items = co_await std::move(reading);
  Json list = Json::array();
  for (const WebMedia& item : items) list.push_back(item.toJson());
  // A full page is taken as a sign of more. If the items end exactly at a page boundary, the
  // browser fetches one empty page, whose nextOffset is null.
  Json next = items.size() == WebPlaybackCatalog::kPageSize
                  ? Json(offset + WebPlaybackCatalog::kPageSize)
                  : Json(nullptr);
  co_return webJson(request, 200, Json{{"items", list}, {"nextOffset", next}});
}

// Waits for the catalog to open the item, but no longer than openLimit. The opening cannot be
// cancelled from here, so it runs detached and a late result is released by runWebOpen().
QCoro::Task<std::shared_ptr<PlayableStream>> WebPlaybackService::openWithin(WebMedia media) {
  auto race = std::make_shared<WebOpenRace>();
  race->settled.start();
  QFuture<void> settled = race->settled.future();
  QCoro::Task<std::shared_ptr<PlayableStream>> opening = catalog_->open(std::move(media));
  detach(runWebOpen(race, std::move(opening)), QStringLiteral("Opening a shared item"));
  // Context object of the timer. It dies with this coroutine, which removes a timer that has not
  // fired yet.
  QObject limit;
  // The detached opening may have finished before returning here; no timer is needed then.
  if (!race->done) QTimer::singleShot(options_.openLimit, &limit, [race] { race->settle(); });
  FutureSettled waiting(settled);
  co_await waiting;
  // Both lines run without a wait between them, so the opening sees either a waiter that takes the
  // stream or the abandoned mark. The error is answered with 408.
  if (!race->done) {
    race->abandoned = true;
    throw TimeoutError(QStringLiteral("source_timeout"));
  }
  if (race->error) std::rethrow_exception(race->error);
  std::shared_ptr<PlayableStream> stream = race->stream;
  co_return stream;
}

// Opens the new stream first, then closes the device's older sessions, then creates the progress
// row and the session. Each wait in between can overtake the request, so its right to go on is
// tested again after it.
QCoro::Task<HttpResponse> WebPlaybackService::startPlayback(HttpRequest request, QString device) {
  const Json body = webBody(request);
  const auto idValue = body.find("id");
  if (idValue == body.end() || !idValue->is_string())
    co_return webError(request, 400, "invalid_media");
  const QString mediaId = QString::fromStdString(idValue->get<std::string>());
  if (mediaId.size() > 200) co_return webError(request, 400, "invalid_media");
  const std::optional<WebMedia> found = catalog_->find(sharedScopes_, mediaId);
  if (!found) co_return webError(request, 404, "not_shared");
  // The device's newest request wins: if a first tap gets 1 and a second gets 2 while the first is
  // still opening, the first finds 2 and is refused with 409. Requests for invalid or unshared
  // items return earlier and replace nothing.
  const int playbackGeneration = ++devices_.at(device).playbackGeneration;
  const int generation = generation_;
  // Copied because the device may have logged out by the time the session is filled in.
  const QString deviceName = devices_.at(device).name;
  QPointer self(this);
  QCoro::Task<std::shared_ptr<PlayableStream>> opening = openWithin(*found);
  std::shared_ptr<PlayableStream> stream = co_await std::move(opening);
  if (!self) {
    // With the service gone nobody waits for this request's stream, so its release runs on its
    // own.
    detach(releaseWebStream(stream), QStringLiteral("Releasing a web stream"));
    co_return HttpResponse::empty(503);
  }
  if (!playbackCurrent(device, generation, playbackGeneration, mediaId)) {
    QCoro::Task<HttpResponse> refusing =
        refuseWebPlayback(request, stream, 409, "session_replaced");
    HttpResponse out = co_await std::move(refusing);
    co_return out;
  }
  QList<std::shared_ptr<WebPlaybackSession>> older;
  // Taken out of the list and of the published view before closing, so no request finds a session
  // that is shutting down, and the old one no longer counts towards kMaxSessions.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->deviceToken == device) {
      older << it->second;
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  if (!older.isEmpty()) publishView();
  for (const auto& session : older) {
    QCoro::Task<void> closing = session->close();
    co_await std::move(closing);
    if (!self) co_return HttpResponse::empty(503);
  }
  if (const char* refused = playbackRefusal(device, generation, playbackGeneration, mediaId)) {
    // The code is compared as text, not by pointer. A full house gives 429, a replaced request
    // 409.
    QCoro::Task<HttpResponse> refusing = refuseWebPlayback(
        request, stream, refused == std::string_view("playback_limit") ? 429 : 409, refused);
    HttpResponse out = co_await std::move(refusing);
    co_return out;
  }
  QString progressId;
  std::exception_ptr beginFailure;
  QCoro::Task<QString> beginning = catalog_->beginProgress(*found);
  try {
    progressId = co_await std::move(beginning);
  } catch (...) {
    // Kept because a catch block cannot co_await, and the stream has to be released before the
    // error goes on.
    beginFailure = std::current_exception();
  }
  if (beginFailure || !self) {
    QCoro::Task<void> releasing = releaseWebStream(stream);
    co_await std::move(releasing);
    if (beginFailure) std::rethrow_exception(beginFailure);
    co_return HttpResponse::empty(503);
  }
  // The progress row took a wait of its own: a stop, an unsharing, a newer request or other
  // devices' sessions may have come meanwhile.
  if (const char* refused = playbackRefusal(device, generation, playbackGeneration, mediaId)) {
    QCoro::Task<HttpResponse> refusing = refuseWebPlayback(
        request, stream, refused == std::string_view("playback_limit") ? 429 : 409, refused);
    HttpResponse out = co_await std::move(refusing);
    co_return out;
  }
  // Nothing is awaited from the last check to the return, so the session is added under the very
  // conditions that were tested.
  auto session = std::make_shared<WebPlaybackSession>();
  session->id = token();
  session->deviceToken = device;
  session->deviceName = deviceName;
  session->progressSessionId = progressId;
  session->media = *found;
  session->stream = stream;
  session->lastActivityMs = now();
  sessions_.emplace_back(session->id, session);
  publishView();
  // An item watched to its end starts again from 0; others resume at the stored position.
  HttpResponse out =
      webJson(request, 200,
              Json{{"id", session->id.toStdString()},
                   {"title", found->title.toStdString()},
                   {"url", ("/api/playback/" + session->id + "/media").toStdString()},
                   {"positionMs", found->completed ? 0 : found->positionMs},
                   {"mode", "direct"}});
  notify();
  co_return out;
}

// Returns the error code to send, or null when playback may go on. Being replaced is tested first,
// so an outdated request gets 409 even when the session limit is reached as well.
const char* WebPlaybackService::playbackRefusal(const QString& device, int generation,
                                                int playbackGeneration, const QString& mediaId) {
  if (!playbackCurrent(device, generation, playbackGeneration, mediaId)) return "session_replaced";
  // The new session is not in the list yet, so reaching the limit already means there is no room
  // for it.
  if (int(sessions_.size()) >= kMaxSessions) return "playback_limit";
  return nullptr;
}

// Tells whether a request that has waited still counts: the server runs, neither generation has
// moved, the device is still paired and the item is still shared. The catalog is asked last, after
// the in-memory tests.
bool WebPlaybackService::playbackCurrent(const QString& device, int generation,
                                         int playbackGeneration, const QString& mediaId) {
  const auto it = devices_.find(device);
  return server_ && generation == generation_ && it != devices_.end() &&
         it->second.playbackGeneration == playbackGeneration &&
         catalog_->contains(sharedScopes_, mediaId);
}

QCoro::Task<HttpResponse> WebPlaybackService::progress(
    HttpRequest request, std::shared_ptr<WebPlaybackSession> session) {
  const Json body = webBody(request);
  const auto position = webInteger(body, "positionMs");
  const auto duration = webInteger(body, "durationMs");
  // The longest duration is 7 days (7 * 86,400,000 ms). A position may lie up to one second past
  // the end: with a duration of 60,000, 60,800 is accepted and 61,001 refused. Testing the
  // duration first keeps the sum small.
  if (!position || !duration || *position < 0 || *duration <= 0 || *duration > 604'800'000 ||
      *position > *duration + 1000)
    co_return webError(request, 400, "invalid_progress");
  const std::shared_ptr<WebPlaybackCatalog> catalog = catalog_;
  QPointer self(this);
  QCoro::Task<bool> checking = catalog->containsAsync(sharedScopes_, session->media.id);
  const bool shared = co_await std::move(checking);
  if (!self) co_return HttpResponse::empty(503);
  // The session can end, or its item be unshared, while the catalog is asked; nothing is saved
  // then.
  if (!session->open() || !shared) co_return webError(request, 404, "session_ended");
  session->lastActivityMs = now();
  // Cuts off the tolerated overshoot, so the 60,800 above is stored as 60,000.
  session->positionMs = std::min(*position, *duration);
  session->durationMs = *duration;
  const auto completedValue = body.find("completed");
  // A missing value or one that is not a boolean counts as not completed, not as an error.
  const bool completed =
      completedValue != body.end() && completedValue->is_boolean() && completedValue->get<bool>();
  QCoro::Task<void> saving =
      catalog->saveProgress(session->media, session->progressSessionId, session->positionMs,
                             session->durationMs, completed);
  co_await std::move(saving);
  // The save may outlast the service. Its notification is then skipped, but the browser still gets
  // its confirmation.
  if (self) self->notify();
  co_return webOk(request);
}

// Local files are served directly; other servable addresses are relayed from upstream, with the
// browser's range passed on.
QCoro::Task<HttpResponse> WebPlaybackService::media(HttpRequest request,
                                                    std::shared_ptr<WebPlaybackSession> session) {
  const QUrl uri = session->stream ? session->stream->uri() : QUrl();
  const QByteArray type = mediaType(session->media.name);
  // The session's open flag goes along, so that closing the session also stops a file transfer
  // already under way.
  if (uri.scheme() == QLatin1String("file"))
    co_return fileMedia(request, uri.toLocalFile(), type, session->openFlag);
  if (!webServableStream(uri)) throw WebPlaybackError("source_requires_gateway");
  // Asks for unencoded bytes, so that ranges and lengths refer to the media itself. Apart from
  // these headers nothing of the browser's request is forwarded, its cookie included.
  net::HttpHeaders headers{{"Accept-Encoding", "identity"}};
  if (const auto range = request.header("range")) headers.append({"Range", *range});
  QPointer self(this);
  QCoro::Task<std::unique_ptr<net::HttpRelay>> sending =
      net::HttpRelay::send(request.connectionThread, request.method, uri, headers,
                           options_.upstreamLimit, 1 << 20, QStringLiteral("web playback"));
  std::unique_ptr<net::HttpRelay> relay = co_await std::move(sending);
  // Closing the session could not reach this relay, as its handle is added further down, so it has
  // to be aborted here.
  if (!session->open()) {
    relay->abort();
    throw std::runtime_error("the playback session ended");
  }
  const int status = relay->status();
  // Redirects are neither followed nor passed on: the browser would otherwise be sent to the
  // upstream's address.
  if (status >= 300 && status < 400) {
    relay->abort();
    co_return webError(request, 502, "upstream_redirect");
  }
  // A finished exchange has let go of its handle; only those still running are kept for close.
  std::erase_if(session->relays, [](const net::HttpRelay::Handle& h) { return h.expired(); });
  // Lets the session's close reach a transfer that is still running; ownership stays with the
  // response.
  session->relays.push_back(relay->handle());
  HttpResponse out;
  out.status = status;
  // Other upstream headers are dropped. The content type comes from the item's name, not from
  // upstream.
  for (const char* name : {"content-range", "accept-ranges"}) {
    const QByteArray value = relay->header(name);
    if (!value.isEmpty()) out.setHeader(name, value);
  }
  out.setHeader("Content-Type", type);
  const QByteArray length = relay->header("content-length");
  bool known = false;
  const qint64 bytes = length.toLongLong(&known);
  // A missing or unreadable length is left unset rather than sent as 0, which would announce an
  // empty body.
  if (known) out.contentLength = bytes;
  if (request.method != "HEAD") {
    // The response takes over the relay and streams from it after this coroutine has ended. HEAD
    // needs just the headers, so its exchange is ended at once.
    out.streamBody = std::shared_ptr<net::HttpStreamBody>(std::move(relay));
  } else {
    relay->abort();
  }
  co_return out;
}

}  // namespace cdl
