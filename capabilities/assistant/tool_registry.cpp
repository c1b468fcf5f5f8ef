/*
 * Holds the tools a model may call, checks each definition when it is built and turns the model's
 * argument text into checked JSON. A RegisteredTool describes its arguments either by ToolField
 * entries or by one raw JSON schema, never by both. Its model() declares them to the model, and
 * parse() later checks a call against the same description. Raw schemas must first pass
 * JsonSchemaLite::unsupported(), so that JsonSchemaLite::valid() can skip malformed parts without
 * reporting them. ToolRegistry owns the tools in insertion order and asks each tool's availability
 * and the policy anew on every listing.
 */
#include "capabilities/assistant/tool_registry.h"

#include <QRegularExpression>
#include <QSet>
#include <cmath>
#include <set>

#include "core/util/json.h"
#include "packages/cinderlux_recognition/ecma_regex.h"

namespace cdl::assistant {

namespace {

// Goes by how the number is stored, not by its value: 3 is an integer here, 3.0 is a float and is
// not.
bool isIntegerValue(const OrderedJson& v) {
  return v.is_number_integer() || v.is_number_unsigned();
}
double numberOf(const OrderedJson& v) { return v.get<double>(); }
bool isFiniteNumber(const OrderedJson& v) {
  return isIntegerValue(v) || (v.is_number_float() && std::isfinite(v.get<double>()));
}

// Counts UTF-16 code units, not characters or bytes: "é" counts as 1, an emoji outside the basic
// plane as 2.
qsizetype utf16Size(const OrderedJson& text) {
  return QString::fromStdString(text.get<std::string>()).size();
}

bool isSchemaType(const OrderedJson& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  // Schema integers go by value, so a float without a fraction passes: 3.0 is accepted, while 2.5
  // fails because trunc gives 2. The finite check comes first because infinity equals its own
  // truncation.
  if (type == "integer")
    return isIntegerValue(value) || (value.is_number_float() && std::isfinite(value.get<double>()) &&
                                     std::trunc(value.get<double>()) == value.get<double>());
  if (type == "number") return isFiniteNumber(value);
  return false;
}

// Equality for "const" and "enum". Numbers compare as doubles, so 1 equals 1.0. Two lists or two
// objects are never equal here, even with the same content, so {"const":[1]} refuses [1].
bool scalarEqual(const OrderedJson& a, const OrderedJson& b) {
  if (a.is_number() && b.is_number()) return numberOf(a) == numberOf(b);
  if (a.is_string() && b.is_string()) return a == b;
  if (a.is_boolean() && b.is_boolean()) return a == b;
  if (a.is_null() && b.is_null()) return true;
  return false;
}

// A pattern as the external schemas mean it; an invalid one never matches. A runaway match ends
// at PCRE2's match limit as no match.
bool patternFinds(const std::string& pattern, const OrderedJson& value) {
  const QRegularExpression regex = ecmaRegex(QString::fromStdString(pattern));
  if (!regex.isValid()) return false;
  // The search is unanchored, so "b+" finds a match in "abbc". The value must already be known to
  // be a string, since get throws on other kinds.
  return regex.match(QString::fromStdString(value.get<std::string>())).hasMatch();
}

// One letter plus at most 63 further characters gives names of 1 to 64 characters. The static
// compiles the pattern once, on first use.
const QRegularExpression& toolNamePattern() {
  static const QRegularExpression pattern = ecmaRegex(u"^[a-z][a-z0-9_]{0,63}$");
  return pattern;
}

}  // namespace

QString toolDecisionName(ToolDecision decision) {
  switch (decision) {
    case ToolDecision::allowed:
      return QStringLiteral("allowed");
    case ToolDecision::capabilityUnavailable:
      return QStringLiteral("capabilityUnavailable");
    case ToolDecision::policyChanged:
      return QStringLiteral("policyChanged");
  }
  // Reached only for a value outside the enum. Keeping it out of a default case lets the compiler
  // warn when a new decision has no name.
  return {};
}

// Applies the keywords one after another and stops at the first failure. A keyword limits only the
// kind of value it concerns, so {"minLength":2} accepts the number 5. Items and members are
// checked by recursion into their own schemas.
bool JsonSchemaLite::valid(const OrderedJson& schema, const OrderedJson& value) {
  // Such a schema sets no limits here; unsupported() refuses it before a tool can be registered
  // with it.
  if (!schema.is_object()) return true;
  if (auto type = schema.find("type"); type != schema.end()) {
    bool matched = false;
    if (type->is_string()) matched = isSchemaType(value, type->get<std::string>());
    // One fitting entry is enough: ["string","null"] accepts null. An empty list matches nothing.
    if (type->is_array())
      for (const auto& t : *type)
        if (t.is_string() && isSchemaType(value, t.get<std::string>())) matched = true;
    if (!matched) return false;
  }
  if (auto c = schema.find("const"); c != schema.end() && !scalarEqual(value, *c)) return false;
  // An empty list refuses every value. Members compare through scalarEqual, so ["a",2] accepts
  // 2.0.
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    bool found = false;
    for (const auto& member : *e) found = found || scalarEqual(value, member);
    if (!found) return false;
  }
  if (value.is_number()) {
    const double v = numberOf(value);
    // A bound that is not a number counts as absent: {"exclusiveMinimum":"x"} accepts -5.
    auto bound = [&](const char* key) -> std::optional<double> {
      auto it = schema.find(key);
      if (it == schema.end() || !it->is_number()) return std::nullopt;
      return numberOf(*it);
    };
    if (auto b = bound("minimum"); b && v < *b) return false;
    if (auto b = bound("maximum"); b && v > *b) return false;
    if (auto b = bound("exclusiveMinimum"); b && v <= *b) return false;
    if (auto b = bound("exclusiveMaximum"); b && v >= *b) return false;
  }
  // Length and count limits apply only when stored as integers; anything else counts as absent.
  auto integerKey = [&](const char* key) -> std::optional<qint64> {
    auto it = schema.find(key);
    if (it == schema.end() || !isIntegerValue(*it)) return std::nullopt;
    return it->get<qint64>();
  };
  if (value.is_string()) {
    const qsizetype length = utf16Size(value);
    if (auto m = integerKey("minLength"); m && length < *m) return false;
    if (auto m = integerKey("maxLength"); m && length > *m) return false;
    if (auto p = schema.find("pattern");
        p != schema.end() && p->is_string() && !patternFinds(p->get<std::string>(), value))
      return false;
  }
  if (value.is_array()) {
    const auto size = qint64(value.size());
    if (auto m = integerKey("minItems"); m && size < *m) return false;
    if (auto m = integerKey("maxItems"); m && size > *m) return false;
    // Only the single-schema form is applied to the elements. A list under "items" is passed over
    // here and refused by unsupported().
    if (auto items = schema.find("items"); items != schema.end() && items->is_object())
      for (const auto& element : value)
        if (!valid(*items, element)) return false;
  }
  if (value.is_object()) {
    if (auto required = schema.find("required"); required != schema.end() && required->is_array())
      for (const auto& name : *required)
        if (name.is_string() && !value.contains(name.get<std::string>())) return false;
    const auto properties = schema.find("properties");
    const auto additional = schema.find("additionalProperties");
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A member listed under "properties" with an object schema is judged by that schema alone.
      if (properties != schema.end() && properties->is_object() && properties->contains(it.key())) {
        const OrderedJson& property = (*properties)[it.key()];
        if (property.is_object()) {
          if (!valid(property, it.value())) return false;
          // Without this, "additionalProperties": false would refuse the listed members too.
          continue;
        }
      }
      // Members that no property lists are welcome unless "additionalProperties" says otherwise:
      // false refuses them, and a schema there has to accept their values.
      if (additional == schema.end()) continue;
      if (additional->is_boolean() && !additional->get<bool>()) return false;
      if (additional->is_object() && !valid(*additional, it.value())) return false;
    }
  }
  return true;
}

