#pragma once

#include <QString>
#include <QVariant>
#include <nlohmann/json.hpp>
#include <optional>

namespace cdl {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a parse accepts: copying, dumping and converting a value
// recurse per level, so a deeper answer from outside must never become a value.
inline constexpr int kMaxJsonDepth = 64;

// Qt strings <-> UTF-8 JSON text. parseJson throws nlohmann::json::parse_error on bad text and on
// nesting deeper than kMaxJsonDepth; tryParseJson gives nullopt for both. Every parse of outside
// input goes through these.
Json parseJson(const QString& text);
Json parseJson(const QByteArray& utf8);
Json parseJson(const char* begin, const char* end);
std::optional<Json> tryParseJson(const QByteArray& utf8);
std::optional<Json> tryParseJson(const char* begin, const char* end);
OrderedJson parseOrderedJson(const char* begin, const char* end);
std::optional<OrderedJson> tryParseOrderedJson(const char* begin, const char* end);
QString dumpJson(const Json& value);
QString dumpJson(const OrderedJson& value);

inline std::string toStd(const QString& s) { return s.toStdString(); }
inline QString fromStd(const std::string& s) { return QString::fromStdString(s); }

// Reads a string member; nullopt when absent or of another type.
std::optional<QString> jsonString(const Json& object, const char* key);
std::optional<qint64> jsonInt(const Json& object, const char* key);
std::optional<bool> jsonBool(const Json& object, const char* key);

// QVariant <-> JSON (maps, lists, strings, integers, doubles, booleans, null).
Json variantToJson(const QVariant& value);
QVariant jsonToVariant(const Json& value);

}  // namespace cdl
