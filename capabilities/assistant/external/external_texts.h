#pragma once

#include <QString>

#include "core/l10n/text_language.h"

namespace cdl::assistant {

// User texts of the external services: the preset's name and the setup's messages.
enum class ExternalText {
  WebSearch,
  RootAddress,  // followed by the example address
  HttpsRequired,
  TokenMissing,
  TimedOut,
  Unreachable,
  TlsFailed,
  TooLarge,
  Rejected,          // followed by the server's message
  ServiceErrorOpen,  // then the code, then ServiceErrorClose
  ServiceErrorClose,
  InvalidToken,
  NoEndpoint,
};

QString externalText(ExternalText id, TextLanguage language = currentTextLanguage());

}  // namespace cdl::assistant