// Returns the first problem found, looking at depth, shape and keywords before the keyword values
// and nested schemas. A nested schema's reason is passed up unchanged, without the path that led
// to it.
std::optional<QString> JsonSchemaLite::unsupported(const OrderedJson& schema, int depth) {
  // Annotations that have no effect on whether a value is valid.
  static const QSet<QString> ignored = {"title",    "description", "default",  "examples",
                                        "$schema",  "$comment",    "deprecated", "readOnly",
                                        "writeOnly"};
  // Keywords that may appear. "format" is let through but valid() does not check it, so
  // {"format":"email"} accepts "no". A keyword added here needs its check in valid() as well.
  static const QSet<QString> accepted = {
      "type",      "properties", "required",         "additionalProperties", "enum",
      "const",     "minimum",    "maximum",          "exclusiveMinimum",     "exclusiveMaximum",
      "minLength", "maxLength",  "pattern",          "format",               "items",
      "minItems",  "maxItems"};
  static const QSet<QString> types = {"object",  "string", "integer", "number",
                                      "boolean", "array",  "null"};
  // The top schema has depth 0, so eight levels below it pass and the ninth is refused. This
  // bounds the recursion here and, for schemas that were accepted, the one in valid().
  if (depth > 8) return QStringLiteral("schema too deep");
  if (!schema.is_object()) return QStringLiteral("schema is not an object");
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const QString key = QString::fromStdString(it.key());
    if (ignored.contains(key) || accepted.contains(key)) continue;
    return QStringLiteral("unsupported keyword: ") + key;
  }
  if (auto type = schema.find("type"); type != schema.end()) {
    // A type that is not a string is dumped as JSON, so the reason can still show it, as in
    // "unsupported type: []".
    const QString text = type->is_string() ? QString::fromStdString(type->get<std::string>())
                                           : QString::fromStdString(type->dump());
    if (type->is_array()) {
      if (type->empty()) return QStringLiteral("unsupported type: ") + text;
      for (const auto& t : *type)
        if (!t.is_string() || !types.contains(QString::fromStdString(t.get<std::string>())))
          return QStringLiteral("unsupported type: ") + text;
    } else if (!type->is_string() || !types.contains(text)) {
      return QStringLiteral("unsupported type: ") + text;
    }
  }
  if (auto pattern = schema.find("pattern"); pattern != schema.end()) {
    // Compiles the pattern through the same ecmaRegex as patternFinds, so a schema that passes
    // here has patterns that compile when values are matched.
    if (!pattern->is_string() || !ecmaRegex(QString::fromStdString(pattern->get<std::string>())).isValid())
      return QStringLiteral("invalid pattern");
  }
  if (auto properties = schema.find("properties"); properties != schema.end()) {
    if (!properties->is_object()) return QStringLiteral("invalid properties");
    // Walks the values only. The names are free, so a property may be called "oneOf" without being
    // taken for a keyword.
    for (const auto& property : *properties)
      if (auto reason = unsupported(property, depth + 1)) return reason;
  }
  // A boolean is complete in itself and valid() reads it directly; anything else must be a schema
  // within the subset.
  if (auto additional = schema.find("additionalProperties");
      additional != schema.end() && !additional->is_boolean()) {
    if (auto reason = unsupported(*additional, depth + 1)) return reason;
  }
  if (auto items = schema.find("items"); items != schema.end()) {
    if (auto reason = unsupported(*items, depth + 1)) return reason;
  }
  if (auto required = schema.find("required"); required != schema.end()) {
    if (!required->is_array()) return QStringLiteral("invalid required");
    for (const auto& name : *required)
      if (!name.is_string()) return QStringLiteral("invalid required");
  }
  return std::nullopt;
}

