/*
 * Delivers each message to its channel's handler on a later turn of the event loop, looking the
 * handler up at delivery, so one set after send() still receives it.
 */
#include "platform/channels/binary_messenger.h"

#include <QPointer>
#include <QTimer>
#include <memory>

namespace cdl::platform {

void BinaryMessenger::setMessageHandler(const QString& channel, Handler handler) {
  if (handler)
    handlers_.insert(channel, std::move(handler));
  else
    handlers_.remove(channel);
}

void BinaryMessenger::send(const QString& channel, const QByteArray& message, Reply reply) {
  QPointer<BinaryMessenger> self(this);
  QTimer::singleShot(0, this, [self, channel, message, reply = std::move(reply)]() {
    if (!self) return;
    auto it = self->handlers_.constFind(channel);
    if (it == self->handlers_.constEnd()) {
      if (reply) reply(QByteArray());
      return;
    }
    // A handler must reply at most once, even when it forgets or tries twice.
    auto once = std::make_shared<bool>(false);
    // Runs a copy, so a handler that removes or replaces its own registration stays alive until it
    // returns.
    Handler handler = it.value();
    handler(message, [once, reply](const QByteArray& bytes) {
      if (*once) return;
      *once = true;
      if (reply) reply(bytes);
    });
  });
}

}  // namespace cdl::platform
