#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrl>

namespace cdl::sources {

// AWS Signature Version 4 for the path-style GET requests of the S3 source: signed headers
// (host, x-amz-content-sha256, x-amz-date) or a presigned address that signs only the host.
// Its results are secrets in their own right: never log an Authorization header or a presigned
// address.
class S3Signer {
 public:
  static constexpr qint64 kPresignedSeconds = 43200;
  static constexpr const char* kEmptyPayloadHash =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

  S3Signer(QString accessKey, QString secretKey, QString region);

  const QString& accessKey() const { return accessKey_; }
  const QString& region() const { return region_; }

  // The headers to add to a GET of path (with that query) at the given time.
  QList<QPair<QByteArray, QByteArray>> sign(const QUrl& endpoint, const QString& path,
                                            const QMap<QString, QString>& query,
                                            const QDateTime& time) const;
  // The whole presigned address of a GET of path, valid `expires` seconds from time.
  QByteArray presign(const QUrl& endpoint, const QString& path, const QDateTime& time,
                     qint64 expires = kPresignedSeconds) const;

  // UTF-8 bytes with everything but A-Z a-z 0-9 - _ . ~ (and "/" when kept) as %XX.
  static QByteArray encode(const QString& text, bool keepSlash = false);
  // Keys and values encoded (slashes too), sorted by encoded key, key=value joined by "&".
  static QByteArray canonicalQuery(const QMap<QString, QString>& query);
  // The host, with ":port" when the address names a port other than its scheme's default.
  static QByteArray hostHeader(const QUrl& address);
  // "YYYYMMDDTHHMMSSZ" in UTC.
  static QByteArray timeStamp(const QDateTime& time);

 private:
  QByteArray signature(const QByteArray& stamp, const QByteArray& canonicalRequest) const;
  QByteArray scope(const QByteArray& stamp) const;

  QString accessKey_;
  QString secretKey_;
  QString region_;
};

}  // namespace cdl::sources
