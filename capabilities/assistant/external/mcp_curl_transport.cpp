#include "capabilities/assistant/external/mcp_curl_transport.h"

#include <QPointer>
#include <QPromise>
#include <QSocketNotifier>
#include <mutex>

#include "capabilities/assistant/external/mcp_client.h"
#include "core/async/await_future.h"
#include "data/net/curl_library.h"

namespace cdl::assistant {

struct McpCurlTransport::Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  QByteArray body;
  McpCurlHead head;
  bool headRead = false;
  bool enough = false;
  bool graced = false;
  bool tooLarge = false;
  bool done = false;
  std::exception_ptr failure;
  std::function<McpCurlWant(const McpCurlHead&, const QByteArray&)> read;
  std::shared_ptr<QPromise<void>> ended = std::make_shared<QPromise<void>>();
  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
  }
};

namespace {

std::once_flag mcpCurlInit;

size_t mcpCurlHeader(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<McpCurlTransport::Transfer*>(context);
  const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
  const qsizetype colon = line.indexOf(':');
  if (line.startsWith("HTTP/")) {
    // A new head (after a 100 Continue, say) replaces the one before.
    transfer->head = McpCurlHead();
  } else if (colon > 0) {
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-type") transfer->head.contentType = value;
    if (name == "mcp-session-id") transfer->head.session = value;
  }
  return size * count;
}

size_t mcpCurlWrite(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<McpCurlTransport::Transfer*>(context);
  if (!transfer->headRead) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    transfer->head.status = int(status);
    transfer->headRead = true;
  }
  if (transfer->enough) return size * count;
  switch (transfer->read(transfer->head, QByteArray(data, qsizetype(size * count)))) {
    case McpCurlWant::more:
      break;
    case McpCurlWant::enough:
      transfer->enough = true;
      break;
    case McpCurlWant::tooLarge:
      transfer->tooLarge = true;
      return 0;
  }
  return size * count;
}

std::exception_ptr mcpCurlFailure(CURLcode code, const McpCurlTransport::Transfer& transfer) {
  const QString detail = QString::fromUtf8(curl_easy_strerror(code));
  if (curlTlsFailure(code))
    return std::make_exception_ptr(McpException(QStringLiteral("tls_failed"), detail));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return std::make_exception_ptr(McpException(QStringLiteral("timeout")));
    case CURLE_WRITE_ERROR:
      if (transfer.tooLarge)
        return std::make_exception_ptr(McpException(QStringLiteral("response_too_large")));
      [[fallthrough]];
    default:
      return std::make_exception_ptr(McpException(QStringLiteral("unreachable"), detail));
  }
}

// A socket's read and write notifiers, made as libcurl asks for them.
class McpCurlSocket : public QObject {
 public:
  McpCurlSocket(qintptr socket, QObject* parent, std::function<void(qintptr, int)> act)
      : QObject(parent),
        reading_(socket, QSocketNotifier::Read, this),
        writing_(socket, QSocketNotifier::Write, this) {
    connect(&reading_, &QSocketNotifier::activated, this,
            [socket, act] { act(socket, CURL_CSELECT_IN); });
    connect(&writing_, &QSocketNotifier::activated, this,
            [socket, act] { act(socket, CURL_CSELECT_OUT); });
  }
  void want(int what) {
    reading_.setEnabled(what == CURL_POLL_IN || what == CURL_POLL_INOUT);
    writing_.setEnabled(what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
  }

 private:
  QSocketNotifier reading_;
  QSocketNotifier writing_;
};

int mcpCurlSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  static_cast<McpCurlTransport*>(self)->socketWanted(qintptr(socket), what);
  return 0;
}

int mcpCurlTimer(CURLM*, long timeoutMs, void* self) {
  static_cast<McpCurlTransport*>(self)->timerWanted(timeoutMs);
  return 0;
}

}  // namespace

McpCurlTransport::McpCurlTransport(std::chrono::milliseconds connectTimeout, QObject* parent)
    : QObject(parent), connectTimeout_(connectTimeout) {
  std::call_once(mcpCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  if (!multi_) return;  // no libcurl: every post fails
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, mcpCurlSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, mcpCurlTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { act(qintptr(CURL_SOCKET_TIMEOUT), 0); });
}

McpCurlTransport::~McpCurlTransport() {
  close();
  if (multi_) curl_multi_cleanup(multi_);
}

