#pragma once

#include <QString>
#include <QVariant>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// What a parse keeps of an answer from outside: named members of objects, the first elements of
// arrays, and scalars. Everything else is skipped as it is read and never built, so a large
// answer costs little beyond its own bytes. A value that is a container where the shape wants a
// scalar or a container of the other kind is kept empty, so type checks still see what came.
class JsonShape {
 public:
  // A scalar (a container is kept empty).
  JsonShape() = default;
  // An object with these members, each of its own shape.
  static JsonShape object(std::vector<std::pair<std::string, JsonShape>> members);
  // An object with at most max members of any name, each of one shape.
  static JsonShape anyMembers(std::size_t max, JsonShape each);
  static JsonShape anyMembers(std::size_t max);  // of scalars
  // An array of which at most the first max elements are kept, each of one shape.
  static JsonShape array(std::size_t max, JsonShape each);
  static JsonShape array(std::size_t max);  // of scalars

  // Everything, at any depth up to kMaxJsonDepth.
  static JsonShape any();

  enum class Kind { scalar, object, anyMembers, array, any };
  Kind kind() const { return kind_; }
  std::size_t max() const { return max_; }
  // The shape of a member or element; null when it is not kept.
  const JsonShape* member(const std::string& key) const;
  const JsonShape* each() const { return each_.empty() ? nullptr : &each_.front(); }

 private:
  Kind kind_ = Kind::scalar;
  std::size_t max_ = 0;
  std::vector<std::pair<std::string, JsonShape>> members_;
  std::vector<JsonShape> each_;  // one element, or none
};

// A parse of outside input that keeps only what shape names, with the same depth limit and the
// same errors as parseJson.
Json parseJson(const char* begin, const char* end, const JsonShape& shape);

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
