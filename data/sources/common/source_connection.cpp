/*
 * Converts between what a user types for a server and the single address string kept in a
 * SourceConfig, and decides whether an edited address still means the same server. address()
 * validates the typed parts and builds a normalized URL, leaving out a port that the scheme
 * implies. fromConfig() splits such a URL again and fills in the missing port.
 * sameCredentialTarget() compares user, host and effective port of two configurations.
 */
#include "data/sources/common/source_connection.h"

#include <QUrl>

#include "core/util/format_error.h"
#include "data/sources/common/network_source_texts.h"

namespace cdl {
namespace {

using sources::NetText;
using sources::netText;

[[noreturn]] void fail(NetText text) { throw FormatError(netText(text)); }

int schemePort(const QString& scheme) { return scheme == QLatin1String("https") ? 443 : 80; }

// Unlike schemePort(), which answers 80 for anything but https, this gives nothing for an unknown
// scheme, so callers can tell that no port is implied.
std::optional<int> knownPort(const QString& scheme) {
  if (scheme == QLatin1String("http")) return 80;
  if (scheme == QLatin1String("https")) return 443;
  if (scheme == QLatin1String("ftp")) return 21;
  if (scheme == QLatin1String("sftp")) return 22;
  if (scheme == QLatin1String("smb")) return 445;
  return std::nullopt;
}

}  // namespace

SourceConnection SourceConnection::fromConfig(const SourceConfig& config) {
  const QUrl url(config.address);
  SourceConnection c;
  c.host = url.host();
  // QUrl::port() is -1 when the address has none; the kind's default comes next and the scheme's
  // port last.
  if (url.port() > 0) {
    c.port = url.port();
  } else if (const auto port = source_kind::defaultPort(config.kind)) {
    c.port = *port;
  } else {
    c.port = schemePort(url.scheme());
  }
  QString path = url.path();
  while (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
  c.path = path;
  c.https = url.scheme() == QLatin1String("https");
  return c;
}

QString SourceConnection::address(SourceKind kind, const QString& hostText, bool https,
                                  const QString& pathText, const QString& portText) {
  const bool http = source_kind::isHttp(kind);
  const bool dlna = kind == SourceKind::dlna;
  QString text = hostText.trimmed();
  if (text.isEmpty()) fail(NetText::EnterServerAddress);
  // Remembered because it also decides the port below: a scheme the user typed brings its own
  // default port.
  const bool typedScheme = text.contains(QLatin1String("://"));
  if (!typedScheme) {
    const QString scheme = http ? (https ? QStringLiteral("https") : QStringLiteral("http"))
                                : source_kind::scheme(kind);
    text = scheme + QLatin1String("://") + text;
  }
  QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() ||
      (url.hasQuery() && !dlna) || url.hasFragment() ||
      !source_kind::schemes(kind).contains(scheme)) {
    fail(NetText::InvalidServerAddress);
  }

  int typedPort = 0;  // 0: none
  const QString portTrimmed = portText.trimmed();
  if (!portTrimmed.isEmpty()) {
    bool ok = false;
    const int port = portTrimmed.toInt(&ok);
    if (!ok || port < 1 || port > 65535) fail(NetText::PortRange);
    typedPort = port;
  }
  const int explicitPort = std::max(url.port(), 0);  // 0: none
  // Both places for a port are checked, the separate field and the address itself; 445 is accepted
  // in either.
  if (kind == SourceKind::smb &&
      ((typedPort && typedPort != 445) || (explicitPort && explicitPort != 445))) {
    fail(NetText::SmbPort445);
  }

  QString path;
  const QString pathTrimmed = pathText.trimmed();
  if (!pathTrimmed.isEmpty()) {
    // A filled path field replaces the path in the address, and its leading slashes collapse to
    // one: "//media" becomes "/media".
    QString rest = pathTrimmed;
    while (rest.startsWith(QLatin1Char('/'))) rest.remove(0, 1);
    path = QLatin1Char('/') + rest;
  } else {
    path = url.path(QUrl::FullyEncoded);
  }
  for (const QString& segment : path.split(QLatin1Char('/'))) {
    // Compared after decoding, so "%2e%2e" is refused like "..".
    const QString decoded = QUrl::fromPercentEncoding(segment.toUtf8());
    if (decoded == QLatin1String(".") || decoded == QLatin1String("..")) fail(NetText::DotSegments);
  }

  int port = 0;  // 0: none
  if (http) {
    if (typedPort)
      port = typedPort;
    else if (explicitPort || typedScheme)
      port = explicitPort ? explicitPort : schemePort(scheme);
    else if (scheme == QLatin1String("https"))
      port = 443;
    else if (const auto p = source_kind::httpDefaultPort(kind))
      port = *p;
    else
      port = 80;
  } else {
    port = typedPort ? typedPort : explicitPort;
    // 0 leaves the port out of the result, as SMB always uses 445 and the kind's default is
    // implied.
    if (kind == SourceKind::smb || port == source_kind::defaultPort(kind).value_or(-1)) port = 0;
  }

  QUrl out;
  out.setScheme(scheme);
  out.setHost(url.host());
  if (port && port != knownPort(scheme).value_or(-1)) out.setPort(port);
  out.setPath(path, QUrl::TolerantMode);
  if (dlna && url.hasQuery()) out.setQuery(url.query(QUrl::FullyEncoded), QUrl::TolerantMode);
  QString result = out.toString(QUrl::FullyEncoded);
  if (!dlna && result.endsWith(QLatin1Char('/'))) result.chop(1);
  return result;
}

bool sameCredentialTarget(const SourceConfig& before, const SourceConfig& after) {
  if (before.username != after.username) return false;
  const QUrl a(before.address);
  const QUrl b(after.address);
  if (a.host().compare(b.host(), Qt::CaseInsensitive) != 0) return false;
  const QString from = a.scheme().toLower();
  const QString to = b.scheme().toLower();
  const auto port = [](const QUrl& url, SourceKind kind) {
    if (url.port() > 0) return url.port();
    if (const auto known = knownPort(url.scheme().toLower())) return *known;
    return source_kind::defaultPort(kind).value_or(0);
  };
  if (from == to) return port(a, before.kind) == port(b, after.kind);
  // Moving the same server from http to https only protects the password better.
  if (from == QLatin1String("http") && to == QLatin1String("https"))
    return (a.port() <= 0 && b.port() <= 0) || a.port() == b.port();
  // Other scheme changes, https to http among them, count as a different target. For http to https
  // the ports must agree as written: 8080 on both sides passes, none against 8443 does not.
  return false;
}

}  // namespace cdl
