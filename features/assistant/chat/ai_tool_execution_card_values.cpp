/*
 * Prepares the values of a tool call for its card: a title, a list of rows, shortened text and
 * redacted copies. Redaction walks a JSON value recursively, masks whole values by key name and
 * hands the remaining strings to redactText, which masks the addresses inside them one by one.
 * decode unwraps JSON held in strings, which exposes key names that redact, matching keys only on
 * real objects, would otherwise not see. No state is shared apart from constants and patterns that
 * are built once.
 */
#include "features/assistant/chat/ai_tool_execution_card.h"

#include <QRegularExpression>
#include <QUrl>

#include "features/assistant/chat/ai_tool_execution_card_parts.h"
#include "features/assistant/chat/ai_tool_labels.h"

namespace cdl::assistant {

namespace {

// Stands in for a masked value at a fixed length, so the length of the secret does not show.
const QString kToolCardBullets = QStringLiteral("\u2022\u2022\u2022\u2022\u2022\u2022");

// The search is unanchored and ignores case, so access_token and ApiKey both match.
const QRegularExpression& cardSecretKey() {
  static const QRegularExpression pattern(
      QStringLiteral("secret|token|passw|api_?key|authorization|cookie|credential"),
      QRegularExpression::CaseInsensitiveOption);
  return pattern;
}

bool cardSecretQueryName(const QString& name) {
  // Decoding first lets a percent-encoded name match too: %6Bey is read as key.
  const QString decoded = QUrl::fromPercentEncoding(name.toUtf8());
  if (cardSecretKey().match(decoded).hasMatch()) return true;
  // These names are too short for a substring search, where "key" would also hit monkey and "sig"
  // would hit design, so the whole name must match.
  for (const char* exact : {"key", "sig", "signature"})
    if (decoded.compare(QLatin1String(exact), Qt::CaseInsensitive) == 0) return true;
  return false;
}

// One address with its user information and secret query values masked; the rest stays as it
// was written.
QString cardMaskAddress(const QString& address) {
  const qsizetype schemeEnd = address.indexOf(QStringLiteral("://"));
  if (schemeEnd < 0) return address;
  const qsizetype authorityStart = schemeEnd + 3;
  qsizetype authorityEnd = authorityStart;
  // The authority ends at the first slash, question mark or hash, so an @ later in the path is not
  // taken for user information.
  while (authorityEnd < address.size() && !QStringLiteral("/?#").contains(address[authorityEnd]))
    ++authorityEnd;
  QString out = address.left(authorityStart);
  const QString authority = address.mid(authorityStart, authorityEnd - authorityStart);
  // The last @ counts, so a password that itself holds an @ is masked whole.
  const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
  out += at >= 0 ? kToolCardBullets + authority.mid(at) : authority;
  const qsizetype queryStart = address.indexOf(QLatin1Char('?'), authorityEnd);
  const qsizetype fragmentStart = address.indexOf(QLatin1Char('#'), authorityEnd);
  // A question mark after the hash belongs to the fragment, so there is no query to mask.
  if (queryStart < 0 || (fragmentStart >= 0 && fragmentStart < queryStart)) {
    out += address.mid(authorityEnd);
    return out;
  }
  out += address.mid(authorityEnd, queryStart + 1 - authorityEnd);
  const qsizetype queryEnd = fragmentStart >= 0 ? fragmentStart : address.size();
  QStringList pairs =
      address.mid(queryStart + 1, queryEnd - queryStart - 1).split(QLatin1Char('&'));
  for (QString& pair : pairs) {
    const qsizetype equals = pair.indexOf(QLatin1Char('='));
    // A piece without an equals sign or with an empty name stays as it is. Only the first equals
    // sign splits, so a value may contain more of them.
    if (equals > 0 && cardSecretQueryName(pair.left(equals)))
      pair = pair.left(equals + 1) + kToolCardBullets;
  }
  out += pairs.join(QLatin1Char('&'));
  out += address.mid(queryEnd);
  return out;
}

OrderedJson cardRedactValue(const OrderedJson& value) {
  if (value.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const QString key = QString::fromStdString(it.key());
      // The key is tested before descending, so an object or array under a secret key is replaced
      // whole.
      out[it.key()] = cardSecretKey().match(key).hasMatch()
                          ? OrderedJson(kToolCardBullets.toStdString())
                          : cardRedactValue(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const OrderedJson& element : value) out.push_back(cardRedactValue(element));
    return out;
  }
  if (value.is_string()) {
    const QString text = QString::fromStdString(value.get<std::string>());
    const QString masked = AiToolExecutionCard::redactText(text);
    return masked == text ? value : OrderedJson(masked.toStdString());
  }
  return value;
}

}  // namespace

QString AiToolExecutionCard::title(const QWidget* context, const AiChatPart& part) {
  if (!part.toolName) return cardText(context, AiChatViewText::ToolResult);
  return AiToolLabels::tool(context, part.toolName);
}

QList<OrderedJson> AiToolExecutionCard::rows(const OrderedJson& data) {
  QList<OrderedJson> out;
  if (!data.is_object()) return out;
  // Rows past kMaxRows are dropped, so the order of the lookups below decides which ones are kept.
  const auto add = [&out](const OrderedJson& row) {
    if (out.size() < kMaxRows) out.push_back(row);
  };
  if (cardString(data, "media_id") && cardString(data, "title")) add(data);
  for (const char* key : {"media", "library", "entries", "progress", "resources"}) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_array()) continue;
    for (const OrderedJson& element : *it)
      if (element.is_object()) add(element);
  }
  const auto sources = data.find("sources");
  if (sources != data.end() && sources->is_array()) {
    for (const OrderedJson& source : *sources) {
      // value() further down throws on JSON that is not an object, so such elements are skipped
      // first.
      if (!source.is_object()) continue;
      const auto entries = source.find("entries");
      if (entries == source.end() || !entries->is_array()) continue;
      for (const OrderedJson& entry : *entries) {
        if (!entry.is_object()) continue;
        // The entry is copied because data is const; source_id becomes null when the source has
        // none.
        OrderedJson row = entry;
        row["source_id"] = source.value("source_id", OrderedJson());
        add(row);
      }
    }
  }
  return out;
}

