#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include "platform/channels/binary_messenger.h"

namespace cdl::platform {

// Receiving side of a named event stream with the standard codec.
class EventChannel : public QObject {
  Q_OBJECT
 public:
  EventChannel(QString name, BinaryMessenger* messenger, QObject* parent = nullptr);
  ~EventChannel() override;
  const QString& name() const { return name_; }

 Q_SIGNALS:
  void event(const QVariant& value);
  void error(const QString& code, const QString& message, const QVariant& details);
  void endOfStream();

 private:
  QString name_;
  BinaryMessenger* messenger_;
};

// Sending side of a named event stream.
class EventSink {
 public:
  EventSink(QString name, BinaryMessenger* messenger)
      : name_(std::move(name)), messenger_(messenger) {}
  void success(const QVariant& value);
  void error(const QString& code, const QString& message, const QVariant& details = {});
  void endOfStream();

 private:
  QString name_;
  BinaryMessenger* messenger_;
};

}  // namespace cdl::platform
