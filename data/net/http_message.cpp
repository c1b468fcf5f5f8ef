#include "data/net/http_server.h"

#include "data/net/http_connection.h"

#include <QRegularExpression>
#include <QUrl>

namespace cdl::net {

// --- request and response helpers ---------------------------------------------------------------

QByteArray HttpRequest::rawPath() const {
  const qsizetype q = target.indexOf('?');
  return q < 0 ? target : target.left(q);
}

QStringList HttpRequest::pathSegments() const {
  QByteArray path = rawPath();
  const qsizetype hash = path.indexOf('#');
  if (hash >= 0) path.truncate(hash);
  if (path.startsWith('/')) path.remove(0, 1);
  QStringList out;
  for (const QByteArray& part : path.split('/')) out << QUrl::fromPercentEncoding(part);
  return out;
}

std::optional<QByteArray> HttpRequest::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return std::nullopt;
}

int HttpRequest::headerCount(const QByteArray& name) const {
  int n = 0;
  for (const auto& entry : headers) n += entry.first.compare(name, Qt::CaseInsensitive) == 0;
  return n;
}

std::optional<QByteArray> HttpRequest::cookie(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare("cookie", Qt::CaseInsensitive) != 0) continue;
    for (const QByteArray& pair : value.split(';')) {
      const QByteArray item = pair.trimmed();
      const qsizetype eq = item.indexOf('=');
      if (eq <= 0) continue;
      if (item.left(eq).trimmed() == name) {
        QByteArray v = item.mid(eq + 1).trimmed();
        if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.mid(1, v.size() - 2);
        return v;
      }
    }
  }
  return std::nullopt;
}

namespace {
bool cookieToken(const QByteArray& text, bool allowEmpty) {
  if (text.isEmpty()) return allowEmpty;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\' || c == '=')
      return false;
  }
  return true;
}
}  // namespace

QByteArray HttpCookie::headerValue() const {
  if (!cookieToken(name, false) || !cookieToken(value, true) || !cookieToken(path, false) ||
      !cookieToken(sameSite, true))
    throw std::invalid_argument("invalid cookie");
  QByteArray out = name + '=' + value + "; Path=" + path;
  if (maxAge) out += "; Max-Age=" + QByteArray::number(*maxAge);
  if (httpOnly) out += "; HttpOnly";
  if (!sameSite.isEmpty()) out += "; SameSite=" + sameSite;
  if (secure) out += "; Secure";
  return out;
}

void HttpResponse::addCookie(const HttpCookie& cookie) {
  headers.append({"Set-Cookie", cookie.headerValue()});
}

bool isPrivateIpv4(const QHostAddress& address) {
  bool ok = false;
  const quint32 v4 = address.toIPv4Address(&ok);
  if (!ok || address.protocol() != QAbstractSocket::IPv4Protocol) return false;
  const quint32 a = v4 >> 24, b = (v4 >> 16) & 0xff;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool isBindableAddress(const QHostAddress& address) {
  if (address.isNull() || address == QHostAddress::Any || address == QHostAddress::AnyIPv4 ||
      address == QHostAddress::AnyIPv6)
    return false;
  return address.isLoopback() || isPrivateIpv4(address);
}

void HttpResponse::setHeader(const QByteArray& name, const QByteArray& value) {
  for (auto& entry : headers) {
    if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
      entry.second = value;
      return;
    }
  }
  headers.append({name, value});
}

HttpResponse HttpResponse::empty(int status) {
  HttpResponse r;
  r.status = status;
  r.contentLength = 0;
  return r;
}

std::optional<ByteRange> parseStrictRange(const QByteArray& value, qint64 size, bool* malformed) {
  static const QRegularExpression pattern(QStringLiteral("^bytes=([0-9]*)-([0-9]*)$"));
  *malformed = true;
  const auto m = pattern.match(QString::fromLatin1(value));
  if (!m.hasMatch() || size == 0) return std::nullopt;
  const QString a = m.captured(1);
  const QString b = m.captured(2);
  if (a.isEmpty() && b.isEmpty()) return std::nullopt;
  // Only digits are left, so a failed conversion is a number past 64 bits: an end or a suffix
  // that long reaches past any file and is clamped to it; a start that long stays past its end.
  auto number = [](const QString& text) {
    bool parsed = false;
    const qint64 v = text.toLongLong(&parsed);
    return parsed ? v : std::numeric_limits<qint64>::max();
  };
  ByteRange r{0, size - 1};
  if (!a.isEmpty()) {
    r.first = number(a);
    if (!b.isEmpty()) r.last = std::min(size - 1, number(b));
  } else {
    const qint64 suffix = number(b);
    if (suffix == 0) return std::nullopt;
    r.first = suffix >= size ? 0 : size - suffix;
  }
  if (r.last < r.first || r.first >= size) return std::nullopt;
  *malformed = false;
  return r;
}

HttpResponse rangedResponse(const HttpRequest& request, qint64 size, const QByteArray& contentType,
                            const std::function<void(HttpResponse&, ByteRange)>& attachBody) {
  HttpResponse r;
  r.setHeader("Accept-Ranges", "bytes");
  r.setHeader("Content-Type", contentType);
  ByteRange range{0, size - 1};
  if (request.headerCount("range") > 1) {
    r.status = 416;
  } else if (const auto value = request.header("range")) {
    bool malformed = false;
    const auto parsed = parseStrictRange(*value, size, &malformed);
    if (parsed) {
      range = *parsed;
      r.status = 206;
      r.setHeader("Content-Range", "bytes " + QByteArray::number(range.first) + '-' +
                                       QByteArray::number(range.last) + '/' +
                                       QByteArray::number(size));
    } else {
      r.status = 416;
    }
  }
  if (r.status == 416) {
    r.setHeader("Content-Range", "bytes */" + QByteArray::number(size));
    r.contentLength = 0;
    return r;
  }
  r.contentLength = size == 0 ? 0 : range.last - range.first + 1;
  if (request.method != "HEAD" && size > 0) attachBody(r, range);
  return r;
}

// --- status texts ------------------------------------------------------------------------------

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The error code of the JSON body of an answer the server makes itself.
QByteArray errorCode(int status) {
  switch (status) {
    case 408:
      return "timeout";
    case 413:
      return "body_too_large";
    case 431:
      return "headers_too_large";
    case 503:
      return "busy";
    default:
      return "invalid_request";
  }
}

}  // namespace cdl::net
