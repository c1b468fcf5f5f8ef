#pragma once

#include <QString>
#include <QVariant>
#include <nlohmann/json.hpp>
#include <optional>

namespace cdl {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Qt strings <-> UTF-8 JSON text. parseJson throws nlohmann::json::parse_error on bad text.
Json parseJson(const QString& text);
Json parseJson(const QByteArray& utf8);
std::optional<Json> tryParseJson(const QByteArray& utf8);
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
