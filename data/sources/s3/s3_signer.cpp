#include "data/sources/s3/s3_signer.h"

#include <algorithm>
#include <vector>

#include "data/net/openssl_library.h"

namespace cdl::sources {
namespace {

QByteArray sha256Hex(const QByteArray& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.constData()),
         static_cast<size_t>(bytes.size()), digest);
  return QByteArray(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH).toHex();
}

QByteArray hmac(const QByteArray& key, const QByteArray& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.constData(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.constData()), static_cast<size_t>(data.size()),
       out, &length);
  return QByteArray(reinterpret_cast<const char*>(out), static_cast<int>(length));
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

constexpr const char* kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";

}  // namespace

S3Signer::S3Signer(QString accessKey, QString secretKey, QString region)
    : accessKey_(std::move(accessKey)),
      secretKey_(std::move(secretKey)),
      region_(std::move(region)) {}

QByteArray S3Signer::encode(const QString& text, bool keepSlash) {
  static const char hex[] = "0123456789ABCDEF";
  const QByteArray utf8 = text.toUtf8();
  QByteArray out;
  out.reserve(utf8.size() * 3);
  for (const char c : utf8) {
    if (unreserved(c) || (keepSlash && c == '/')) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
  return out;
}

QByteArray S3Signer::canonicalQuery(const QMap<QString, QString>& query) {
  std::vector<std::pair<QByteArray, QByteArray>> pairs;
  for (auto it = query.cbegin(); it != query.cend(); ++it)
    pairs.emplace_back(encode(it.key()), encode(it.value()));
  std::sort(pairs.begin(), pairs.end());
  QByteArray out;
  for (const auto& [key, value] : pairs) {
    if (!out.isEmpty()) out += '&';
    out += key + '=' + value;
  }
  return out;
}

QByteArray S3Signer::hostHeader(const QUrl& address) {
  QByteArray host = address.host(QUrl::FullyEncoded).toUtf8();
  if (host.contains(':')) host = '[' + host + ']';  // IPv6 literal
  const int port = address.port();
  const bool https = address.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
  if (port != -1 && port != (https ? 443 : 80)) host += ':' + QByteArray::number(port);
  return host;
}

QByteArray S3Signer::timeStamp(const QDateTime& time) {
  return time.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

QByteArray S3Signer::scope(const QByteArray& stamp) const {
  return stamp.left(8) + '/' + region_.toUtf8() + "/s3/aws4_request";
}

QByteArray S3Signer::signature(const QByteArray& stamp, const QByteArray& canonicalRequest) const {
  const QByteArray toSign =
      "AWS4-HMAC-SHA256\n" + stamp + '\n' + scope(stamp) + '\n' + sha256Hex(canonicalRequest);
  QByteArray key = hmac("AWS4" + secretKey_.toUtf8(), stamp.left(8));
  key = hmac(key, region_.toUtf8());
  key = hmac(key, "s3");
  key = hmac(key, "aws4_request");
  return hmac(key, toSign).toHex();
}

QList<QPair<QByteArray, QByteArray>> S3Signer::sign(const QUrl& endpoint, const QString& path,
                                                    const QMap<QString, QString>& query,
                                                    const QDateTime& time) const {
  const QByteArray stamp = timeStamp(time);
  const QByteArray canonical =
      "GET\n" + encode(path, true) + '\n' + canonicalQuery(query) + '\n' +
      "host:" + hostHeader(endpoint) + '\n' + "x-amz-content-sha256:" + kEmptyPayloadHash + '\n' +
      "x-amz-date:" + stamp + '\n' + '\n' + kSignedHeaders + '\n' + kEmptyPayloadHash;
  const QByteArray authorization = "AWS4-HMAC-SHA256 Credential=" + accessKey_.toUtf8() + '/' +
                                   scope(stamp) + ", SignedHeaders=" + kSignedHeaders +
                                   ", Signature=" + signature(stamp, canonical);
  return {{"x-amz-date", stamp},
          {"x-amz-content-sha256", kEmptyPayloadHash},
          {"Authorization", authorization}};
}

QByteArray S3Signer::presign(const QUrl& endpoint, const QString& path, const QDateTime& time,
                             qint64 expires) const {
  const QByteArray stamp = timeStamp(time);
  QMap<QString, QString> query;
  query.insert(QStringLiteral("X-Amz-Algorithm"), QStringLiteral("AWS4-HMAC-SHA256"));
  query.insert(QStringLiteral("X-Amz-Credential"),
               accessKey_ + QLatin1Char('/') + QString::fromUtf8(scope(stamp)));
  query.insert(QStringLiteral("X-Amz-Date"), QString::fromLatin1(stamp));
  query.insert(QStringLiteral("X-Amz-Expires"), QString::number(expires));
  query.insert(QStringLiteral("X-Amz-SignedHeaders"), QStringLiteral("host"));
  const QByteArray canonicalQueryText = canonicalQuery(query);
  const QByteArray encodedPath = encode(path, true);
  const QByteArray host = hostHeader(endpoint);
  const QByteArray canonical = "GET\n" + encodedPath + '\n' + canonicalQueryText + '\n' +
                               "host:" + host + "\n\n" + "host\nUNSIGNED-PAYLOAD";
  return endpoint.scheme().toLatin1() + "://" + host + encodedPath + '?' + canonicalQueryText +
         "&X-Amz-Signature=" + signature(stamp, canonical);
}

}  // namespace cdl::sources
