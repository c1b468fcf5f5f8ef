/*
 * Turns messages on a named channel into Qt signals, and values, errors and stream ends into such
 * messages. EventSink sends envelopes under a name; an EventChannel registered under that name
 * decodes them and emits. Both hold the messenger as a raw pointer, so it has to outlive them.
 */
#include "platform/channels/event_channel.h"

#include <QPointer>

#include "platform/channels/standard_codec.h"

namespace cdl::platform {

EventChannel::EventChannel(QString name, BinaryMessenger* messenger, QObject* parent)
    : QObject(parent), name_(std::move(name)), messenger_(messenger) {
  // A handler run after the channel is destroyed finds this null and emits nothing.
  QPointer<EventChannel> self(this);
  messenger_->setMessageHandler(name_,
                                [self](const QByteArray& bytes, BinaryMessenger::Reply reply) {
                                  // Acknowledged before decoding, so the sender gets its empty
                                  // reply even for undecodable bytes.
                                  if (reply) reply(QByteArray());
                                  if (!self) return;
                                  // Tested first because decodeEnvelope accepts just success and
                                  // error tags and would throw bad_envelope here.
                                  if (StandardMethodCodec::isEndOfStreamEnvelope(bytes)) {
                                    Q_EMIT self->endOfStream();
                                    return;
                                  }
                                  try {
                                    Q_EMIT self->event(StandardMethodCodec::decodeEnvelope(bytes));
                                  } catch (const PlatformException& e) {
                                    Q_EMIT self->error(e.code(), e.message(), e.details());
                                  }
                                });
}

EventChannel::~EventChannel() {
  if (messenger_) messenger_->setMessageHandler(name_, {});
}

void EventSink::success(const QVariant& value) {
  messenger_->send(name_, StandardMethodCodec::encodeSuccessEnvelope(value));
}

void EventSink::error(const QString& code, const QString& message, const QVariant& details) {
  messenger_->send(name_, StandardMethodCodec::encodeErrorEnvelope(code, message, details));
}

void EventSink::endOfStream() {
  messenger_->send(name_, StandardMethodCodec::encodeEndOfStreamEnvelope());
}

}  // namespace cdl::platform