ToolField ToolField::string(bool required, int minLength, int maxLength,
                            std::optional<QStringList> enumValues) {
  ToolField f;
  f.type = QStringLiteral("string");
  f.required = required;
  f.minLength = minLength;
  f.maxLength = maxLength;
  f.enumValues = std::move(enumValues);
  return f;
}

// Bounds are JSON values rather than doubles so that null can mean unset and schema() can write 1
// back as 1, not 1.0.
ToolField ToolField::integer(bool required, OrderedJson minimum, OrderedJson maximum) {
  ToolField f;
  f.type = QStringLiteral("integer");
  f.required = required;
  f.minimum = std::move(minimum);
  f.maximum = std::move(maximum);
  return f;
}

ToolField ToolField::number(bool required, OrderedJson minimum, OrderedJson maximum) {
  // Borrows the setup of required and the bounds, then replaces the type.
  ToolField f = integer(required, std::move(minimum), std::move(maximum));
  f.type = QStringLiteral("number");
  return f;
}

ToolField ToolField::boolean(bool required) {
  ToolField f;
  f.type = QStringLiteral("boolean");
  f.required = required;
  return f;
}

bool ToolField::valid(const OrderedJson& value) const {
  // Both bounds are inclusive, and a null bound is skipped.
  auto inBounds = [&](double v) {
    if (minimum.is_number() && v < minimum.get<double>()) return false;
    if (maximum.is_number() && v > maximum.get<double>()) return false;
    return true;
  };
  if (type == QLatin1String("string")) {
    if (!value.is_string()) return false;
    const QString text = QString::fromStdString(value.get<std::string>());
    // Lengths are UTF-16 units, as in JsonSchemaLite. With the default minimum of 1, an empty
    // string fails.
    if (text.size() < minLength || text.size() > maxLength) return false;
    return !enumValues || enumValues->contains(text);
  }
  if (type == QLatin1String("boolean")) return value.is_boolean();
  // Stricter than the schema check: 3.0 fails here because it is stored as a float.
  if (type == QLatin1String("integer")) return isIntegerValue(value) && inBounds(numberOf(value));
  if (type == QLatin1String("number")) return isFiniteNumber(value) && inBounds(numberOf(value));
  return false;
}

