#pragma once

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <deque>
#include <functional>
#include <optional>

#include "core/util/json.h"

namespace cdl {

// One event as the client queues and sends it.
struct AnalyticsClientEvent {
  QString event;
  OrderedJson properties = OrderedJson::object();
  OrderedJson personProperties = OrderedJson::object();      // "$set"
  OrderedJson personPropertiesOnce = OrderedJson::object();  // "$set_once"
  QDateTime timestamp;
};

struct AnalyticsClientConfig {
  QUrl endpoint;
  QString projectKey;
  QString distinctId;
  int maxQueueSize = 100;
  int flushAt = 20;
  int flushIntervalMs = 30000;
  int maxBatchSize = 50;
};

class AnalyticsSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The small product-analytics sender: a bounded queue, sent as gzip-compressed JSON batches by
// HTTP POST every flushAt events or flushIntervalMs, and on demand. Failed batches go back to
// the front of the queue (still bounded). A before-send hook may change or drop each event.
class AnalyticsClient : public QObject {
  Q_OBJECT
 public:
  using BeforeSend = std::function<std::optional<AnalyticsClientEvent>(AnalyticsClientEvent)>;
  explicit AnalyticsClient(QObject* parent = nullptr);

  // Validates the configuration: an https endpoint (http only to a loopback host) and a key
  // of 48 characters (a short prefix, "_", letters and digits). Throws AnalyticsSetupError.
  void setup(const AnalyticsClientConfig& config);
  void optIn() { optedIn_ = true; }
  bool ready() const { return configured_ && optedIn_; }
  void setBeforeSend(BeforeSend hook) { beforeSend_ = std::move(hook); }

  void capture(AnalyticsClientEvent event);
  // Sends what is queued now.
  void flush();
  int queued() const { return int(queue_.size()); }
  bool sending() const { return inFlight_ != nullptr; }

  // gzip member of the bytes (RFC 1952).
  static QByteArray gzip(const QByteArray& data);

 Q_SIGNALS:
  void batchSent(int count);
  void batchFailed(int count);

 private:
  void sendNext();

  AnalyticsClientConfig config_;
  bool configured_ = false;
  bool optedIn_ = false;
  BeforeSend beforeSend_;
  std::deque<OrderedJson> queue_;
  QNetworkAccessManager network_;
  QPointer<QNetworkReply> inFlight_;
  QTimer timer_;
  bool flushAgain_ = false;
};

}  // namespace cdl
