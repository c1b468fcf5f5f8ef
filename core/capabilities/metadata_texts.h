#pragma once

#include <QString>

namespace cdl {

// User texts of the metadata contract, in one place so the language can be chosen later.
enum class MetadataText {
  InvalidQuery,
  UnsupportedQuery,
  UnsupportedMediaType,
  DuplicatePlugin,
  UnreadableRecord,
};

QString metadataText(MetadataText id, const QString& language = {});

}  // namespace cdl