// Writes out the same limits that valid() enforces, so a change to one needs the same change in
// the other. Unset bounds and an absent value list are left out.
OrderedJson ToolField::schema() const {
  OrderedJson out = OrderedJson::object();
  out["type"] = type.toStdString();
  if (type == QLatin1String("string")) {
    out["minLength"] = minLength;
    out["maxLength"] = maxLength;
  }
  if (!minimum.is_null()) out["minimum"] = minimum;
  if (!maximum.is_null()) out["maximum"] = maximum;
  if (enumValues) {
    OrderedJson values = OrderedJson::array();
    for (const auto& v : *enumValues) values.push_back(v.toStdString());
    out["enum"] = values;
  }
  return out;
}

RegisteredTool::RegisteredTool(QString name, QString description,
                               std::vector<std::pair<QString, ToolField>> fields,
                               ToolHandler handler, ToolOptions options)
    : name_(std::move(name)),
      description_(std::move(description)),
      fields_(std::move(fields)),
      handler_(std::move(handler)),
      options_(std::move(options)) {
  // Reads the members, because the parameters have already been moved from.
  bool ok = toolNamePattern().match(name_).hasMatch();
  for (const auto& [field, spec] : fields_)
    ok = ok && (spec.type == QLatin1String("string") || spec.type == QLatin1String("integer") ||
                spec.type == QLatin1String("number") || spec.type == QLatin1String("boolean"));
  if (options_.schema) {
    const OrderedJson& schema = *options_.schema;
    // The object check has to precede value(), which throws on other kinds. The type must be the
    // plain string "object"; a list such as ["object"] is refused.
    ok = ok && fields_.empty() && schema.is_object() && schema.value("type", OrderedJson()) == "object" &&
         !JsonSchemaLite::unsupported(schema);
  }
  if (!ok) throw std::invalid_argument("Unsupported tool definition");
}

// A raw schema is passed on as it stands. For fields, the declaration is built to match parse():
// required names are listed and other names are ruled out.
ModelTool RegisteredTool::model() const {
  if (options_.schema) return {name_, description_, *options_.schema};
  OrderedJson properties = OrderedJson::object();
  OrderedJson required = OrderedJson::array();
  for (const auto& [field, spec] : fields_) {
    properties[field.toStdString()] = spec.schema();
    if (spec.required) required.push_back(field.toStdString());
  }
  OrderedJson parameters = OrderedJson::object();
  parameters["type"] = "object";
  parameters["properties"] = properties;
  parameters["required"] = required;
  parameters["additionalProperties"] = false;
  return {name_, description_, parameters};
}

