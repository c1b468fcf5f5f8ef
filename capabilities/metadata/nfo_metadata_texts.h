#pragma once

#include <QString>

namespace cdl {

// User texts of the NFO provider.
enum class NfoText {
  needsAttachment,
  tooLarge,
  declarations,
  tooManyNodes,
  nestedTooDeeply,
  unsupportedItemType,
  fieldTooLong,
  unparsable,
};

// The text in the process's current text language.
QString nfoText(NfoText id);

}  // namespace cdl
