#include "ui/adaptive/page_context.h"

#include <QRegularExpression>

#include "ui/theme/app_theme.h"

namespace cdl {

namespace {

struct Budget {
  int values = 120;
  int chars = 4000;
};

std::string hideAddresses(const std::string& text) {
  static const QRegularExpression address(QStringLiteral("\\b(?:https?|rtsp|smb|ftp|sftp)://\\S+"),
                                          QRegularExpression::CaseInsensitiveOption);
  QString s = QString::fromStdString(text);
  s.replace(address, QStringLiteral("[address hidden]"));
  if (s.size() > 200) s.truncate(200);
  return s.toStdString();
}

// Encodes one value within the budget; nullopt when it does not fit.
std::optional<Json> encode(const Json& value, int depth, Budget& budget) {
  if (budget.values <= 0) return std::nullopt;
  if (value.is_object() || value.is_array()) {
    if (depth >= 4) return std::nullopt;
    --budget.values;
    Json out = value.is_object() ? Json::object() : Json::array();
    int items = 0;
    for (auto it = value.begin(); it != value.end() && items < 20; ++it, ++items) {
      if (value.is_object()) {
        const int keyCost = int(it.key().size());
        if (budget.chars < keyCost) break;
        auto encoded = encode(it.value(), depth + 1, budget);
        if (!encoded) break;
        budget.chars -= keyCost;
        out[it.key()] = std::move(*encoded);
      } else {
        auto encoded = encode(*it, depth + 1, budget);
        if (!encoded) break;
        out.push_back(std::move(*encoded));
      }
    }
    return out;
  }
  Json leaf = value.is_string() ? Json(hideAddresses(value.get<std::string>())) : value;
  const int cost = leaf.is_string() ? int(leaf.get<std::string>().size()) : int(leaf.dump().size());
  if (cost > budget.chars) return std::nullopt;
  budget.chars -= cost;
  --budget.values;
  return leaf;
}

Json encodeMap(const Json& map, Budget& budget) {
  if (!map.is_object()) return Json::object();
  auto encoded = encode(map, 0, budget);
  return encoded && encoded->is_object() ? *encoded : Json::object();
}

}  // namespace

Json PageContextData::toJson() const {
  Budget budget;
  Json out = Json::object();
  out["schemaVersion"] = 1;
  out["pageType"] = pageType.toStdString();
  if (title) out["title"] = hideAddresses(title->toStdString());
  out["entity"] = encodeMap(entity, budget);
  out["state"] = encodeMap(state, budget);
  return out;
}

Json PageContextSource::update(const PageContextData& data) {
  encoded_ = data.toJson();
  return encoded_;
}

PageContextScope::PageContextScope(PageContextData data, QWidget* parent)
    : QWidget(parent), source_(std::make_shared<PageContextSource>(data)) {}

void PageContextScope::setData(const PageContextData& data) { source_->update(data); }

std::shared_ptr<PageContextSource> PageContextScope::maybeOf(const QWidget* context) {
  for (const QWidget* w = context; w; w = enclosingWidget(w)) {
    if (auto* scope = qobject_cast<const PageContextScope*>(w)) return scope->source_;
  }
  return nullptr;
}

}  // namespace cdl
