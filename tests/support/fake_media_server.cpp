#include "tests/support/fake_media_server.h"

#include <QPointer>
#include <QUrlQuery>

#include "core/async/signal_wait.h"

namespace cdl::test {
namespace {

// A body sent chunked, without a declared length.
class PiecesBody : public net::HttpBody {
 public:
  explicit PiecesBody(QByteArray bytes) : rest_(std::move(bytes)) {}
  // A body of 40000 bytes read with a large maxBytes comes as 16384, 16384 and 7232 bytes. After
  // that each read gives an empty piece.
  QCoro::Task<QByteArray> read(qint64 maxBytes) override {
    const QByteArray piece = rest_.left(std::min<qint64>(maxBytes, 16 * 1024));
    rest_.remove(0, piece.size());
    co_return piece;
  }

 private:
  QByteArray rest_;
};

}  // namespace

QCoro::Task<std::shared_ptr<RemotePathLease>> FakeTransport::acquire(SourceConfig config) {
  QPointer<FakeTransport> self(this);
  acquired << config;
  emit acquiring();
  // The flag is tested again after each wake, so a go() emitted while held is still true only
  // starts another wait.
  while (self && held) {
    QCoro::Task<bool> going = waitForSignal(this, &FakeTransport::go);
    co_await std::move(going);
  }
  if (!self) co_return std::shared_ptr<RemotePathLease>();
  auto made = std::make_shared<FakeLease>(endpoint);
  leases << made;
  co_return made;
}

void FakeTransport::letGo() {
  // Cleared before the signal, because a waiter that wakes and still sees held would wait again.
  held = false;
  emit go();
}

FakeMediaServer::FakeMediaServer(QObject* parent)
    : QObject(parent),
      server_([this](net::HttpRequest request) { return answer(std::move(request)); }) {
  server_.listen();
}

FakeMediaServer::~FakeMediaServer() { server_.close(); }

QUrl FakeMediaServer::url(const QString& pathAndQuery) const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.port()).arg(pathAndQuery));
}

void FakeMediaServer::on(const QByteArray& method, const QByteArray& path, FakeAnswer answer) {
  routes_.insert(method + ' ' + path, std::move(answer));
}

void FakeMediaServer::json(const QByteArray& method, const QByteArray& path, const QByteArray& text,
                           int status) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = text;
  on(method, path, answer);
}

void FakeMediaServer::release() {
  held_ = false;
  emit released();
}

QList<net::HttpRequest> FakeMediaServer::requestsTo(const QByteArray& path) const {
  QList<net::HttpRequest> found;
  for (const auto& request : requests_)
    if (request.rawPath() == path) found << request;
  return found;
}

QCoro::Task<net::HttpResponse> FakeMediaServer::answer(net::HttpRequest request) {
  QPointer<FakeMediaServer> self(this);
  // Recorded and announced before the wait, so a test can look at a request while its answer is
  // held.
  requests_ << request;
  emit received();
  ++inFlight_;
  while (self && held_) {
    QCoro::Task<bool> releasing = waitForSignal(this, &FakeMediaServer::released);
    co_await std::move(releasing);
  }
  // The server is gone here, so inFlight_ and routes_ must not be touched.
  if (!self) co_return net::HttpResponse::empty(503);
  --inFlight_;
  auto found = routes_.constFind(request.method + ' ' + request.rawPath());
  // HEAD of a routed GET answers like the GET, without a body.
  if (found == routes_.constEnd() && request.method == "HEAD")
    found = routes_.constFind("GET " + request.rawPath());
  if (found == routes_.constEnd()) co_return net::HttpResponse::empty(404);
  const FakeAnswer route = *found;
  if (route.ranged) {
    const QByteArray body = route.body;
    // Both ends of the range are included: bytes 2 to 5 become mid(2, 4).
    co_return net::rangedResponse(request, body.size(), route.contentType,
                                  [body](net::HttpResponse& response, net::ByteRange range) {
                                    response.content =
                                        body.mid(range.first, range.last - range.first + 1);
                                  });
  }
  net::HttpResponse response;
  response.status = route.status;
  response.headers = route.headers;
  if (!route.contentType.isEmpty()) response.setHeader("Content-Type", route.contentType);
  if (route.chunked) {
    response.body = std::make_shared<PiecesBody>(route.body);
  } else {
    response.content = route.body;
    response.contentLength = route.body.size();
  }
  co_return response;
}

QList<QPair<QString, QString>> queryOf(const net::HttpRequest& request) {
  const qsizetype mark = request.target.indexOf('?');
  if (mark < 0) return {};
  QUrlQuery query(QString::fromUtf8(request.target.mid(mark + 1)));
  return query.queryItems(QUrl::FullyDecoded);
}

}  // namespace cdl::test
