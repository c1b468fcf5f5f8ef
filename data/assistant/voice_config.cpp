/*
 * Keeps the voice settings in two places: mode, endpoint and model in a database row, the key in
 * the secure store. No transaction spans the two, so a save validates first, writes the key, then
 * the row, and undoes the key change when the row fails. The address and model rules are borrowed
 * from the chat model's configuration.
 */
#include "data/assistant/voice_config.h"

#include <QRegularExpression>

#include "core/util/format_error.h"
#include "data/assistant/assistant_config.h"
#include "data/assistant/assistant_texts.h"
#include "data/configuration/configuration_database.h"
#include "data/storage/server_environment.h"
#include "platform/secure_store/secure_storage.h"

namespace cdl::assistant {

namespace {

const QString kVoiceNamespace = QStringLiteral("assistant");
const QString kVoiceRowKey = QStringLiteral("voice");

QString voiceTextMember(const Json& document, const char* name) {
  auto it = document.find(name);
  if (it == document.end() || !it->is_string())
    throw FormatError(assistantText(AssistantText::invalidConfig));
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

QString VoiceConfig::platformEndpoint() {
  QString origin = ServerEnvironment::origin().toString();
  while (origin.endsWith(QLatin1Char('/'))) origin.chop(1);
  return origin + QStringLiteral("/v1");
}

QString VoiceConfig::platformKey() { return AssistantConfig::platformKey(); }

QString VoiceConfig::normalizeEndpoint(const QString& text) {
  static const QRegularExpression slashes(QStringLiteral("/+$"));
  static const QRegularExpression suffix(QStringLiteral("/audio/transcriptions$"));
  QString cleaned = text.trimmed();
  cleaned.remove(slashes);
  cleaned.remove(suffix);
  return cleaned;
}

void VoiceConfig::validate() const {
  AssistantConfig judged;
  // Makes the borrowed rules look at the endpoint and model set below. These are the effective
  // ones, so in platform mode a bad custom endpoint does not matter.
  judged.usePlatform = false;
  judged.endpoint = effectiveEndpoint();
  judged.model = effectiveModel();
  judged.maxTokens = 2048;
  judged.toolsSupported = false;
  judged.textVerified = false;
  judged.streamVerified = false;
  judged.validate();
}

// Writes the custom endpoint and model even in platform mode, so they are still there when the
// user switches back.
Json VoiceConfig::toJson() const {
  return Json{{"usePlatform", usePlatform},
              {"endpoint", endpoint.toStdString()},
              {"model", model.toStdString()}};
}

VoiceConfig VoiceSettings::load() const {
  const Json value =
      ConfigurationDatabase::readSetting(configuration_, kVoiceNamespace, kVoiceRowKey);
  if (!value.is_object()) return VoiceConfig{};
  VoiceConfig config;
  auto flag = value.find("usePlatform");
  // Lenient, unlike the two texts: a missing or non-boolean flag reads as false, although a new
  // VoiceConfig starts with true.
  config.usePlatform = flag != value.end() && flag->is_boolean() && flag->get<bool>();
  config.endpoint = voiceTextMember(value, "endpoint");
  config.model = voiceTextMember(value, "model");
  return config;
}

QCoro::Task<QString> VoiceSettings::key() {
  const QString entry = ServerEnvironment::secureKey(QString::fromLatin1(kKeyEntry));
  QCoro::Task<std::optional<QString>> reading = secure_.read(entry);
  const std::optional<QString> stored = co_await std::move(reading);
  QString found = stored.value_or(QString());
  co_return found;
}

QCoro::Task<void> VoiceSettings::save(VoiceConfig config, QString key) {
  config.validate();
  const VoiceConfig saving = config;
  const QString given = key.trimmed();
  const QString entry = ServerEnvironment::secureKey(QString::fromLatin1(kKeyEntry));
  std::optional<QString> previous;
  bool replaced = false;
  if (!given.isEmpty()) {
    QCoro::Task<std::optional<QString>> reading = secure_.read(entry);
    previous = co_await std::move(reading);
    // An unchanged key is not written again, and `replaced` stays false, so a failing row leaves
    // the secure store alone.
    if (previous != given) {
      QCoro::Task<void> writing = secure_.write(entry, given);
      co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
      replaced = true;
    }
  } else if (!saving.usePlatform) {
    // The parameter `key` hides the method, hence `this->`.
    QCoro::Task<QString> reading = this->key();
    const QString stored = co_await std::move(reading);
    if (stored.trimmed().isEmpty()) throw FormatError(QString::fromLatin1(kMissingKey));
  }
  // Carried out of the handler because C++ forbids co_await inside a catch block, and the restore
  // below has to await.
  std::exception_ptr failure;
  try {
    ConfigurationDatabase::writeSetting(configuration_, kVoiceNamespace, kVoiceRowKey,
                                        saving.toJson());
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The new key must not stay in force for the endpoint the row still names.
  if (replaced) {
    QCoro::Task<void> restoring =
        previous ? secure_.write(entry, *previous) : secure_.remove(entry);
    co_await std::move(restoring);  // g++ 12: see docs/ARCHITECTURE.md
  }
  std::rethrow_exception(failure);
}

}  // namespace cdl::assistant
