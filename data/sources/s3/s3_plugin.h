#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "data/net/http_client.h"
#include "data/sources/common/remote_file_plugin.h"
#include "data/sources/s3/s3_signer.h"

namespace cdl::sources {

// A source of kind s3: an S3-compatible store over HTTP(S) with path-style addresses. The address
// is the endpoint with an optional bucket and key prefix; the user name is the access key id, the
// secret the secret key and the domain the region. Requests are signed when a key id is set.
// Authorization headers and presigned addresses never go to a log or an error text.
class S3Plugin : public RemoteFilePlugin {
 public:
  using Now = std::function<QDateTime()>;
  // Listings page to their end; past this many pages, or this long, the server never ends one.
  static constexpr int kMaxListingPages = 100;
  static constexpr std::chrono::milliseconds kMaxListingTime{120'000};

  S3Plugin(SourceConfig config, QString secret, Now now = {});
  ~S3Plugin() override;

  QCoro::Task<void> dispose() override;

  // A gateway stream of an admitted object path. A signed source hands the gateway a presigned
  // address; reopening the stream (retry) signs a new one, so an expired address is renewed.
  QCoro::Task<std::shared_ptr<PlayableStream>> open(QString path, QString name) override;

  // The request address of a path with a query.
  QUrl url(const QString& path, const QMap<QString, QString>& query = {}) const;
  bool signs() const { return signer_.has_value(); }
  // Lower caps than the defaults (tests).
  void setListingLimits(int pages, std::chrono::milliseconds time) {
    maxPages_ = pages;
    maxTime_ = time;
  }

 protected:
  QCoro::Task<QList<RemoteFile>> list(QString path) override;
  QCoro::Task<QByteArray> read(QString path, qint64 limit) override;

 private:
  QCoro::Task<std::unique_ptr<net::HttpReply>> get(QString path, QMap<QString, QString> query,
                                                   qint64 readBufferBytes = 0);
  // One listing answer streamed through a parser that hands over the elements `take` wants;
  // within `limit`.
  QCoro::Task<std::unique_ptr<XmlElement>> xml(QString path, QMap<QString, QString> query,
                                               XmlStreamParser::Take take,
                                               std::chrono::milliseconds limit);
  net::HttpClient& client();

  QUrl endpoint_;
  std::optional<S3Signer> signer_;
  Now now_;
  std::unique_ptr<net::HttpClient> client_;
  bool closed_ = false;
  int maxPages_ = kMaxListingPages;
  std::chrono::milliseconds maxTime_ = kMaxListingTime;
};

}  // namespace cdl::sources
