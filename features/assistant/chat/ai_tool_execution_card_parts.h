/*
 * Turns a tool call's JSON into text and wraps text in named labels; the readers take a value of
 * any JSON type and answer a miss with an empty optional or false instead of throwing.
 */
#pragma once

#include <QString>
#include <QWidget>
#include <optional>

#include "core/util/json.h"
#include "l10n/ai_chat_view_texts.h"
#include "ui/components/app_text.h"

namespace cdl::assistant {

// What the tool card's files share: its texts, the values it reads and its plain lines.

inline QString cardText(const QWidget* context, AiChatViewText id) {
  return aiChatViewText(context, id);
}

inline QString cardJsonText(const OrderedJson& value, bool indented) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  // A string has already returned without its quotes. Invalid UTF-8 is replaced here, because the
  // library's default handler throws on it.
  return QString::fromStdString(
      value.dump(indented ? 2 : -1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

inline std::optional<QString> cardString(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// A member that is present but null counts as absent.
inline bool cardHas(const OrderedJson& object, const char* key) {
  return object.is_object() && object.contains(key) && !object.at(key).is_null();
}

inline AppText* cardLine(const QString& text, const QString& name,
                         AppTextRole role = AppTextRole::Small) {
  auto* line = new AppText(text, role);
  line->setObjectName(name);
  line->setWordWrap(true);
  return line;
}

}  // namespace cdl::assistant
