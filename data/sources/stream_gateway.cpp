/*
 * Defines the gateway's stream-making entry points, which end in std::logic_error, and encodeName,
 * which returns an empty array.
 */
#include "data/sources/stream_gateway.h"

#include <stdexcept>

namespace cdl::sources {

// The co_return after the throw is what makes the function a coroutine: the exception is stored in
// the returned task and rethrown to whoever awaits it, not thrown at the call itself.
QCoro::Task<std::shared_ptr<PlayableStream>> StreamGateway::serve(Handler, QString) {
  throw std::logic_error("not yet");
  co_return {};
}
QCoro::Task<std::shared_ptr<PlayableStream>> StreamGateway::rangedCancellable(QString, qint64, CancellableReader) {
  throw std::logic_error("not yet");
  co_return {};
}
QCoro::Task<std::shared_ptr<PlayableStream>> StreamGateway::ranged(QString, qint64, Reader) {
  throw std::logic_error("not yet");
  co_return {};
}
QCoro::Task<std::shared_ptr<PlayableStream>> StreamGateway::randomAccess(QString, qint64, RandomAccessOpener) {
  throw std::logic_error("not yet");
  co_return {};
}
QCoro::Task<std::shared_ptr<PlayableStream>> StreamGateway::http(QUrl, net::HttpHeaders, std::optional<QString>,
                                                                 QNetworkAccessManager*) {
  throw std::logic_error("not yet");
  co_return {};
}
QByteArray StreamGateway::encodeName(const QString&) { return {}; }

}  // namespace cdl::sources
