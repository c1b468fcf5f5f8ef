/*
 * Turns chat messages, tool calls and tool descriptions into ordered JSON and reads messages and
 * calls back, and also cuts long text. Reading is strict: messagesFromJson hands each element to
 * the message reader, which hands each call to the call reader, and one missing required field or
 * wrong type throws MessageFormatError for the whole list. Writing leaves out optional fields that
 * have no value, and reading accepts their absence.
 */
#include "core/assistant/conversation_types.h"

namespace cdl::assistant {

namespace {

QString requiredText(const OrderedJson& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_string())
    throw MessageFormatError(std::string("message field is not a text: ") + key);
  return QString::fromStdString(it->get<std::string>());
}

// Only an absent key gives nullopt. A key that is present with null or a number throws, so a JSON
// null does not count as missing.
std::optional<QString> optionalText(const OrderedJson& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end()) return std::nullopt;
  if (!it->is_string()) throw MessageFormatError(std::string("message field is not a text: ") + key);
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

QString cutWithMark(const QString& text, qsizetype limit) {
  if (text.size() <= limit) return text;
  qsizetype keep = limit;
  // If the last kept unit is a high surrogate, its partner lies beyond the cut, so the pair is
  // dropped whole. With limit 3, "ab😀" (4 units) keeps 2 and gives "ab" and the mark, which comes
  // on top of the limit.
  if (keep > 0 && text.at(keep - 1).isHighSurrogate()) --keep;
  return text.left(keep) + QString::fromUtf16(kCutMark);
}

OrderedJson ModelToolCall::toJson() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id.toStdString();
  out["name"] = name.toStdString();
  out["arguments"] = arguments.toStdString();
  return out;
}

ModelToolCall ModelToolCall::fromJson(const OrderedJson& json) {
  if (!json.is_object()) throw MessageFormatError("tool call is not an object");
  return {requiredText(json, "id"), requiredText(json, "name"), requiredText(json, "arguments")};
}

OrderedJson ModelMessage::toJson() const {
  OrderedJson out = OrderedJson::object();
  // Keys appear in the order they are assigned, and tests compare the resulting text, so moving an
  // assignment changes the output.
  if (id) out["id"] = id->toStdString();
  out["role"] = role.toStdString();
  out["text"] = text.toStdString();
  OrderedJson list = OrderedJson::array();
  for (const auto& call : calls) list.push_back(call.toJson());
  out["calls"] = std::move(list);
  if (callId) out["callId"] = callId->toStdString();
  if (!reasoning.isEmpty()) out["reasoning"] = reasoning.toStdString();
  return out;
}

ModelMessage ModelMessage::fromJson(const OrderedJson& json) {
  if (!json.is_object()) throw MessageFormatError("message is not an object");
  ModelMessage m;
  m.role = requiredText(json, "role");
  m.text = requiredText(json, "text");
  // A message without "calls" reads as one with no calls, but null is not an array and throws.
  if (auto it = json.find("calls"); it != json.end()) {
    if (!it->is_array()) throw MessageFormatError("message calls are not a list");
    for (const auto& call : *it) m.calls.push_back(ModelToolCall::fromJson(call));
  }
  m.id = optionalText(json, "id");
  m.callId = optionalText(json, "callId");
  m.reasoning = optionalText(json, "reasoning").value_or(QString());
  return m;
}

ModelMessage ModelMessage::requestCopy() const {
  // Copied field by field, so a field added to ModelMessage stays out of requests until it is
  // listed here.
  ModelMessage copy;
  copy.role = role;
  copy.text = text;
  copy.calls = calls;
  copy.callId = callId;
  return copy;
}

ModelMessage ModelMessage::system(const QString& text) {
  ModelMessage m;
  m.role = QStringLiteral("system");
  m.text = text;
  return m;
}

ModelMessage ModelMessage::assistant(const QString& text) {
  ModelMessage m;
  m.role = QStringLiteral("assistant");
  m.text = text;
  return m;
}

OrderedJson messagesToJson(const QList<ModelMessage>& messages) {
  OrderedJson list = OrderedJson::array();
  for (const auto& m : messages) list.push_back(m.toJson());
  return list;
}

QList<ModelMessage> messagesFromJson(const OrderedJson& list) {
  if (!list.is_array()) throw MessageFormatError("messages are not a list");
  QList<ModelMessage> out;
  for (const auto& m : list) out.push_back(ModelMessage::fromJson(m));
  return out;
}

OrderedJson ModelTool::toJson() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name.toStdString();
  out["description"] = description.toStdString();
  out["parameters"] = parameters;
  return out;
}

void ConversationTurn::setActivity(const std::optional<QString>& next) {
  if (next == activity) return;
  activity = next;
  // Time and activity change together: clearing the activity clears its time too.
  activitySince = next ? std::optional<QDateTime>(QDateTime::currentDateTime()) : std::nullopt;
}

}  // namespace cdl::assistant
