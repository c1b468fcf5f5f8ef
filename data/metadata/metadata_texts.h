#pragma once

#include <QString>

namespace cdl {

// User texts of the metadata store, in the process's current text language.
enum class MetadataStoreText {
  revisionConflict,
  workConflict,
  invalidField,
  posterNotOfWork,
  hierarchyConflict,
  settingsUnavailable,
  noMedia,
};

QString metadataStoreText(MetadataStoreText text);

}  // namespace cdl
