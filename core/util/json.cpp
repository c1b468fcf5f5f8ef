/*
 * Parses JSON into nlohmann values with a bound on depth and a choice of what to keep, and
 * converts values to and from Qt types. The parse functions all end in parseShaped, which runs
 * nlohmann's SAX parser over a ShapedBuilder; a plain parse is the same run with a shape that
 * keeps everything. The builder holds one frame per open container and follows the JsonShape tree
 * to decide where a value goes. Malformed text, out-of-range numbers and too deep nesting all
 * surface as parse_error, which the try variants turn into nullopt.
 */
#include "core/util/json.h"

#include <QVariantList>
#include <QVariantMap>
#include <stdexcept>
#include <string>

namespace cdl {

namespace {

// Builds only what the shape keeps. Frames of skipped containers have no value; their children
// are read and dropped. (nlohmann's own callback parser looks through the whole parent after
// every object, which makes a long array of objects cost quadratic time.)
template <typename J>
class ShapedBuilder {
 public:
  // Only the address is kept, and frames point into the same tree, so the shape must outlive the
  // parse.
  explicit ShapedBuilder(const JsonShape& shape) : rootShape_(&shape) {}

  // Partial if the parse stops early; parseShaped moves it out only on success.
  J root;
  std::optional<typename J::parse_error> failure;

  bool null() { return scalar(J(nullptr)); }
  bool boolean(bool value) { return scalar(J(value)); }
  bool number_integer(typename J::number_integer_t value) { return scalar(J(value)); }
  bool number_unsigned(typename J::number_unsigned_t value) { return scalar(J(value)); }
  bool number_float(typename J::number_float_t value, const typename J::string_t&) {
    return scalar(J(value));
  }
  bool string(typename J::string_t& value) { return scalar(J(std::move(value))); }
  bool binary(typename J::binary_t&) { return scalar(J()); }
  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Decides from the open object's shape what becomes of the member whose key was just read;
  // slot() acts on it when the value arrives. Clearing next first makes skipping the default.
  bool key(typename J::string_t& name) {
    Frame& frame = frames_.back();
    frame.next = nullptr;
    if (!frame.value) return true;
    const JsonShape* shape = frame.shape;
    if (shape->kind() == JsonShape::Kind::any) {
      frame.next = shape;
    } else if (shape->kind() == JsonShape::Kind::object) {
      frame.next = shape->member(name);
    } else if (frame.kept < shape->max()) {
      // With max 1, {"x":"1","y":"2"} keeps x, read while kept is 0, and skips y, read when it is
      // 1.
      frame.next = shape->each();
    }
    if (frame.next) frame.key = std::move(name);
    return true;
  }

  // Returning false ends sax_parse; the cause waits in failure for parseShaped to throw.
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception& e) {
    if (const auto* parse = dynamic_cast<const typename J::parse_error*>(&e)) {
      failure.emplace(*parse);
    } else {
      // A number too large for a double is malformed text like any other.
      failure.emplace(J::parse_error::create(101, at, e.what(), nullptr));
    }
    return false;
  }

 private:
  // One open container. The value pointer leads into the tree under root and stays valid because a
  // parent gains no new element while its child is open.
  struct Frame {
    J* value = nullptr;            // null: skipped
    const JsonShape* shape = nullptr;  // of the container itself
    // Values stored so far; a repeated key counts again.
    std::size_t kept = 0;
    const JsonShape* next = nullptr;  // of the member whose key came last; null: skipped
    std::string key;
  };

