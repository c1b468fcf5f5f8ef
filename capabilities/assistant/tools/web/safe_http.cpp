#include "capabilities/assistant/tools/web/safe_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QPromise>
#include <QSet>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "core/async/await_future.h"
#include "data/net/curl_library.h"

namespace cdl::assistant {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kSafeHttpUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/130.0 Safari/537.36";
constexpr const char* kSafeHttpAccept =
    "accept: text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.5";

bool publicIpv4(quint32 a32) {
  const int a = int(a32 >> 24), b = int((a32 >> 16) & 0xff), c = int((a32 >> 8) & 0xff);
  if (a == 0 || a == 10 || a == 127) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  if (a == 192 && b == 0 && c == 0) return false;
  if (a == 198 && (b == 18 || b == 19)) return false;
  return a < 224;
}

quint32 lastFour(const Q_IPV6ADDR& v6) {
  return (quint32(v6[12]) << 24) | (quint32(v6[13]) << 16) | (quint32(v6[14]) << 8) |
         quint32(v6[15]);
}

// Runs the system's resolver on a thread of its own so a hung lookup can be abandoned at the
// phase limit.
QList<QHostAddress> systemResolve(const QString& host, std::chrono::milliseconds limit) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int error = 0;
    QList<QHostAddress> addresses;
  };
  auto lookup = std::make_shared<Lookup>();
  const QByteArray name = QUrl::toAce(host);
  std::thread([lookup, name] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int error = getaddrinfo(name.constData(), nullptr, &hints, &result);
    QList<QHostAddress> found;
    for (addrinfo* it = result; it; it = it->ai_next) {
      QHostAddress address(it->ai_addr);
      if (!address.isNull() && !found.contains(address)) found.append(address);
    }
    if (result) freeaddrinfo(result);
    std::lock_guard lock(lookup->mutex);
    lookup->error = error;
    lookup->addresses = found;
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_for(lock, limit, [&] { return lookup->finished; }))
    throw WebException(QStringLiteral("timeout"));
  if (lookup->error != 0) throw WebException(QStringLiteral("dnsFailed"));
  return lookup->addresses;
}

std::once_flag curlInitOnce;

struct FetchJob {
  SafeHttpSettings settings;
  SafeHttp::Resolver resolver;
  SafeHttp::Translation translation;
  QString caFile;
  QObject* context = nullptr;  // on the caller's thread; the activity check runs there
  std::function<bool()> active;
  QUrl url;
  std::optional<WebResponse> response;
  std::exception_ptr error;
};

// What one hop (one easy handle) learns.
struct FetchHop {
  FetchJob* job = nullptr;
  QHostAddress pinned;
  quint16 port = 0;
  SteadyClock::time_point headDeadline;
  SteadyClock::time_point lastData;
  bool socketRefused = false;
  bool headDone = false;
  bool redirect = false;
  bool cut = false;
  bool cancelled = false;
  bool timedOut = false;
  int status = 0;
  QList<std::pair<QByteArray, QByteArray>> headers;
  QByteArray body;

  QByteArray header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return value;
    return {};
  }
};

bool askActive(FetchJob* job) {
  if (!job->active) return true;
  bool wanted = true;
  QMetaObject::invokeMethod(
      job->context, [job, &wanted] { wanted = job->active(); }, Qt::BlockingQueuedConnection);
  return wanted;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<FetchHop*>(user);
  const size_t length = size * count;
  const QByteArray line = QByteArray(data, qsizetype(length)).trimmed();
  if (line.startsWith("HTTP/")) {
    hop->headers.clear();
    const QList<QByteArray> parts = line.split(' ');
    hop->status = parts.size() > 1 ? parts[1].toInt() : 0;
  } else if (line.isEmpty()) {
    if (hop->status >= 100 && hop->status < 200) return length;  // an interim answer
    hop->headDone = true;
    hop->lastData = SteadyClock::now();
    const int s = hop->status;
    if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
        !hop->header("location").isEmpty()) {
      hop->redirect = true;
      return 0;  // the body of a redirect is not needed
    }
  } else {
    const qsizetype colon = line.indexOf(':');
    if (colon > 0)
      hop->headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<FetchHop*>(user);
  const size_t length = size * count;
  hop->lastData = SteadyClock::now();
  if (!askActive(hop->job)) {
    hop->cancelled = true;
    return 0;
  }
  hop->body.append(data, qsizetype(length));
  if (hop->body.size() > hop->job->settings.maxBytes) {
    hop->body.truncate(qsizetype(hop->job->settings.maxBytes));
    hop->cut = true;
    return 0;  // stop reading and drop the rest
  }
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<FetchHop*>(user);
  const auto now = SteadyClock::now();
  const bool late = hop->headDone ? now - hop->lastData > hop->job->settings.timeout
                                  : now > hop->headDeadline;
  if (late) hop->timedOut = true;
  return late ? 1 : 0;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* hop = static_cast<FetchHop*>(user);
  const QHostAddress target(&address->addr);
  quint16 port = 0;
  if (address->family == AF_INET)
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_port);
  else if (address->family == AF_INET6)
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_port);
  // Only the address that passed the check, whatever curl may have been told.
  if (target.isNull() || !target.isEqual(hop->pinned, QHostAddress::StrictConversion) ||
      port != hop->port || !SafeHttp::isPublic(target)) {
    hop->socketRefused = true;
    return CURL_SOCKET_BAD;
  }
  if (hop->job->translation) {
    const auto [to, toPort] = hop->job->translation(target, port);
    const quint32 ipv4 = to.toIPv4Address();
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(toPort);
    in.sin_addr.s_addr = htonl(ipv4);
    std::memcpy(&address->addr, &in, sizeof(in));
    address->family = AF_INET;
    address->addrlen = sizeof(in);
  }
  return socket(address->family, address->socktype, address->protocol);
}

