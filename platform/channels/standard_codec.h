#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <stdexcept>

namespace cdl::platform {

struct MethodCall {
  QString method;
  QVariant arguments;
};

// An error reply of a channel call: a code, a message and optional details.
class PlatformException : public std::runtime_error {
 public:
  PlatformException(QString code, QString message, QVariant details = {})
      : std::runtime_error((code + QStringLiteral(": ") + message).toStdString()),
        code_(std::move(code)),
        message_(std::move(message)),
        details_(std::move(details)) {}
  const QString& code() const { return code_; }
  const QString& message() const { return message_; }
  const QVariant& details() const { return details_; }

 private:
  QString code_;
  QString message_;
  QVariant details_;
};

// Nobody answers the method on that channel (no handler, or the handler did not implement it).
class MissingPluginException : public std::runtime_error {
 public:
  MissingPluginException(const QString& channel, const QString& method)
      : std::runtime_error(
            ("No implementation found for method " + method + " on channel " + channel)
                .toStdString()) {}
};

// The standard codec: values are QVariants written with QDataStream. An empty reply means
// "not implemented".
namespace StandardMethodCodec {
QByteArray encodeMethodCall(const MethodCall& call);
MethodCall decodeMethodCall(const QByteArray& bytes);  // throws PlatformException on bad bytes
QByteArray encodeSuccessEnvelope(const QVariant& result);
QByteArray encodeErrorEnvelope(const QString& code, const QString& message,
                               const QVariant& details = {});
QByteArray encodeEndOfStreamEnvelope();
// Gives the result, or throws PlatformException for an error envelope.
QVariant decodeEnvelope(const QByteArray& bytes);
bool isEndOfStreamEnvelope(const QByteArray& bytes);
}  // namespace StandardMethodCodec

}  // namespace cdl::platform
