/*
 * Exchanges length-prefixed QVariantMap frames with another window process over a local socket,
 * and runs method calls on top of them. Bytes go from the socket into WindowFrameReader, which
 * checks a frame's structure before decoding it; dispatch then hands calls to the handler, matches
 * replies to waiting calls by serial number, and emits other frames as signals. A waiting call is
 * a promise in pending_, settled by its reply, its timeout or the loss of the link, whichever
 * comes first.
 */
#include "platform/channels/window_processes.h"

#include <QCoroFuture>
#include <QDataStream>
#include <QFuture>
#include <QTimer>

#include "core/async/await_future.h"
#include "core/util/logging.h"
#include "platform/channels/window_frame_names.h"

namespace cdl::platform {

namespace {

QCoro::Task<QByteArray> awaitWindowReply(QFuture<QByteArray> future,
                                         std::optional<std::chrono::milliseconds> timeout,
                                         std::shared_ptr<QPromise<QByteArray>> promise) {
  if (timeout) {
    // The promise is finished empty when the time is up; a late reply then finds it done.
    std::weak_ptr<QPromise<QByteArray>> weak = promise;
    // The timer holds a weak pointer so that a long timeout does not keep an already answered
    // promise alive.
    QTimer::singleShot(*timeout, [weak] {
      if (auto p = weak.lock(); p && !p->future().isFinished()) {
        p->future().cancel();
        p->finish();
      }
    });
  }
  // A coroutine keeps its parameters until it ends, so this reference is dropped by hand before
  // the wait.
  promise.reset();
  QFuture<void> settled(future);  // g++ 12: see docs/ARCHITECTURE.md
  FutureSettled settledSettled(settled);  // g++ 12: see docs/ARCHITECTURE.md
  co_await settledSettled;
  // The timeout cancels the future without a result, whereas a lost link adds an error envelope;
  // that is how the caller can tell the two apart.
  if (future.isCanceled() || future.resultCount() == 0) throw WindowCallTimeout();
  co_return future.result();
}

}  // namespace

// ---- WindowFrameReader

namespace {

// Skips a QString or QByteArray in QDataStream's form (a 32-bit byte count, all ones for null).
bool skipWindowBlock(QDataStream& in, qint64 left, bool utf16) {
  quint32 bytes = 0;
  in >> bytes;
  if (in.status() != QDataStream::Ok) return false;
  // A null string or array has no data after its count, so there is nothing to skip.
  if (bytes == 0xffffffffu) return true;
  // `left` was measured before the count was read, hence the 4. With 10 bytes left, a count of 6
  // fits and 8 is refused. UTF-16 text also needs an even count.
  if ((utf16 && bytes % 2 != 0) || bytes > left - 4) return false;
  return in.skipRawData(int(bytes)) == int(bytes);
}

// Whether `body` is one QVariant in QDataStream's Qt 6.4 form made only of the types windows
// exchange, every count and length within the body. QDataStream reserves a list's announced
// count before it reads a single element, so a few bytes could otherwise ask for gigabytes.
bool plausibleWindowFrame(const QByteArray& body) {
  QDataStream in(body);
  in.setVersion(QDataStream::Qt_6_4);
  auto left = [&] { return body.size() - in.device()->pos(); };
  struct Pending {
    quint32 count;  // values still to read here
    bool keyed;     // each one after a QString key (a map)
  };
  // An explicit stack replaces recursion: the body is one unkeyed value, and each list or map met
  // pushes an entry for its own elements.
  std::vector<Pending> open{{1, false}};
  while (!open.empty()) {
    if (open.back().count == 0) {
      open.pop_back();
      continue;
    }
    // Counted off before the value is read, because a nested container pushes a new entry and
    // back() then means that one.
    --open.back().count;
    if (open.back().keyed && !skipWindowBlock(in, left(), true)) return false;
    quint32 type = 0;
    qint8 isNull = 0;
    in >> type >> isNull;
    if (in.status() != QDataStream::Ok) return false;
    // Stays -1 for types that skip their own data below; 0 means that nothing follows the type and
    // null flag.
    int fixed = -1;
    switch (type) {
      case QMetaType::UnknownType:
      case QMetaType::Nullptr:
        fixed = 0;
        break;
      case QMetaType::Bool:
      case QMetaType::Char:
      case QMetaType::SChar:
      case QMetaType::UChar:
        fixed = 1;
        break;
      case QMetaType::Short:
      case QMetaType::UShort:
      case QMetaType::QChar:
        fixed = 2;
        break;
      case QMetaType::Int:
      case QMetaType::UInt:
        fixed = 4;
        break;
      case QMetaType::LongLong:
      case QMetaType::ULongLong:
      case QMetaType::Double:
      case QMetaType::Float:  // written at double precision
        fixed = 8;
        break;
      case QMetaType::QString:
        if (!skipWindowBlock(in, left(), true)) return false;
        break;
      case QMetaType::QByteArray:
      case QMetaType::QUrl:  // its encoded form
        if (!skipWindowBlock(in, left(), false)) return false;
        break;
      case QMetaType::QStringList:
      case QMetaType::QVariantList:
      case QMetaType::QVariantMap:
      case QMetaType::QVariantHash: {
        quint32 count = 0;
        in >> count;
        if (in.status() != QDataStream::Ok) return false;
        // The least each element takes: a string's length, a value's type and null flag, both.
        const qint64 least = type == QMetaType::QStringList  ? 4
                             : type == QMetaType::QVariantList ? 5
                                                               : 9;
        // With 100 bytes left, a list announcing 1000 values would need at least 5000 and is
        // refused. The product is taken in 64 bits so that a huge count cannot wrap. The stack
        // bound lets 64 containers nest and refuses the 65th, which also limits the recursion when
        // QDataStream decodes the body.
        if (qint64(count) * least > left() || open.size() > 64) return false;
        // Strings in a QStringList carry no type or null flag of their own, so they are skipped
        // here instead of being pushed as values.
        if (type == QMetaType::QStringList) {
          for (quint32 i = 0; i < count; ++i)
            if (!skipWindowBlock(in, left(), true)) return false;
        } else {
          open.push_back({count, type != QMetaType::QVariantList});
        }
        break;
      }
      // Types outside the list are refused, since their length is not known here.
      default:
        return false;
    }
    if (fixed > 0 && in.skipRawData(fixed) != fixed) return false;
  }
  // Bytes left over after the one value make the frame unreadable.
  return in.atEnd();
}

}  // namespace

WindowFrameReader::Status WindowFrameReader::next(QVariantMap* frame) {
  // The length prefix is 4 bytes; until it is complete the buffer stays as it is for the next
  // append.
  if (buffer_.size() < 4) return Status::needMore;
  QDataStream head(buffer_);
  quint32 size = 0;
  head >> size;
  // Checked as soon as the prefix is in, so an oversized body is refused without being collected
  // first. A size equal to the limit passes.
  if (size > limit_) {
    buffer_.clear();
    return Status::oversized;
  }
  // A prefix of 10 needs 14 buffered bytes before the frame is taken.
  if (buffer_.size() < 4 + static_cast<qsizetype>(size)) return Status::needMore;
  const QByteArray body = buffer_.mid(4, size);
  // Removes just this frame; bytes of the following one stay for the next call.
  buffer_.remove(0, 4 + size);
  if (!plausibleWindowFrame(body)) {
    buffer_.clear();
    return Status::unreadable;
  }
  QDataStream in(body);
  in.setVersion(QDataStream::Qt_6_4);
  QVariant value;
  in >> value;
  // The structure check also accepts a bare list or number, but a frame has to be a map.
  if (in.status() != QDataStream::Ok || value.typeId() != QMetaType::QVariantMap) {
    buffer_.clear();
    return Status::unreadable;
  }
  *frame = value.toMap();
  return Status::frame;
}

// ---- WindowSocketLink

WindowSocketLink::WindowSocketLink(QLocalSocket* socket, QObject* parent)
    : QObject(parent), socket_(socket) {
  QObject::connect(socket, &QLocalSocket::readyRead, this, &WindowSocketLink::readFrames);
  QObject::connect(socket, &QLocalSocket::disconnected, this, [this] {
    // Waiting calls are settled before the signal goes out, so its receivers find none still
    // pending.
    failPending();
    Q_EMIT disconnected();
  });
}

WindowSocketLink::~WindowSocketLink() { failPending(); }

void WindowSocketLink::send(const QVariantMap& frame) {
  // Without a connection the frame is dropped silently; call() tests the state itself so that its
  // caller gets an error.
  if (!socket_ || socket_->state() != QLocalSocket::ConnectedState) return;
  QByteArray body;
  QDataStream out(&body, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_6_4);
  out << QVariant(frame);
  QByteArray sized;
  QDataStream head(&sized, QIODevice::WriteOnly);
  // The body is built first because its size goes in front, in the 32-bit form
  // WindowFrameReader::next reads.
  head << static_cast<quint32>(body.size());
  socket_->write(sized + body);
  socket_->flush();
}

void WindowSocketLink::readFrames() {
  if (!socket_) return;
  reader_.append(socket_->readAll());
  // One readyRead can bring several frames or part of one, so frames are taken until the reader
  // needs more.
  for (;;) {
    QVariantMap frame;
    switch (reader_.next(&frame)) {
      case WindowFrameReader::Status::needMore:
        return;
      case WindowFrameReader::Status::oversized:
        CDL_WARN("multi-window") << "A window sent an oversized frame; closing its socket.";
        // After a bad frame the reader has discarded its buffer and the frame boundaries are lost,
        // so the connection cannot go on.
        socket_->abort();
        return;
      case WindowFrameReader::Status::unreadable:
        CDL_WARN("multi-window") << "A window sent an unreadable frame; closing its socket.";
        socket_->abort();
        return;
      case WindowFrameReader::Status::frame:
        break;
    }
    dispatch(frame);
    if (!socket_) return;
  }
}

void WindowSocketLink::dispatch(const QVariantMap& frame) {
  const QString type = frame.value(kFrameType).toString();
  // While callsAnswered_ is false, call and reply frames are not acted on and go out through
  // frameReceived like other frames.
  if (callsAnswered_ && type == kCallFrame) {
    const qint64 serial = frame.value(QStringLiteral("n")).toLongLong();
    // The handler may answer long after this returns; the answer is dropped if the link has gone
    // by then.
    QPointer<WindowSocketLink> self(this);
    auto result = std::make_shared<MethodResult>([self, serial](const QByteArray& envelope) {
      if (!self) return;
      QVariantMap reply{{kFrameType, kReplyFrame}, {QStringLiteral("n"), serial}};
      reply.insert(QStringLiteral("envelope"), envelope);
      self->send(reply);
    });
    MethodCall call{frame.value(QStringLiteral("method")).toString(),
                    frame.value(QStringLiteral("arguments"))};
    if (!handler_) {
      result->error(kWindowNoHandler, QStringLiteral("The window has no method handler yet."));
      return;
    }
    // Runs a copy, so a handler that replaces or removes handler_ does not destroy the function
    // being executed.
    auto handler = handler_;
    handler(call, std::move(result));
    return;
  }
  if (callsAnswered_ && type == kReplyFrame) {
    const auto found = pending_.find(frame.value(QStringLiteral("n")).toLongLong());
    // An unknown serial, such as a second reply to the same call, is ignored.
    if (found == pending_.end()) return;
    auto promise = found->second;
    pending_.erase(found);
    // The call timed out earlier; its entry stayed in pending_ until this late reply.
    if (promise->future().isFinished()) return;
    promise->addResult(frame.value(QStringLiteral("envelope")).toByteArray());
    promise->finish();
    return;
  }
  Q_EMIT frameReceived(frame);
}

void WindowSocketLink::failPending() {
  // Emptied before any promise is finished, so calls added meanwhile do not disturb the loop, and
  // a second run, on destruction after a disconnect, finds nothing left.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [serial, promise] : pending) {
    if (promise->future().isFinished()) continue;
    // An error envelope: the peer went away before it answered.
    promise->addResult(StandardMethodCodec::encodeErrorEnvelope(
        kWindowChannelUnregistered, QStringLiteral("The window has gone.")));
    promise->finish();
  }
}

