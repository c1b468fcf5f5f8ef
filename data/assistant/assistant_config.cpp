/*
 * Converts the assistant's model configuration to and from JSON and decides whether it is usable.
 * fromJson() refuses wrong types but lets odd values through; validate() judges those. It checks
 * the effective endpoint and model, so in platform mode the custom ones are not looked at, while
 * maxTokens is checked as stored in both modes.
 */
#include "data/assistant/assistant_config.h"

#include <QHostAddress>

#include "core/util/format_error.h"
#include "data/assistant/assistant_texts.h"
#include "data/storage/server_environment.h"

#ifndef CDL_ASSISTANT_PLATFORM_KEY
#define CDL_ASSISTANT_PLATFORM_KEY ""
#endif

namespace cdl::assistant {

namespace {

// A missing or non-boolean value reads as false, even for cloudAllowed and toolsSupported, whose
// struct defaults are true.
bool flagOf(const Json& document, const char* key) {
  auto it = document.find(key);
  return it != document.end() && it->is_boolean() && it->get<bool>();
}

[[noreturn]] void refuseConfig() { throw FormatError(assistantText(AssistantText::invalidConfig)); }

}  // namespace

AssistantConfig AssistantConfig::fromJson(const Json& document) {
  AssistantConfig c;
  c.usePlatform = flagOf(document, "usePlatform");
  if (auto it = document.find("endpoint"); it != document.end()) {
    if (!it->is_string()) refuseConfig();
    c.endpoint = QString::fromStdString(it->get<std::string>());
  }
  if (auto it = document.find("model"); it != document.end()) {
    if (!it->is_string()) refuseConfig();
    c.model = QString::fromStdString(it->get<std::string>());
  }
  c.hasKey = flagOf(document, "hasKey");
  // A document that still holds a plain key counts as having one, whatever its hasKey says.
  if (auto legacy = document.find("apiKey");
      legacy != document.end() && legacy->is_string() && !legacy->get<std::string>().empty())
    c.hasKey = true;
  c.cloudAllowed = flagOf(document, "cloudAllowed");
  c.toolsSupported = flagOf(document, "toolsSupported");
  c.textVerified = flagOf(document, "textVerified");
  c.streamVerified = flagOf(document, "streamVerified");
  if (auto it = document.find("maxTokens"); it != document.end()) {
    if (!it->is_number_integer()) refuseConfig();
    const auto value = it->get<qint64>();
    // Clamping keeps the narrowing to int from wrapping: 3000000000 becomes INT_MAX, which
    // validate() then refuses.
    c.maxTokens = int(std::clamp<qint64>(value, INT_MIN, INT_MAX));
  }
  return c;
}

Json AssistantConfig::toJson() const {
  return Json{{"usePlatform", usePlatform},       {"endpoint", endpoint.toStdString()},
              {"model", model.toStdString()},     {"cloudAllowed", cloudAllowed},
              {"toolsSupported", toolsSupported}, {"textVerified", textVerified},
              {"streamVerified", streamVerified}, {"maxTokens", maxTokens}};
}

bool AssistantConfig::isLoopback(const QUrl& url) {
  const QString host = url.host().toLower();
  // setAddress() parses only literal IP addresses, so the name has to be matched separately.
  if (host == QLatin1String("localhost")) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

void AssistantConfig::validate() const {
  const QUrl url(effectiveEndpoint(), QUrl::StrictMode);
  if (!url.isValid()) refuseConfig();
  const QString scheme = url.scheme().toLower();
  // Plain http is accepted for a loopback host only; other hosts need https.
  if (scheme != QLatin1String("https") && !(scheme == QLatin1String("http") && isLoopback(url)))
    refuseConfig();
  if (url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
    refuseConfig();
  const QString name = effectiveModel();
  // Trimming serves only the blank test; the length limit counts the untrimmed name.
  if (name.trimmed().isEmpty() || name.size() > 200) refuseConfig();
  // Both bounds are allowed values.
  if (maxTokens < 128 || maxTokens > 16384) refuseConfig();
}

QString AssistantConfig::platformEndpoint() {
  // Trailing slashes are cut so that the joined path has a single slash.
  QString origin = ServerEnvironment::origin().toString();
  while (origin.endsWith(QLatin1Char('/'))) origin.chop(1);
  return origin + QStringLiteral("/v1/llm");
}

QString AssistantConfig::platformKey() { return QStringLiteral(CDL_ASSISTANT_PLATFORM_KEY); }

}  // namespace cdl::assistant

#undef CDL_ASSISTANT_PLATFORM_KEY
