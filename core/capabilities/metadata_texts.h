#pragma once

#include <QString>

namespace cdl {

// User texts of the metadata contract.
enum class MetadataText {
  InvalidQuery,
  UnsupportedQuery,
  UnsupportedMediaType,
  DuplicatePlugin,
  UnreadableRecord,
};

// The text in the given language ("en", "zh-Hans", "zh-Hant"); empty means the current one.
QString metadataText(MetadataText id, const QString& language = {});

}  // namespace cdl