QHostAddress resolveHost(FetchJob* job, const QString& host) {
  QHostAddress literal;
  if (literal.setAddress(host)) {
    // A literal is not looked up, but it is checked like any answer.
    if (!SafeHttp::isPublic(literal)) throw WebException(QStringLiteral("blockedAddress"));
    return literal;
  }
  const QList<QHostAddress> answer = job->resolver ? job->resolver(host, job->settings.timeout)
                                                   : systemResolve(host, job->settings.timeout);
  if (answer.isEmpty()) throw WebException(QStringLiteral("dnsFailed"));
  for (const QHostAddress& address : answer)
    if (!SafeHttp::isPublic(address)) throw WebException(QStringLiteral("blockedAddress"));
  return answer.first();
}

void checkUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
      url.host().isEmpty() || !url.userInfo().isEmpty())
    throw WebException(QStringLiteral("unsupportedUrl"));
}

QString curlFailureCode(CURLcode code) {
  if (curlTlsFailure(code)) return QStringLiteral("tlsFailed");
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return QStringLiteral("timeout");
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return QStringLiteral("unsupportedUrl");
    case CURLE_COULDNT_RESOLVE_HOST:  // curl was to resolve nothing itself
      return QStringLiteral("dnsFailed");
    default:
      return QStringLiteral("connectionFailed");
  }
}

// One request to one address; no redirect is followed here.
void runHop(FetchJob* job, const QUrl& url, FetchHop& hop) {
  checkUrl(url);
  const bool https = url.scheme().toLower() == QLatin1String("https");
  const QString host = url.host();
  hop.job = job;
  hop.pinned = resolveHost(job, host);
  hop.port = quint16(url.port(https ? 443 : 80));

  CURL* easy = curl_easy_init();
  if (!easy) throw std::runtime_error("curl_easy_init failed");
  struct Cleanup {
    CURL* easy;
    curl_slist* resolve = nullptr;
    curl_slist* headers = nullptr;
    ~Cleanup() {
      curl_easy_cleanup(easy);
      curl_slist_free_all(resolve);
      curl_slist_free_all(headers);
    }
  } cleanup{easy};

  const QByteArray address = url.toEncoded();
  curl_easy_setopt(easy, CURLOPT_URL, address.constData());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kSafeHttpUserAgent);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(job->settings.timeout.count()));
  cleanup.headers = curl_slist_append(nullptr, kSafeHttpAccept);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, cleanup.headers);
  QHostAddress literal;
  if (!literal.setAddress(host)) {
    const QString pin = hop.pinned.protocol() == QAbstractSocket::IPv6Protocol
                            ? QLatin1Char('[') + hop.pinned.toString() + QLatin1Char(']')
                            : hop.pinned.toString();
    const QByteArray entry =
        QUrl::toAce(host) + ':' + QByteArray::number(hop.port) + ':' + pin.toLatin1();
    cleanup.resolve = curl_slist_append(nullptr, entry.constData());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, cleanup.resolve);
  }
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  const QByteArray caFile = job->caFile.toLocal8Bit();
  if (!caFile.isEmpty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.constData());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }

  const CURLcode code = curl_easy_perform(easy);
  if (code == CURLE_OK) return;
  if (hop.cancelled) throw WebException(QStringLiteral("cancelled"));
  if (hop.cut || hop.redirect) return;
  if (hop.timedOut) throw WebException(QStringLiteral("timeout"));
  if (hop.socketRefused) throw WebException(QStringLiteral("blockedAddress"));
  throw WebException(curlFailureCode(code));
}