// Checks size, syntax and shape first, each failing with a code alone. Only then are the arguments
// compared with the fields or the schema, where a failure also carries a map of problems from
// which the model can correct its call.
OrderedJson RegisteredTool::parse(const QString& arguments) const {
  // Counted in UTF-16 units and checked before decoding, so oversized text costs no parse. Exactly
  // 16384 still passes.
  if (arguments.size() > 16384) throw ToolFailure(QStringLiteral("invalidArguments"));
  const QByteArray utf8 = arguments.toUtf8();
  auto decoded = tryParseOrderedJson(utf8.constData(), utf8.constData() + utf8.size());
  if (!decoded) throw ToolFailure(QStringLiteral("invalidJson"));
  if (!decoded->is_object()) throw ToolFailure(QStringLiteral("invalidArguments"));
  const OrderedJson& object = *decoded;
  OrderedJson missing = OrderedJson::array(), unknown = OrderedJson::array(),
              invalid = OrderedJson::array(), expected = OrderedJson::object();
  if (!options_.schema) {
    std::set<std::string> names;
    for (const auto& [field, spec] : fields_) {
      const std::string key = field.toStdString();
      names.insert(key);
      if (spec.required && !object.contains(key)) missing.push_back(key);
    }
    for (auto it = object.begin(); it != object.end(); ++it)
      if (!names.count(it.key())) unknown.push_back(it.key());
    // A key holding null counts as present, so {"query":null} is reported as invalid and not as
    // missing.
    for (const auto& [field, spec] : fields_) {
      const std::string key = field.toStdString();
      if (object.contains(key) && !spec.valid(object[key])) invalid.push_back(key);
    }
    // The arguments go back exactly as sent; no defaults are filled in.
    if (missing.empty() && unknown.empty() && invalid.empty()) return object;
    auto fieldSchema = [&](const std::string& key) -> OrderedJson {
      for (const auto& [field, spec] : fields_)
        if (field.toStdString() == key) return spec.schema();
      return nullptr;
    };
    // Gives the wanted schema for missing and invalid keys. With "query" required and "limit" from
    // 1 to 20, {"limit":50,"extra":true} yields entries for "query" and "limit"; "extra" has none
    // to show.
    for (const auto& n : missing) expected[n.get<std::string>()] = fieldSchema(n.get<std::string>());
    for (const auto& n : invalid) expected[n.get<std::string>()] = fieldSchema(n.get<std::string>());
  } else {
    const OrderedJson& schema = *options_.schema;
    // This alone decides. What follows only explains a refusal and names top-level keys, so a
    // value of the wrong type can leave every list empty and still be refused.
    if (JsonSchemaLite::valid(schema, object)) return object;
    if (auto required = schema.find("required"); required != schema.end() && required->is_array())
      for (const auto& n : *required)
        if (n.is_string() && !object.contains(n.get<std::string>())) missing.push_back(n);
    const OrderedJson properties = schema.value("properties", OrderedJson::object());
    if (auto additional = schema.find("additionalProperties");
        additional != schema.end() && additional->is_boolean() && !additional->get<bool>())
      for (auto it = object.begin(); it != object.end(); ++it)
        if (!properties.is_object() || !properties.contains(it.key())) unknown.push_back(it.key());
    for (const auto& n : missing) {
      const std::string key = n.get<std::string>();
      // A name may be required without being described under "properties"; its entry is then null.
      expected[key] = properties.is_object() && properties.contains(key) ? properties[key]
                                                                          : OrderedJson(nullptr);
    }
  }
  OrderedJson problems = OrderedJson::object();
  if (!missing.empty()) problems["missing"] = missing;
  if (!unknown.empty()) problems["unknown"] = unknown;
  if (!invalid.empty()) problems["invalid"] = invalid;
  if (!missing.empty() || !invalid.empty()) problems["expected"] = expected;
  throw ToolFailure(QStringLiteral("invalidArguments"), problems);
}

// The duplicate check comes first, so a taken name is reported as such even when the registry is
// full. Each tool has its own allocation, so pointers from find() survive the vector growing.
void ToolRegistry::add(RegisteredTool tool) {
  if (find(tool.name())) throw std::invalid_argument("Duplicate tool");
  if (size() >= kMaxTools) throw std::logic_error("Tool limit exceeded");
  tools_.push_back(std::make_unique<RegisteredTool>(std::move(tool)));
}

bool ToolRegistry::remove(const QString& name) {
  for (auto it = tools_.begin(); it != tools_.end(); ++it) {
    if ((*it)->name() == name) {
      // Destroys the tool, so pointers from find() to it end here. The rest keep their order, and
      // returning at once avoids using the invalidated iterator.
      tools_.erase(it);
      return true;
    }
  }
  return false;
}

// Looks at names only: a tool that is unavailable or barred by the policy is still found.
const RegisteredTool* ToolRegistry::find(const QString& name) const {
  for (const auto& tool : tools_)
    if (tool->name() == name) return tool.get();
  return nullptr;
}

ToolDecision ToolRegistry::decide(const QString& name) const {
  // Without a policy every name is allowed, including names that no tool has.
  return policy_ ? policy_->decide(name) : ToolDecision::allowed;
}

// The policy is asked only about tools that report themselves available. Declarations are built
// afresh on each call, so the list reflects the moment it was asked for.
QList<ModelTool> ToolRegistry::available() const {
  QList<ModelTool> out;
  for (const auto& tool : tools_)
    if (tool->isAvailable() && decide(tool->name()) == ToolDecision::allowed)
      out.push_back(tool->model());
  return out;
}

}  // namespace cdl::assistant
