/*
 * Carries method calls over a messenger and turns each reply into a result or an exception. The
 * handler side wraps the reply callback in a MethodResult, which lets one answer through;
 * invokeMethod encodes the call, suspends until the reply settles a future, then decodes it. An
 * empty reply stands for "not implemented" on both sides.
 */
#include "platform/channels/method_channel.h"
#include "core/async/await_future.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

namespace cdl::platform {

MethodResult::~MethodResult() {
  if (!done_ && reply_) reply_(QByteArray());
}

void MethodResult::success(const QVariant& result) {
  if (done_) return;
  // Set before replying, so a second answer made from within the reply is ignored too.
  done_ = true;
  reply_(StandardMethodCodec::encodeSuccessEnvelope(result));
}

void MethodResult::error(const QString& code, const QString& message, const QVariant& details) {
  if (done_) return;
  done_ = true;
  reply_(StandardMethodCodec::encodeErrorEnvelope(code, message, details));
}

void MethodResult::notImplemented() {
  if (done_) return;
  done_ = true;
  reply_(QByteArray());
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
  if (!handler) {
    messenger_->setMessageHandler(name_, {});
    return;
  }
  messenger_->setMessageHandler(
      name_,
      [handler = std::move(handler)](const QByteArray& message, BinaryMessenger::Reply reply) {
        // Shared so that a handler can keep it and answer later; when the last copy goes
        // unanswered, the destructor replies empty.
        auto result = std::make_shared<MethodResult>(std::move(reply));
        MethodCall call;
        try {
          call = StandardMethodCodec::decodeMethodCall(message);
        } catch (const PlatformException& e) {
          result->error(e.code(), e.message());
          return;
        }
        handler(call, result);
      });
}

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments) {
  auto promise = std::make_shared<QPromise<QByteArray>>();
  QFuture<QByteArray> future = promise->future();
  promise->start();
  messenger_->send(name_, StandardMethodCodec::encodeMethodCall({method, arguments}),
                   [promise](const QByteArray& reply) {
                     promise->addResult(reply);
                     promise->finish();
                   });
  // Leaves the reply callback as the promise's owner: if it is dropped uncalled, QPromise cancels
  // and finishes the future, and the wait ends with no result.
  promise.reset();
  // Copied before suspending, so the code after the wait reads no member.
  const QString channel = name_;
  QFuture<void> settled(future);  // g++ 12: see docs/ARCHITECTURE.md
  FutureSettled settledSettled(settled);  // g++ 12: see docs/ARCHITECTURE.md
  co_await settledSettled;
  if (future.resultCount() == 0) throw MissingPluginException(channel, method);
  const QByteArray reply = future.result();
  if (reply.isNull()) throw MissingPluginException(channel, method);
  co_return StandardMethodCodec::decodeEnvelope(reply);
}

}  // namespace cdl::platform
