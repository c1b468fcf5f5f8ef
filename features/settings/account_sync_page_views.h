#pragma once

#include <QString>
#include <optional>

#include "core/util/json.h"
#include "ui/components/app_text.h"

namespace cdl {

// What the sharing page's part files share to show records.

// A text member of a frozen record, none when absent or not text.
inline std::optional<QString> spaceRecordText(const Json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

}  // namespace cdl
