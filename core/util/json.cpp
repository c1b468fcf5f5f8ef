#include "core/util/json.h"

#include <QVariantList>
#include <QVariantMap>
#include <stdexcept>
#include <string>

namespace cdl {

namespace {

// The parser itself keeps its levels on a heap stack and frees a partial value without
// recursion; the callback only stops it at the first level too deep.
template <typename J>
J parseBounded(const char* begin, const char* end) {
  bool tooDeep = false;
  std::size_t at = 0;
  typename J::parser_callback_t limit = [&tooDeep](int depth, typename J::parse_event_t event,
                                                   J&) {
    if (depth >= kMaxJsonDepth && (event == J::parse_event_t::object_start ||
                                   event == J::parse_event_t::array_start)) {
      tooDeep = true;
      throw std::runtime_error("too deep");
    }
    return true;
  };
  try {
    return J::parse(begin, end, limit, true);
  } catch (const typename J::out_of_range& e) {
    // A number too large for a double is malformed text like any other.
    throw J::parse_error::create(101, at, e.what(), nullptr);
  } catch (const typename J::exception&) {
    throw;
  } catch (const std::runtime_error&) {
    if (!tooDeep) throw;
  }
  throw J::parse_error::create(
      101, at, "JSON nests deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
}

template <typename J>
std::optional<J> tryParseBounded(const char* begin, const char* end) {
  try {
    return parseBounded<J>(begin, end);
  } catch (const typename J::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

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
      for (const auto& item : value.toList()) out.push_back(variantToJson(item));
      return out;
    }
    default:
      if (value.canConvert<QString>()) return value.toString().toStdString();
      return nullptr;
  }
}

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