QString AiToolExecutionCard::safe(const OrderedJson& value) {
  QString text = cardJsonText(value, false);
  static const QRegularExpression address(QStringLiteral("https?://\\S+"));
  text.replace(address, QStringLiteral("\u2026"));
  static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:[\\\\/]"));
  // A text that starts like a Unix or Windows path is reduced to its last segment:
  // C:\Media\film.mkv gives film.mkv.
  if (text.startsWith(QLatin1Char('/')) || drive.match(text).hasMatch()) {
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return text.section(QLatin1Char('/'), -1);
  }
  return text.left(200);
}

OrderedJson AiToolExecutionCard::decode(OrderedJson value) {
  while (value.is_string()) {
    // The reference points into value, so the parsed result is held apart and moved in only after
    // the text was read. Text that does not parse ends the loop unchanged.
    const std::string& text = value.get_ref<const std::string&>();
    std::optional<OrderedJson> parsed = tryParseOrderedJson(text.data(), text.data() + text.size());
    if (!parsed) break;
    value = std::move(*parsed);
  }
  return value;
}

OrderedJson AiToolExecutionCard::redact(const OrderedJson& value) { return cardRedactValue(value); }

QString AiToolExecutionCard::redactText(const QString& text) {
  static const QRegularExpression credential(QStringLiteral("^\\s*(Bearer|Basic) "),
                                             QRegularExpression::CaseInsensitiveOption);
  // A text that begins with a credential scheme is replaced whole, with no attempt to find where
  // the credential ends.
  if (credential.match(text).hasMatch()) return kToolCardBullets;
  if (!text.contains(QStringLiteral("://"))) return text;
  static const QRegularExpression address(
      QStringLiteral("[A-Za-z][A-Za-z0-9+.\\-]*://[^\\s\"'<>]+"));
  QString out;
  qsizetype last = 0;
  QRegularExpressionMatchIterator it = address.globalMatch(text);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    // Text between two matches is copied as it stands; last marks the end of the previous match,
    // and the tail follows after the loop.
    out += text.mid(last, m.capturedStart() - last);
    out += cardMaskAddress(m.captured());
    last = m.capturedEnd();
  }
  out += text.mid(last);
  return out;
}

}  // namespace cdl::assistant