QCoro::Task<QVariant> WindowSocketLink::call(QString method, QVariant arguments,
                                             std::optional<std::chrono::milliseconds> timeout) {
  if (!socket_ || socket_->state() != QLocalSocket::ConnectedState)
    throw PlatformException(kWindowChannelNotFound, QStringLiteral("The window is not connected."));
  auto promise = std::make_shared<QPromise<QByteArray>>();
  promise->start();
  QFuture<QByteArray> future = promise->future();
  const qint64 serial = nextSerial_++;
  // Registered before sending, so that a link lost during the send still settles this call.
  pending_[serial] = promise;
  send({{kFrameType, kCallFrame},
        {QStringLiteral("n"), serial},
        {QStringLiteral("method"), method},
        {QStringLiteral("arguments"), arguments}});
  QCoro::Task<QByteArray> waiting = awaitWindowReply(future, timeout, std::move(promise));
  // No member is used after this wait, so the link may be destroyed while the call is pending.
  const QByteArray envelope = co_await std::move(waiting);
  // The other side's MethodResult sends an empty envelope when its handler declines the call or
  // drops it unanswered.
  if (envelope.isEmpty()) throw MissingPluginException(QStringLiteral("multi_window"), method);
  co_return StandardMethodCodec::decodeEnvelope(envelope);
}

}  // namespace cdl::platform
