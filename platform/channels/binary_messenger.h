#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>

namespace cdl::platform {

// Carries encoded messages between the application and its host under channel names. One per
// engine (window). Handlers run on the messenger's thread on a later turn of the event loop,
// never inside send().
class BinaryMessenger : public QObject {
  Q_OBJECT
 public:
  // A null QByteArray as reply means nobody handled the message.
  using Reply = std::function<void(const QByteArray&)>;
  using Handler = std::function<void(const QByteArray& message, Reply reply)>;

  explicit BinaryMessenger(QObject* parent = nullptr) : QObject(parent) {}

  void setMessageHandler(const QString& channel, Handler handler);  // empty handler removes
  bool hasHandler(const QString& channel) const { return handlers_.contains(channel); }
  void send(const QString& channel, const QByteArray& message, Reply reply = {});

 private:
  QHash<QString, Handler> handlers_;
};

}  // namespace cdl::platform