  // Where the next value goes and its shape; null when it is skipped.
  std::pair<J*, const JsonShape*> slot(J&& value) {
    if (frames_.empty()) {
      root = std::move(value);
      return {&root, rootShape_};
    }
    Frame& frame = frames_.back();
    if (!frame.value) return {nullptr, nullptr};
    if (frame.value->is_array()) {
      const bool all = frame.shape->kind() == JsonShape::Kind::any;
      // Tested before storing, so max 2 keeps the elements met at kept 0 and 1 and skips the
      // third.
      if (!all && frame.kept >= frame.shape->max()) return {nullptr, nullptr};
      ++frame.kept;
      frame.value->push_back(std::move(value));
      return {&frame.value->back(), all ? frame.shape : frame.shape->each()};
    }
    const JsonShape* shape = frame.next;
    if (!shape) return {nullptr, nullptr};
    frame.next = nullptr;
    ++frame.kept;
    // An existing key is found again, so under an object shape naming id, {"id":1,"id":2} ends
    // with 2.
    J& member = (*frame.value)[frame.key];
    member = std::move(value);
    return {&member, shape};
  }

  // A scalar is stored as it came even where the shape names a container; only its place matters.
  bool scalar(J&& value) {
    slot(std::move(value));
    return true;
  }

  bool open(J&& empty) {
    // With 64 frames open, the 65th level is refused. Leaving failure empty is how parseShaped
    // tells this from malformed text.
    if (frames_.size() >= std::size_t(kMaxJsonDepth)) {
      return false;
    }
    const bool array = empty.is_array();
    auto [value, shape] = slot(std::move(empty));
    const JsonShape::Kind kind = shape ? shape->kind() : JsonShape::Kind::scalar;
    // A kept container of the wrong kind is already stored empty; giving its frame no value drops
    // its children. Under a scalar shape, [1,2] thus becomes [].
    const bool fits = kind == JsonShape::Kind::any ||
                      (array ? kind == JsonShape::Kind::array
                             : kind == JsonShape::Kind::object || kind == JsonShape::Kind::anyMembers);
    // Skipped containers get a frame too, so they count towards the depth and close() always pops
    // the matching one.
    frames_.push_back(Frame{fits ? value : nullptr, shape});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  const JsonShape* rootShape_;
  std::vector<Frame> frames_;
};

template <typename J>
J parseShaped(const char* begin, const char* end, const JsonShape& shape) {
  ShapedBuilder<J> builder(shape);
  if (J::sax_parse(begin, end, &builder)) return std::move(builder.root);
  if (builder.failure) throw *builder.failure;
  throw J::parse_error::create(
      101, 0, "JSON nests deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
}

// The parser keeps its levels on a heap stack and frees a partial value without recursion; the
// builder stops it at the first level too deep.
template <typename J>
J parseBounded(const char* begin, const char* end) {
  static const JsonShape all = JsonShape::any();
  return parseShaped<J>(begin, end, all);
}

template <typename J>
std::optional<J> tryParseBounded(const char* begin, const char* end) {
  // Catching parse_error covers overflowing numbers as well, because the builder recasts them;
  // other exceptions, such as bad_alloc, pass through.
  try {
    return parseBounded<J>(begin, end);
  } catch (const typename J::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

// The temporary UTF-8 bytes last until the call returns, and the parsed value owns its strings.
Json parseJson(const QString& text) { return parseJson(text.toUtf8()); }

Json parseJson(const QByteArray& utf8) {
  return parseBounded<Json>(utf8.constData(), utf8.constData() + utf8.size());
}

Json parseJson(const char* begin, const char* end) { return parseBounded<Json>(begin, end); }

std::optional<Json> tryParseJson(const QByteArray& utf8) {
  return tryParseBounded<Json>(utf8.constData(), utf8.constData() + utf8.size());
}

std::optional<Json> tryParseJson(const char* begin, const char* end) {
  return tryParseBounded<Json>(begin, end);
}

OrderedJson parseOrderedJson(const char* begin, const char* end) {
  return parseBounded<OrderedJson>(begin, end);
}

std::optional<OrderedJson> tryParseOrderedJson(const char* begin, const char* end) {
  return tryParseBounded<OrderedJson>(begin, end);
}

// max_ stays 0 and puts no limit on the members: key() tests for the object kind before it reads
// max().
JsonShape JsonShape::object(std::vector<std::pair<std::string, JsonShape>> members) {
  JsonShape shape;
  shape.kind_ = Kind::object;
  shape.members_ = std::move(members);
  return shape;
}

JsonShape JsonShape::anyMembers(std::size_t max, JsonShape each) {
  JsonShape shape;
  shape.kind_ = Kind::anyMembers;
  shape.max_ = max;
  shape.each_.push_back(std::move(each));
  return shape;
}

JsonShape JsonShape::array(std::size_t max, JsonShape each) {
  JsonShape shape;
  shape.kind_ = Kind::array;
  shape.max_ = max;
  shape.each_.push_back(std::move(each));
  return shape;
}

JsonShape JsonShape::any() {
  JsonShape shape;
  shape.kind_ = Kind::any;
  return shape;
}

JsonShape JsonShape::anyMembers(std::size_t max) { return anyMembers(max, JsonShape()); }

JsonShape JsonShape::array(std::size_t max) { return array(max, JsonShape()); }

// Linear search in which the first of equal names wins; null makes key() skip the member.
const JsonShape* JsonShape::member(const std::string& key) const {
  for (const auto& [name, shape] : members_)
    if (name == key) return &shape;
  return nullptr;
}

Json parseJson(const char* begin, const char* end, const JsonShape& shape) {
  return parseShaped<Json>(begin, end, shape);
}

// The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
// variantToJson can bring in such bytes from a QByteArray.
QString dumpJson(const Json& value) {
  return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QString dumpJson(const OrderedJson& value) {
  return QString::fromStdString(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

std::optional<QString> jsonString(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// Signed and unsigned integers both pass the check but floats do not: 3 is read, 3.0 gives
// nullopt.
std::optional<qint64> jsonInt(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<qint64>();
}

std::optional<bool> jsonBool(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Recurses once per level of maps and lists. Signed, unsigned and floating types keep their own
// JSON number kinds, so an int 3 dumps as 3 and a double as 3.0.
Json variantToJson(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return nullptr;
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
      return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
      return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
      return value.toDouble();
    case QMetaType::QString:
      return value.toString().toStdString();
    case QMetaType::QByteArray:
      // The bytes are taken as they are, with no check that they form UTF-8.
      return value.toByteArray().toStdString();
    case QMetaType::QVariantMap: {
      Json out = Json::object();
      const auto map = value.toMap();
      for (auto it = map.begin(); it != map.end(); ++it)
        out[it.key().toStdString()] = variantToJson(it.value());
      return out;
    }
    case QMetaType::QVariantHash: {
      Json out = Json::object();
      const auto map = value.toHash();
      for (auto it = map.begin(); it != map.end(); ++it)
        out[it.key().toStdString()] = variantToJson(it.value());
      return out;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      Json out = Json::array();
      // toList() also converts a QStringList, so one loop serves both types.
      for (const auto& item : value.toList()) out.push_back(variantToJson(item));
      return out;
    }
    default:
      // Other types, such as QDateTime, go in as their string form; those without one become null.
      if (value.canConvert<QString>()) return value.toString().toStdString();
      return nullptr;
  }
}

// nlohmann's parser stores non-negative integers as unsigned, so a parsed 3 becomes a quint64 and
// -3 a qint64, while a signed 3 from variantToJson comes back as qint64.
QVariant jsonToVariant(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return QVariant();
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return QVariant::fromValue<qint64>(value.get<qint64>());
    case Json::value_t::number_unsigned:
      return QVariant::fromValue<quint64>(value.get<quint64>());
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string:
      return QString::fromStdString(value.get<std::string>());
    case Json::value_t::array: {
      QVariantList out;
      for (const auto& item : value) out.push_back(jsonToVariant(item));
      return out;
    }
    case Json::value_t::object: {
      QVariantMap out;
      for (auto it = value.begin(); it != value.end(); ++it)
        out.insert(QString::fromStdString(it.key()), jsonToVariant(it.value()));
      return out;
    }
    case Json::value_t::binary:
      return QVariant();
  }
  return QVariant();
}

}  // namespace cdl
