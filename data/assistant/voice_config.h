#pragma once

#include <QCoroTask>
#include <QString>

#include "core/util/json.h"

namespace cdl {
namespace sql {
class Database;
}
namespace platform {
class SecureStorage;
}
}  // namespace cdl

namespace cdl::assistant {

// Where dictations are transcribed: the platform's service, or an OpenAI-compatible one of the
// user's own (endpoint, model and a key in the secure store).
struct VoiceConfig {
  bool usePlatform = true;
  QString endpoint = defaultEndpoint();
  QString model = QStringLiteral("whisper-1");

  static QString defaultEndpoint() { return QStringLiteral("https://api.openai.com/v1"); }
  static QString platformModel() { return QStringLiteral("whisper-1"); }
  // The active platform origin + "/v1".
  static QString platformEndpoint();
  // The build's platform key, shared with the chat model's platform mode.
  static QString platformKey();
  // Trimmed, trailing slashes cut, then one "/audio/transcriptions".
  static QString normalizeEndpoint(const QString& text);

  QString effectiveEndpoint() const { return usePlatform ? platformEndpoint() : endpoint; }
  QString effectiveModel() const { return usePlatform ? platformModel() : model; }
  // Throws FormatError unless the configuration is usable (the chat model's address and model
  // rules).
  void validate() const;
  // {"usePlatform", "endpoint", "model"}: never the key.
  Json toJson() const;
  bool operator==(const VoiceConfig&) const = default;
};

// Reads and writes the voice configuration: the row "assistant"/"voice" of the configuration
// database, the key in the secure store under "assistant.voice.apiKey". Holds no state.
class VoiceSettings {
 public:
  static constexpr const char* kKeyEntry = "assistant.voice.apiKey";
  static constexpr const char* kMissingKey = "missingKey";

  VoiceSettings(sql::Database& configuration, platform::SecureStorage& secure)
      : configuration_(configuration), secure_(secure) {}

  // The stored configuration, the defaults when no object is stored. Throws FormatError when a
  // stored "endpoint" or "model" is missing or no text.
  VoiceConfig load() const;
  // The stored key, "" when none.
  QCoro::Task<QString> key();
  // Validates; stores a non-empty trimmed key, else needs a stored one unless the configuration
  // is the platform's (FormatError "missingKey"); then the row. When the row does not land, the
  // key that was there before is put back.
  QCoro::Task<void> save(VoiceConfig config, QString key);

  sql::Database& configuration() const { return configuration_; }

 private:
  sql::Database& configuration_;
  platform::SecureStorage& secure_;
};

}  // namespace cdl::assistant
