/*
 * Queues events and posts them one gzip batch at a time. capture takes nothing until setup has
 * accepted a configuration and optIn was called; it then runs the hook, builds the JSON item and
 * calls flush once the queue is long enough, as the timer also does. flush hands over to sendNext
 * unless a request is running, in which case flushAgain_ remembers the wish. The reply handler
 * clears inFlight_, then goes on with the next batch or puts the failed one back.
 */
#include "data/analytics/analytics_client.h"

#include <QHostAddress>
#include <QNetworkReply>
#include <QRegularExpression>
#include <array>

#include "core/util/logging.h"

namespace cdl {

namespace {

// The table holds the result of eight shift-and-xor steps for each byte value, worked out once, so
// the loop below needs one lookup per byte. Empty data gives 0, since the two inversions cancel.
quint32 crc32(const QByteArray& data) {
  static const auto table = [] {
    std::array<quint32, 256> t{};
    for (quint32 i = 0; i < 256; ++i) {
      quint32 c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  quint32 crc = 0xFFFFFFFFu;
  for (char ch : data) crc = table[(crc ^ quint8(ch)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Lowest byte first, as the gzip trailer wants it: 0x12345678 is appended as 78 56 34 12.
void appendLe32(QByteArray& out, quint32 v) {
  for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xFF));
}

bool isLoopbackCollector(const QString& host) {
  if (host == QLatin1String("localhost")) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

}  // namespace

AnalyticsClient::AnalyticsClient(QObject* parent) : QObject(parent) {
  timer_.setSingleShot(false);
  connect(&timer_, &QTimer::timeout, this, &AnalyticsClient::flush);
}

QByteArray AnalyticsClient::gzip(const QByteArray& data) {
  // qCompress gives a 4-byte size, a zlib header and an Adler-32 trailer around raw deflate.
  const QByteArray z = qCompress(data, 6);
  // The length is given because the header holds zero bytes, at which a C string would end.
  QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out.append(z.constData() + 6, z.size() - 6 - 4);
  appendLe32(out, crc32(data));
  appendLe32(out, quint32(data.size()));
  return out;
}

void AnalyticsClient::setup(const AnalyticsClientConfig& config) {
  const QUrl& url = config.endpoint;
  if (!url.isValid() || url.host().isEmpty())
    throw AnalyticsSetupError("no analytics endpoint configured");
  const bool https = url.scheme() == QLatin1String("https");
  const bool loopbackHttp =
      url.scheme() == QLatin1String("http") && isLoopbackCollector(url.host());
  if (!https && !loopbackHttp) throw AnalyticsSetupError("the analytics endpoint must use https");
  static const QRegularExpression keyShape(QStringLiteral("^[A-Za-z]{1,8}_[A-Za-z0-9]+$"));
  if (config.projectKey.size() != 48 || !keyShape.match(config.projectKey).hasMatch())
    throw AnalyticsSetupError("the analytics project key is malformed");
  // Reached only once the checks above have passed, so a throw leaves an earlier configuration in
  // force.
  config_ = config;
  configured_ = true;
  timer_.start(config_.flushIntervalMs);
}

void AnalyticsClient::capture(AnalyticsClientEvent event) {
  if (!ready()) return;
  if (!event.timestamp.isValid()) event.timestamp = QDateTime::currentDateTimeUtc();
  if (beforeSend_) {
    auto changed = beforeSend_(std::move(event));
    if (!changed) return;
    event = std::move(*changed);
  }
  OrderedJson properties = event.properties;
  properties["distinct_id"] = config_.distinctId.toStdString();
  if (!event.personProperties.empty()) properties["$set"] = event.personProperties;
  if (!event.personPropertiesOnce.empty()) properties["$set_once"] = event.personPropertiesOnce;
  OrderedJson item = OrderedJson::object();
  item["event"] = event.event.toStdString();
  item["properties"] = std::move(properties);
  item["timestamp"] = event.timestamp.toUTC().toString(Qt::ISODateWithMs).toStdString();
  queue_.push_back(std::move(item));
  while (int(queue_.size()) > config_.maxQueueSize) queue_.pop_front();
  if (int(queue_.size()) >= config_.flushAt) flush();
}

void AnalyticsClient::flush() {
  if (!configured_ || queue_.empty()) return;
  if (inFlight_) {
    flushAgain_ = true;
    return;
  }
  sendNext();
}

void AnalyticsClient::sendNext() {
  const int count = std::min<int>(int(queue_.size()), config_.maxBatchSize);
  OrderedJson batch = OrderedJson::array();
  for (int i = 0; i < count; ++i) batch.push_back(queue_[i]);
  // Taken out before the request starts; the reply handler keeps its own copy for a failure. With
  // 70 queued and the default limits, 50 go now and the 20 left reach flushAt, so success sends
  // them at once.
  queue_.erase(queue_.begin(), queue_.begin() + count);
  OrderedJson body = OrderedJson::object();
  body["api_key"] = config_.projectKey.toStdString();
  body["batch"] = batch;
  body["sent_at"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();

  QNetworkRequest request(config_.endpoint);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  request.setRawHeader("Content-Encoding", "gzip");
  request.setTransferTimeout(10000);
  // A redirect is not followed: its 3xx status falls outside the success range below, and the
  // batch counts as failed.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = network_.post(request, gzip(QByteArray::fromStdString(body.dump())));
  inFlight_ = reply;
  connect(reply, &QNetworkReply::finished, this, [this, reply, batch, count] {
    reply->deleteLater();
    inFlight_ = nullptr;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) {
      Q_EMIT batchSent(count);
    } else {
      CDL_INFO("analytics") << "Batch not sent:" << status << reply->errorString();
      // Back to the front, keeping the queue bounded (the oldest events go first).
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(*it);
      while (int(queue_.size()) > config_.maxQueueSize) queue_.pop_front();
      Q_EMIT batchFailed(count);
      // No immediate retry: the batch waits for the timer, an explicit flush or a capture that
      // finds flushAt events queued.
      flushAgain_ = false;
      return;
    }
    if (flushAgain_ || int(queue_.size()) >= config_.flushAt) {
      flushAgain_ = false;
      flush();
    }
  });
}

}  // namespace cdl
