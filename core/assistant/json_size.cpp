#include "core/assistant/json_size.h"

namespace cdl::assistant {

std::string compactJson(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

QString compactJsonText(const OrderedJson& value) {
  return QString::fromStdString(compactJson(value));
}

qsizetype utf16Length(std::string_view utf8) {
  qsizetype units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;  // every lead byte starts a code point
    if (c >= 0xF0) ++units;           // four-byte sequences need a surrogate pair
  }
  return units;
}

qsizetype jsonSize(const OrderedJson& value) { return utf16Length(compactJson(value)); }

}  // namespace cdl::assistant
