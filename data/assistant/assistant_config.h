#pragma once

#include <QString>
#include <QUrl>

#include "core/util/json.h"

namespace cdl::assistant {

// The assistant's model choice: the platform's model or a custom OpenAI-compatible endpoint.
struct AssistantConfig {
  bool usePlatform = true;
  QString endpoint = defaultEndpoint();
  QString model = QStringLiteral("your-model");
  bool hasKey = false;
  bool cloudAllowed = true;
  bool toolsSupported = true;
  bool textVerified = false;
  bool streamVerified = false;
  int maxTokens = 2048;

  static QString defaultEndpoint() { return QStringLiteral("https://api.example.com/v1"); }
  // A stored document; keys that are missing read as false / the placeholders. Throws
  // FormatError when "endpoint" or "model" is no text or "maxTokens" no integer.
  static AssistantConfig fromJson(const Json& document);
  // The eight document keys, without the key and hasKey.
  Json toJson() const;
  // Throws FormatError with the localised message unless the configuration is usable.
  void validate() const;
  static bool isLoopback(const QUrl& url);
  QString effectiveEndpoint() const { return usePlatform ? platformEndpoint() : endpoint; }
  QString effectiveModel() const { return usePlatform ? QStringLiteral("llm") : model; }
  int effectiveMaxTokens() const { return usePlatform ? 2048 : maxTokens; }
  // Requests stream unless only the plain answer was verified.
  bool streams() const { return !(textVerified && !streamVerified); }
  // The active platform origin + "/v1/llm".
  static QString platformEndpoint();
  // The platform-mode key, a setting of the build; empty unless the build sets one.
  static QString platformKey();
};

}  // namespace cdl::assistant
