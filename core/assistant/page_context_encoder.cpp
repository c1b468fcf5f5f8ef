/*
 * Builds the JSON that describes a page, cutting it down to fixed budgets and hiding addresses and
 * file paths. One encoder handles title, entity and state in that order and walks each value depth
 * first. Its counts of values and characters are shared by all three, so what comes early can
 * leave nothing for what comes later.
 */
#include "core/assistant/page_context_encoder.h"

#include <QRegularExpression>
#include <cmath>

namespace cdl::assistant {

namespace {

constexpr int kEncoderDepth = 4;
constexpr int kEncoderItems = 20;
constexpr qsizetype kEncoderTextLength = 200;

class PageContextEncoder {
 public:
  OrderedJson encode(const OrderedJson& value, int depth) {
    // Tested before the value count, so a value that is too deep becomes null without using up one
    // of the 120.
    if (depth > kEncoderDepth) return nullptr;
    // Lists and maps cost one value themselves, so a list of 20 numbers costs 21.
    if (remainingValues_-- <= 0) return nullptr;
    switch (value.type()) {
      case OrderedJson::value_t::null:
      case OrderedJson::value_t::boolean:
      case OrderedJson::value_t::number_integer:
      case OrderedJson::value_t::number_unsigned:
        return value;
      case OrderedJson::value_t::number_float: {
        const double d = value.get<double>();
        // JSON has no form for NaN or infinity.
        return std::isfinite(d) ? value : OrderedJson(nullptr);
      }
      case OrderedJson::value_t::string:
        return encodeText(QString::fromStdString(value.get<std::string>())).toStdString();
      case OrderedJson::value_t::array: {
        OrderedJson out = OrderedJson::array();
        int n = 0;
        for (const auto& element : value) {
          // When the values run out the list ends early instead of being filled up with nulls.
          if (n++ >= kEncoderItems || remainingValues_ <= 0) break;
          out.push_back(encode(element, depth + 1));
        }
        return out;
      }
      case OrderedJson::value_t::object: {
        OrderedJson out = OrderedJson::object();
        int n = 0;
        for (auto it = value.begin(); it != value.end(); ++it) {
          if (n++ >= kEncoderItems) break;
          if (remainingValues_ < 1) continue;
          out[it.key()] = encode(it.value(), depth + 1);
        }
        return out;
      }
      default:
        throw std::invalid_argument("Page context must contain JSON values only");
    }
  }

 private:
  QString encodeText(QString text) {
    // Any scheme, not only the web ones: rtsp, sftp, nfs and app links name hosts too.
    static const QRegularExpression address(QStringLiteral("\\b[a-z][a-z0-9+.\\-]*://\\S+"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:[\\\\/]"));
    text.replace(address, QStringLiteral("[address hidden]"));
    const bool unc = text.startsWith(QLatin1String("\\\\"));
    if (text.startsWith(QLatin1Char('/')) || unc || drive.match(text).hasMatch()) {
      text.replace(QLatin1Char('\\'), QLatin1Char('/'));
      // "C:\Films\Heat.mkv" has become "C:/Films/Heat.mkv" and leaves "Heat.mkv"; a path that ends
      // in a slash leaves an empty text.
      text = text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
    }
    // With 50 characters left, a text of 120 is cut to 50, not to 200.
    const qsizetype keep = std::min(remainingCharacters_, kEncoderTextLength);
    if (text.size() > keep) {
      qsizetype cut = keep;
      if (cut > 0 && text.at(cut - 1).isHighSurrogate()) --cut;
      text.truncate(cut);
    }
    // Charged after hiding and cutting, so only what is sent counts, and the rest never falls
    // below zero.
    remainingCharacters_ -= text.size();
    return text;
  }

  int remainingValues_ = 120;
  qsizetype remainingCharacters_ = 4000;
};

}  // namespace

OrderedJson encodePageContext(const QString& pageType, const std::optional<QString>& title,
                              const OrderedJson& entity, const OrderedJson& state) {
  PageContextEncoder encoder;
  OrderedJson out = OrderedJson::object();
  out["schemaVersion"] = 1;
  out["pageType"] = pageType.toStdString();
  if (title) out["title"] = encoder.encode(OrderedJson(title->toStdString()), 0);
  OrderedJson encodedEntity = encoder.encode(entity, 0);
  // A null, a list or a spent value budget gives no map here; an empty one keeps the shape the
  // same.
  out["entity"] = encodedEntity.is_object() ? encodedEntity : OrderedJson::object();
  OrderedJson encodedState = encoder.encode(state, 0);
  out["state"] = encodedState.is_object() ? encodedState : OrderedJson::object();
  return out;
}

}  // namespace cdl::assistant
