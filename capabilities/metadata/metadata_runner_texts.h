#pragma once

#include <QString>

namespace cdl {

// User texts of the metadata queue runner and runtime.
enum class MetadataRunnerText {
  backgroundFailed,
};

// The text in the process's current text language.
QString metadataRunnerText(MetadataRunnerText id);

}  // namespace cdl
