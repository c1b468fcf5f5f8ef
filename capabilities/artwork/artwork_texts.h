#pragma once

#include <QString>

namespace cdl {

// User texts of the artwork service.
enum class ArtworkText {
  Cancelled,
  Busy,
  AddressNotAuthorized,
  EmptyOrTooLarge,
  UnsupportedContent,
  InvalidTypeOrSize,
  DecodedTooLarge,
  ImageTooLarge,
  CacheFull,
};

// The text in the current language.
QString artworkText(ArtworkText id);

}  // namespace cdl