std::optional<QString> charsetOf(const std::optional<QString>& contentType) {
  if (!contentType) return std::nullopt;
  const QStringList parts = contentType->split(QLatin1Char(';'));
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QString part = parts[i].trimmed();
    const qsizetype eq = part.indexOf(QLatin1Char('='));
    if (eq <= 0 || part.left(eq).trimmed().compare(QLatin1String("charset"), Qt::CaseInsensitive))
      continue;
    QString value = part.mid(eq + 1).trimmed();
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
      value = value.mid(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

void runFetch(FetchJob* job) {
  // On the first fetch's thread: making a reader (the assistant does at every start) opens no
  // libcurl on the window's thread.
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  QUrl current = job->url;
  checkUrl(current);
  QSet<QString> seen{current.toString(QUrl::FullyEncoded)};
  const auto headDeadline = SteadyClock::now() + job->settings.timeout;
  for (int redirects = 0;; ++redirects) {
    FetchHop hop;
    hop.headDeadline = headDeadline;
    runHop(job, current, hop);
    if (hop.redirect) {
      const QUrl next = current.resolved(QUrl::fromEncoded(hop.header("location")));
      const QString key = next.toString(QUrl::FullyEncoded);
      if (redirects + 1 > job->settings.maxRedirects || seen.contains(key))
        throw WebException(QStringLiteral("tooManyRedirects"));
      seen.insert(key);
      current = next;
      continue;
    }
    WebResponse response;
    response.url = current;
    response.status = hop.status;
    const QByteArray type = hop.header("content-type");
    if (!type.isEmpty()) response.contentType = QString::fromLatin1(type);
    response.body = SafeHttp::decode(hop.body, charsetOf(response.contentType));
    job->response = std::move(response);
    return;
  }
}

QCoro::Task<WebResponse> awaitFetch(QFuture<void> done, std::shared_ptr<FetchJob> job,
                                    std::unique_ptr<QObject> context) {
  FutureSettled settled(done);  // g++ 12: see docs/ARCHITECTURE.md
  co_await settled;
  context.reset();
  if (job->error) std::rethrow_exception(job->error);
  WebResponse response = std::move(*job->response);
  co_return response;
}

}  // namespace

SafeHttp::SafeHttp(SafeHttpSettings settings) : settings_(settings) {}

QCoro::Task<WebResponse> SafeHttp::request(QUrl url, std::function<bool()> active) const {
  auto context = std::make_unique<QObject>();
  auto job = std::make_shared<FetchJob>();
  job->settings = settings_;
  job->resolver = resolver_;
  job->translation = translation_;
  job->caFile = caFile_;
  job->context = context.get();
  job->active = std::move(active);
  job->url = std::move(url);
  auto promise = std::make_shared<QPromise<void>>();
  QFuture<void> done = promise->future();
  promise->start();
  // A thread of its own: a fetch may block for several phase limits, more than the shared
  // pool should give.
  std::thread([job, promise] {
    try {
      runFetch(job.get());
    } catch (...) {
      job->error = std::current_exception();
    }
    promise->finish();
  }).detach();
  return awaitFetch(std::move(done), std::move(job), std::move(context));
}

bool SafeHttp::isPublic(const QHostAddress& address) {
  if (address.isNull()) return false;
  if (address.protocol() == QAbstractSocket::IPv4Protocol)
    return publicIpv4(address.toIPv4Address());
  if (address.protocol() != QAbstractSocket::IPv6Protocol) return false;
  const Q_IPV6ADDR v6 = address.toIPv6Address();
  bool firstTenZero = true;
  for (int i = 0; i < 10; ++i) firstTenZero = firstTenZero && v6[i] == 0;
  if (firstTenZero && ((v6[10] == 0 && v6[11] == 0) || (v6[10] == 0xff && v6[11] == 0xff))) {
    bool unspecified = true;
    for (int i = 10; i < 16; ++i) unspecified = unspecified && v6[i] == 0;
    if (unspecified) return false;
    return publicIpv4(lastFour(v6));
  }
  bool allZero = true;
  for (int i = 0; i < 16; ++i) allZero = allZero && v6[i] == 0;
  if (allZero) return false;
  bool loopback = v6[15] == 1;
  for (int i = 0; i < 15; ++i) loopback = loopback && v6[i] == 0;
  if (loopback) return false;
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (v6[0] == 0xff) return false;                             // multicast
  if ((v6[0] & 0xfe) == 0xfc) return false;                    // unique local
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0xc0) return false;   // site-local
  if (v6[0] == 0x20 && v6[1] == 0x01 && v6[2] == 0x0d && v6[3] == 0xb8) return false;
  if (v6[0] == 0x00 && v6[1] == 0x64 && v6[2] == 0xff && v6[3] == 0x9b)
    return publicIpv4(lastFour(v6));
  return true;
}

QString SafeHttp::decode(const QByteArray& body, const std::optional<QString>& charset) {
  const QString name = charset ? charset->trimmed().toLower() : QString();
  if (name == QLatin1String("iso-8859-1") || name == QLatin1String("latin1") ||
      name == QLatin1String("us-ascii"))
    return QString::fromLatin1(body);
  return QString::fromUtf8(body);
}

}  // namespace cdl::assistant
