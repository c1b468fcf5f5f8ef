/*
 * Runs HTTP POSTs through one libcurl multi handle driven by Qt's event loop: socket notifiers and
 * a single-shot timer call act(), which lets libcurl work and then collects what has ended. post()
 * is a coroutine that fills in a Transfer, adds its easy handle and suspends, while libcurl's
 * callbacks write the answer into that Transfer. finish() takes an ended exchange out of
 * transfers_ and queues resumeEnded(), so coroutines wake outside libcurl's calls. Easy handles,
 * the last header list, the last encoded URL and some notifiers are kept from one exchange to the
 * next.
 */
#include "capabilities/assistant/external/mcp_curl_transport.h"

#include <QPointer>
#include <QSocketNotifier>
#include <algorithm>
#include <coroutine>
#include <mutex>

#include "capabilities/assistant/external/mcp_client.h"
#include "data/net/curl_library.h"

namespace cdl::assistant {

// One list per set of headers, shared by the exchanges that send it.
struct McpCurlTransport::HeaderList {
  // The headers the list was built from; post() compares them with the new ones to decide whether
  // the list can be sent again.
  net::HttpHeaders source;
  curl_slist* list = nullptr;
  ~HeaderList() {
    if (list) curl_slist_free_all(list);
  }
};

// Held by transfers_ while in flight, by ended_ afterwards, and by the coroutine throughout.
// libcurl keeps raw pointers to it and to its body, so it has to outlive the easy handle's stay in
// the multi handle.
struct McpCurlTransport::Transfer {
  CURL* easy = nullptr;
  // Keeps the list alive for this exchange even when another post() replaces headerList_
  // meanwhile.
  std::shared_ptr<HeaderList> headers;
  // libcurl does not copy POSTFIELDS, so the bytes must stay here unchanged until the exchange
  // ends.
  QByteArray body;
  McpCurlHead head;
  // Set at the first body piece. An answer without a body leaves it false, and finish() reads the
  // status instead.
  bool headRead = false;
  bool enough = false;
  // Set once the 50 ms grace timer has started, so that later collect() calls don't start another.
  bool graced = false;
  bool tooLarge = false;
  bool done = false;
  std::exception_ptr failure;
  std::function<McpCurlWant(const McpCurlHead&, QByteArrayView)> read;
  // The coroutine awaiting the end, resumed once.
  std::coroutine_handle<> waiting;
};

namespace {

constexpr std::size_t kIdleHandles = 4;
constexpr qsizetype kKeptNotifiers = 8;

std::once_flag mcpCurlInit;

// Awaits a transfer's end.
struct McpTransferEnd {
  McpCurlTransport::Transfer* transfer;
  // The act() call inside post() can already end the exchange. The coroutine then goes on without
  // suspending, and the queued resumeEnded() finds no handle to resume.
  bool await_ready() const noexcept { return transfer->done; }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept { transfer->waiting = awaiting; }
  void await_resume() const noexcept {}
};

size_t mcpCurlHeader(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<McpCurlTransport::Transfer*>(context);
  const QByteArrayView line = QByteArrayView(data, qsizetype(size * count)).trimmed();
  const qsizetype colon = line.indexOf(':');
  const auto is = [](QByteArrayView name, QByteArrayView wanted) {
    return name.size() == wanted.size() && name.compare(wanted, Qt::CaseInsensitive) == 0;
  };
  if (line.startsWith("HTTP/")) {
    // A new head (after a 100 Continue, say) replaces the one before.
    transfer->head = McpCurlHead();
  } else if (colon > 0) {
    // For "Content-Type: text/event-stream" the colon is at 12, so the name is the first 12 bytes
    // and the value is what follows index 13, trimmed. Names are compared without regard to case,
    // as HTTP requires.
    const QByteArrayView name = line.first(colon).trimmed();
    if (is(name, "content-type"))
      transfer->head.contentType = line.sliced(colon + 1).trimmed().toByteArray();
    else if (is(name, "mcp-session-id"))
      transfer->head.session = line.sliced(colon + 1).trimmed().toByteArray();
  }
  return size * count;
}

size_t mcpCurlWrite(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<McpCurlTransport::Transfer*>(context);
  // The header lines are over when the first body piece comes, so the status is final here and the
  // reader sees it with its first piece.
  if (!transfer->headRead) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    transfer->head.status = int(status);
    transfer->headRead = true;
  }
  // The rest is dropped but reported as taken, so that the body can run to its end and the
  // connection stay usable.
  if (transfer->enough) return size * count;
  switch (transfer->read(transfer->head, QByteArrayView(data, qsizetype(size * count)))) {
    case McpCurlWant::more:
      break;
    case McpCurlWant::enough:
      transfer->enough = true;
      break;
    case McpCurlWant::tooLarge:
      transfer->tooLarge = true;
      // Taking 0 bytes of a piece makes libcurl end the transfer with CURLE_WRITE_ERROR, which
      // mcpCurlFailure() turns into "response_too_large" by the flag set above.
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
    // The object is the connection's context and the notifiers are its members, so deleting it
    // ends both signals. The socket number is captured because act() has to name it to libcurl.
    connect(&reading_, &QSocketNotifier::activated, this,
            [socket, act] { act(socket, CURL_CSELECT_IN); });
    connect(&writing_, &QSocketNotifier::activated, this,
            [socket, act] { act(socket, CURL_CSELECT_OUT); });
  }
  // Anything but the in, out and in-out values, such as CURL_POLL_NONE, switches both notifiers
  // off.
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
  // libcurl's global state is set up once per process, however many transports are made.
  std::call_once(mcpCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  if (!multi_) return;  // no libcurl: every post fails
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, mcpCurlSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, mcpCurlTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  timer_.setSingleShot(true);
  // CURL_SOCKET_TIMEOUT tells libcurl that its timer ran out, rather than that some socket is
  // ready.
  connect(&timer_, &QTimer::timeout, this, [this] { act(qintptr(CURL_SOCKET_TIMEOUT), 0); });
}

// The order matters: close() takes the open easy handles out of the multi handle before that is
// cleaned up. The queued resumeEnded() is dropped along with this object, so the ended transfers
// are handed to a timer without a context object.
McpCurlTransport::~McpCurlTransport() {
  close();
  for (void* easy : idle_) curl_easy_cleanup(static_cast<CURL*>(easy));
  if (multi_) curl_multi_cleanup(multi_);
  if (!ended_.empty()) {
    // Their coroutines still resume, after this object is gone, and see that it is.
    std::vector<std::shared_ptr<Transfer>> ended = std::move(ended_);
    QTimer::singleShot(0, [ended] {
      for (const std::shared_ptr<Transfer>& transfer : ended)
        if (std::coroutine_handle<> waiting = std::exchange(transfer->waiting, {}))
          waiting.resume();
    });
  }
}

void McpCurlTransport::socketWanted(qintptr socket, int what) {
  if (what == CURL_POLL_REMOVE) {
    // Off at once: libcurl may open another socket of the same number before the next turn.
    // The notifiers stay for it, a pooled connection's socket being taken again by the next
    // exchange.
    QObject* notifiers = notifiers_.value(socket);
    if (!notifiers) return;
    static_cast<McpCurlSocket*>(notifiers)->want(CURL_POLL_NONE);
    // The entry being released is still counted: with nine in the table it is dropped, with eight
    // it stays, disabled.
    if (notifiers_.size() > kKeptNotifiers) {
      notifiers_.remove(socket);
      // This can be called from within the notifier's own signal, by way of act(), so the deletion
      // waits for the event loop.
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

// Called from inside libcurl, so it only sets the timer and never calls back into the multi
// handle.
void McpCurlTransport::timerWanted(long timeoutMs) {
  // post() acts at once after adding an exchange: no turn of the loop for that.
  if (timeoutMs == 0 && adding_) return;
  // libcurl passes -1 to have the timer removed. Longer waits are cut to 24 hours, 86,400,000 ms,
  // which fits an int.
  if (timeoutMs < 0)
    timer_.stop();
  else
    timer_.start(int(std::min<long>(timeoutMs, 24L * 3600 * 1000)));
}

// libcurl reports ended transfers only through its message queue, so each round of work is
// followed by collect().
void McpCurlTransport::act(qintptr socket, int events) {
  int running = 0;
  curl_multi_socket_action(static_cast<CURLM*>(multi_), curl_socket_t(socket), events, &running);
  collect();
}

void McpCurlTransport::collect() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const auto it = std::find_if(transfers_.cbegin(), transfers_.cend(), [&](const auto& open) {
      return open->easy == message->easy_handle;
    });
    // The message belongs to libcurl and is invalid once finish() removes the handle, so its
    // result is read first, as an argument.
    if (it != transfers_.cend()) finish(it->get(), int(message->data.result));
  }
  for (const std::shared_ptr<Transfer>& transfer : transfers_) {
    if (!transfer->enough || transfer->graced) continue;
    // The reader has its answer but the body goes on: its end is waited for only a little.
    transfer->graced = true;
    // A weak pointer, so that the timer does not keep a transfer that ended by itself within the
    // 50 ms.
    std::weak_ptr<Transfer> weak = transfer;
    QTimer::singleShot(50, this, [this, weak] {
      const std::shared_ptr<Transfer> open = weak.lock();
      if (open && !open->done) finish(open.get(), CURLE_OK);
    });
  }
}

// The single way out for an exchange, whether it completed, failed, ran out of grace or was
// closed; the done flag makes a second call harmless.
void McpCurlTransport::finish(Transfer* transfer, int code) {
  if (transfer->done) return;
  transfer->done = true;
  // collect() passes a raw pointer taken from transfers_, so erasing the entry could otherwise
  // free the transfer still in use here.
  std::shared_ptr<Transfer> held;
  const auto it = std::find_if(transfers_.begin(), transfers_.end(),
                               [&](const auto& open) { return open.get() == transfer; });
  if (it != transfers_.end()) {
    held = std::move(*it);
    transfers_.erase(it);
  }
  curl_multi_remove_handle(multi_, transfer->easy);
  if (!transfer->headRead) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    transfer->head.status = int(status);
  }
  // CURLE_OK leaves failure untouched, which is how the error set by close() reaches the caller.
  if (code != CURLE_OK && !(transfer->enough && code == CURLE_ABORTED_BY_CALLBACK))
    transfer->failure = mcpCurlFailure(CURLcode(code), *transfer);
  // Its options stay for the next exchange; what pointed into this one is set again then.
  if (idle_.size() < kIdleHandles && !closed_)
    idle_.push_back(transfer->easy);
  else
    curl_easy_cleanup(transfer->easy);
  transfer->easy = nullptr;
  if (!held) return;
  ended_.push_back(held);
  // One queued call serves all transfers that end before it runs: three ending in one collect()
  // are resumed together.
  if (resumeQueued_) return;
  resumeQueued_ = true;
  QMetaObject::invokeMethod(this, [this] { resumeEnded(); }, Qt::QueuedConnection);
}

void McpCurlTransport::resumeEnded() {
  // Cleared before any coroutine resumes, so that an exchange ending during a resumption queues a
  // call of its own.
  resumeQueued_ = false;
  // A resumed caller may destroy this object: only the local list is used after the first.
  std::vector<std::shared_ptr<Transfer>> ended;
  ended.swap(ended_);
  for (const std::shared_ptr<Transfer>& transfer : ended)
    if (std::coroutine_handle<> waiting = std::exchange(transfer->waiting, {})) waiting.resume();
}

void* McpCurlTransport::takeHandle() {
  if (!idle_.empty()) {
    void* easy = idle_.back();
    idle_.pop_back();
    return easy;
  }
  CURL* easy = curl_easy_init();
  if (!easy) return nullptr;
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(connectTimeout_.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, mcpCurlHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, mcpCurlWrite);
  return easy;
}

void McpCurlTransport::close() {
  if (closed_) return;
  // Set first, so that finish() frees the handles instead of pooling them.
  closed_ = true;
  // A copy, because finish() erases from transfers_ during the loop.
  const std::vector<std::shared_ptr<Transfer>> open = transfers_;
  for (const std::shared_ptr<Transfer>& transfer : open) {
    transfer->failure =
        std::make_exception_ptr(std::runtime_error("The MCP client was closed."));
    transfer->enough = false;
    finish(transfer.get(), CURLE_OK);
  }
}

QCoro::Task<McpCurlHead> McpCurlTransport::post(
    QUrl url, net::HttpHeaders headers, QByteArray body, std::chrono::milliseconds timeout,
    std::function<McpCurlWant(const McpCurlHead&, QByteArrayView)> read) {
  if (closed_) throw std::runtime_error("The MCP client is closed.");
  CURL* easy = multi_ ? static_cast<CURL*>(takeHandle()) : nullptr;
  if (!easy) throw McpException(QStringLiteral("unreachable"), QStringLiteral("no libcurl"));
  auto transfer = std::make_shared<Transfer>();
  transfer->body = std::move(body);
  transfer->read = std::move(read);
  if (!headerList_ || headerList_->source != headers) {
    auto list = std::make_shared<HeaderList>();
    for (const auto& [name, value] : headers)
      list->list = curl_slist_append(list->list, (name + ": " + value).constData());
    // A name without a value removes the header: libcurl would otherwise send "Expect:
    // 100-continue" with larger bodies and wait for the server's go-ahead.
    list->list = curl_slist_append(list->list, "Expect:");
    list->source = std::move(headers);
    headerList_ = std::move(list);
  }
  transfer->headers = headerList_;
  transfer->easy = easy;
  if (url != url_) {
    address_ = url.toEncoded();
    url_ = std::move(url);
  }
  curl_easy_setopt(easy, CURLOPT_URL, address_.constData());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers->list);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.constData());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(transfer->body.size()));
  // libcurl takes 0 as no limit at all, so a timeout of zero or less becomes 1 ms.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::max<qint64>(1, timeout.count())));
  // A pooled handle still points at its previous Transfer, so both context pointers are set for
  // each exchange.
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  transfers_.push_back(transfer);
  // Adding a handle makes libcurl ask for a timer of 0 ms; with the flag up timerWanted() ignores
  // that, as act() follows at once.
  adding_ = true;
  curl_multi_add_handle(multi_, easy);
  adding_ = false;
  // The request goes out now rather than on the loop's next turn.
  act(qintptr(CURL_SOCKET_TIMEOUT), 0);
  // The transport may be gone when the coroutine resumes, so no member may be touched after the
  // await until this pointer has been checked.
  QPointer<McpCurlTransport> self(this);
  McpTransferEnd ended{transfer.get()};  // g++ 12: see docs/ARCHITECTURE.md
  co_await ended;
  if (!self) throw std::runtime_error("The MCP client was destroyed.");
  if (transfer->failure) std::rethrow_exception(transfer->failure);
  McpCurlHead head = transfer->head;
  co_return head;
}

}  // namespace cdl::assistant