void McpCurlTransport::socketWanted(qintptr socket, int what) {
  if (what == CURL_POLL_REMOVE) {
    // Off at once: libcurl may open another socket of the same number before the next turn.
    if (QObject* notifiers = notifiers_.take(socket)) {
      static_cast<McpCurlSocket*>(notifiers)->want(CURL_POLL_NONE);
      notifiers->deleteLater();
    }
    return;
  }
  QObject*& notifiers = notifiers_[socket];
  if (!notifiers)
    notifiers =
        new McpCurlSocket(socket, this, [this](qintptr s, int events) { act(s, events); });
  static_cast<McpCurlSocket*>(notifiers)->want(what);
}

void McpCurlTransport::timerWanted(long timeoutMs) {
  if (timeoutMs < 0)
    timer_.stop();
  else
    timer_.start(int(std::min<long>(timeoutMs, 24L * 3600 * 1000)));
}

void McpCurlTransport::act(qintptr socket, int events) {
  int running = 0;
  curl_multi_socket_action(static_cast<CURLM*>(multi_), curl_socket_t(socket), events, &running);
  collect();
}

void McpCurlTransport::collect() {
  for (const std::shared_ptr<Transfer>& transfer : transfers_) {
    if (!transfer->enough || transfer->graced) continue;
    // The reader has its answer: the body's end is waited for only a little.
    transfer->graced = true;
    std::weak_ptr<Transfer> weak = transfer;
    QTimer::singleShot(50, this, [this, weak] {
      const std::shared_ptr<Transfer> open = weak.lock();
      if (open && !open->done) finish(open.get(), CURLE_OK);
    });
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const auto it = transfers_.constFind(message->easy_handle);
    if (it != transfers_.cend()) finish(it->get(), int(message->data.result));
  }
}

void McpCurlTransport::finish(Transfer* transfer, int code) {
  if (transfer->done) return;
  transfer->done = true;
  const std::shared_ptr<Transfer> held = transfers_.take(transfer->easy);
  curl_multi_remove_handle(multi_, transfer->easy);
  if (!transfer->headRead) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    transfer->head.status = int(status);
  }
  if (code != CURLE_OK && !(transfer->enough && code == CURLE_ABORTED_BY_CALLBACK))
    transfer->failure = mcpCurlFailure(CURLcode(code), *transfer);
  curl_easy_cleanup(transfer->easy);
  transfer->easy = nullptr;
  transfer->ended->finish();
}

void McpCurlTransport::close() {
  if (closed_) return;
  closed_ = true;
  const QList<std::shared_ptr<Transfer>> open = transfers_.values();
  for (const std::shared_ptr<Transfer>& transfer : open) {
    transfer->failure =
        std::make_exception_ptr(std::runtime_error("The MCP client was closed."));
    transfer->enough = false;
    finish(transfer.get(), CURLE_OK);
  }
}

QCoro::Task<McpCurlHead> McpCurlTransport::post(
    QUrl url, net::HttpHeaders headers, QByteArray body, std::chrono::milliseconds timeout,
    std::function<McpCurlWant(const McpCurlHead&, const QByteArray&)> read) {
  if (closed_) throw std::runtime_error("The MCP client is closed.");
  CURL* easy = multi_ ? curl_easy_init() : nullptr;
  if (!easy) throw McpException(QStringLiteral("unreachable"), QStringLiteral("no libcurl"));
  auto transfer = std::make_shared<Transfer>();
  transfer->body = std::move(body);
  transfer->read = std::move(read);
  transfer->ended->start();
  for (const auto& [name, value] : headers)
    transfer->headers = curl_slist_append(transfer->headers, (name + ": " + value).constData());
  transfer->headers = curl_slist_append(transfer->headers, "Expect:");
  transfer->easy = easy;
  const QByteArray address = url.toEncoded();
  curl_easy_setopt(easy, CURLOPT_URL, address.constData());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.constData());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(transfer->body.size()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::max<qint64>(1, timeout.count())));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(connectTimeout_.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, mcpCurlHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, mcpCurlWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  transfers_.insert(easy, transfer);
  curl_multi_add_handle(multi_, easy);
  QPointer<McpCurlTransport> self(this);
  QFuture<void> ended = transfer->ended->future();
  FutureSettled settled(ended);  // g++ 12: see docs/ARCHITECTURE.md
  co_await settled;
  if (!self) throw std::runtime_error("The MCP client was destroyed.");
  if (transfer->failure) std::rethrow_exception(transfer->failure);
  McpCurlHead head = transfer->head;
  co_return head;
}

}  // namespace cdl::assistant
