#pragma once

#include "core/capabilities/contract_types.h"
#include "data/sources/config/source_config.h"

namespace cdl {

// The manifest of every source kind and the schema check that runs after the model's own checks.
class SourceSchemas {
 public:
  // Built afresh on every call.
  static PluginManifest forKind(SourceKind kind);
  // Throws FormatError: the model's message first, then "Please enter <label>." for an empty
  // required field.
  static void validate(const SourceConfig& config);
};

}  // namespace cdl
