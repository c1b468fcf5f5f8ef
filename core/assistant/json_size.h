#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "core/util/json.h"

namespace cdl::assistant {

// Compact JSON text (no white space, non-ASCII written as it is, broken UTF-8 replaced): the one
// form that request and result sizes are counted in.
std::string compactJson(const OrderedJson& value);
QString compactJsonText(const OrderedJson& value);
// UTF-16 code units of UTF-8 text, without converting it.
qsizetype utf16Length(std::string_view utf8);
// UTF-16 code units of the compact JSON text of the value.
qsizetype jsonSize(const OrderedJson& value);

}  // namespace cdl::assistant
