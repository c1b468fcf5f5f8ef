/*
 * Turns typed text or a pairing link into one normalised code, with a public key when the link
 * carries one. A link is first taken apart and checked strictly, then its code goes through the
 * same clean-up and pattern as a typed one. Every refusal throws the same FormatError.
 */
#include "data/remote_access/connector_binding.h"

#include "core/util/format_error.h"

#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>

namespace cdl {

namespace {

[[noreturn]] void invalidConnectorCode() {
  throw FormatError(QStringLiteral("Invalid Connector pairing code"));
}

QString connectorLinkValue(const QUrlQuery& query, const QString& name) {
  // A name that is missing or given twice is refused, so no choice between values is ever made.
  const QStringList values = query.allQueryItemValues(name, QUrl::FullyDecoded);
  if (values.size() != 1) invalidConnectorCode();
  return values.front();
}

}  // namespace

std::pair<QString, std::optional<QString>> ConnectorBindingCode::read(const QString& input) {
  QString text = input.trimmed();
  std::optional<QString> publicKey;
  if (text.contains(QLatin1String("://"))) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("cinderlux") ||
        url.host().toLower() != QLatin1String("connector-bind") || !url.path().isEmpty() ||
        !url.userInfo().isEmpty() || url.port() != -1 || url.hasFragment())
      invalidConnectorCode();
    const QUrlQuery query(url);
    QSet<QString> names;
    // The set counts distinct names. As the required ones are each read below, a size of 2 or 3
    // proves that there are no extra parameters.
    for (const auto& item : query.queryItems()) names.insert(item.first);
    const QString version = connectorLinkValue(query, QStringLiteral("v"));
    text = connectorLinkValue(query, QStringLiteral("code"));
    if (version == QLatin1String("1")) {
      if (names.size() != 2) invalidConnectorCode();
    } else if (version == QLatin1String("2")) {
      if (names.size() != 3) invalidConnectorCode();
      const QString key = connectorLinkValue(query, QStringLiteral("pk"));
      static const QRegularExpression keyPattern(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
      if (!keyPattern.match(key).hasMatch()) invalidConnectorCode();
      publicKey = key;
    } else {
      invalidConnectorCode();
    }
  }
  // "abcde-23456" becomes "ABCDE23456". Inner spaces stay and fail the pattern.
  text.remove(QLatin1Char('-'));
  text = text.toUpper();
  static const QRegularExpression codePattern(QStringLiteral("^[A-HJ-NP-Z2-9]{10}$"));
  if (!codePattern.match(text).hasMatch()) invalidConnectorCode();
  return {text, publicKey};
}

}  // namespace cdl
