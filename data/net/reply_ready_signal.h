#pragma once

#include <QNetworkReply>
#include <QObject>

namespace cdl {

// One signal for a reply's next data, its end or an error, for QCoro Core's signal wait: the
// wait QCoro's network library gives, without that library at every start.
class ReplyReadySignal : public QObject {
  Q_OBJECT
 public:
  explicit ReplyReadySignal(QNetworkReply* reply) {
    connect(reply, &QIODevice::readyRead, this, &ReplyReadySignal::ready);
    connect(reply, &QNetworkReply::finished, this, &ReplyReadySignal::ready);
    connect(reply, &QNetworkReply::errorOccurred, this, &ReplyReadySignal::ready);
  }

 signals:
  void ready();
};

}  // namespace cdl
