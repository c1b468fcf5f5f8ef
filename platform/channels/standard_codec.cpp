/*
 * Writes and reads the byte form of method calls and their replies. A call is a method name
 * followed by its arguments; an envelope starts with a one-byte tag that tells decodeEnvelope what
 * follows. Since an envelope has at least its tag, an empty reply stays free to mean "not
 * implemented".
 */
#include "platform/channels/standard_codec.h"

#include <QDataStream>
#include <QIODevice>

namespace cdl::platform::StandardMethodCodec {

namespace {
constexpr quint8 kSuccess = 0;
constexpr quint8 kError = 1;
constexpr quint8 kEndOfStream = 2;
// Encoders and decoders must use the same stream version, as it fixes how a QVariant is laid out.
constexpr auto kVersion = QDataStream::Qt_6_4;
}  // namespace

QByteArray encodeMethodCall(const MethodCall& call) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out.setVersion(kVersion);
  out << call.method << call.arguments;
  return bytes;
}

MethodCall decodeMethodCall(const QByteArray& bytes) {
  QDataStream in(bytes);
  in.setVersion(kVersion);
  MethodCall call;
  in >> call.method >> call.arguments;
  // The stream status keeps its first failure, so one test covers both reads.
  if (in.status() != QDataStream::Ok || call.method.isEmpty())
    throw PlatformException(QStringLiteral("bad_message"),
                            QStringLiteral("Undecodable method call"));
  return call;
}

QByteArray encodeSuccessEnvelope(const QVariant& result) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out.setVersion(kVersion);
  out << kSuccess << result;
  return bytes;
}

QByteArray encodeErrorEnvelope(const QString& code, const QString& message,
                               const QVariant& details) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out.setVersion(kVersion);
  out << kError << code << message << details;
  return bytes;
}

QByteArray encodeEndOfStreamEnvelope() {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out.setVersion(kVersion);
  out << kEndOfStream;
  return bytes;
}

bool isEndOfStreamEnvelope(const QByteArray& bytes) {
  // The size test matters: a success or error envelope has data after its tag, while this one is
  // the single byte 2.
  return bytes.size() == 1 && static_cast<quint8>(bytes.at(0)) == kEndOfStream;
}

QVariant decodeEnvelope(const QByteArray& bytes) {
  QDataStream in(bytes);
  in.setVersion(kVersion);
  quint8 tag = 0xff;
  in >> tag;
  if (tag == kSuccess) {
    QVariant result;
    in >> result;
    if (in.status() == QDataStream::Ok) return result;
  } else if (tag == kError) {
    QString code, message;
    QVariant details;
    in >> code >> message >> details;
    if (in.status() == QDataStream::Ok) throw PlatformException(code, message, details);
  }
  // Reached for an unknown tag, a truncated body and empty input alike, so a caller sees one
  // exception type for error replies and bad bytes.
  throw PlatformException(QStringLiteral("bad_envelope"), QStringLiteral("Undecodable reply"));
}

}  // namespace cdl::platform::StandardMethodCodec
