#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include "capabilities/speech/asr_backend.h"
#include "capabilities/speech/asr_backend_config.h"
#include "capabilities/speech/asr_model_store.h"
#include "data/sources/config/system_source_secure_store.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

// The speech-recognition backends the user has configured, plus the built-in platform backend:
// one JSON document per backend in the configuration setting "asr"/"backends", the default in
// "asr"/"default_backend", tokens only in the secure store. Nothing is cached: every call reads
// the settings afresh, so registries over the same database (other windows, the settings
// screens' own) see each other's writes at the next call. Each write is one immediate
// transaction that reads, changes and stores the array, so concurrent writers never lose each
// other's changes. Main-thread use (a registry over a connection of its own may live on another
// thread).
class AsrBackendRegistry {
 public:
  static constexpr const char* kNamespace = "asr";
  static constexpr const char* kBackendsKey = "backends";
  static constexpr const char* kDefaultBackendKey = "default_backend";
  static constexpr const char* kEmbeddedId = "embedded";
  static constexpr const char* kPlatformId = "platform";
  static constexpr const char* kDefaultEmbeddedModel = "whisper-base-multilingual";

  // Prepares the database and stores the on-device document first when no document has the id
  // "embedded". A plain "token" left in a document by an earlier version is moved to the secure
  // store in the background (a failure is logged and the move is tried again at the first
  // `token` of that backend). Throws what the database throws.
  AsrBackendRegistry(sql::Database& configuration, AsrModelStore* models,
                     SystemSourceSecureStore secure = SystemSourceSecureStore::instance());
  ~AsrBackendRegistry();
  AsrBackendRegistry(const AsrBackendRegistry&) = delete;
  AsrBackendRegistry& operator=(const AsrBackendRegistry&) = delete;

  // The built-in backend: id "platform", kind "platform", protocol "openai", name "Groq", the
  // platform origin + "/v1/subtitles/transcriptions", model "whisper-large-v3". Never stored.
  static AsrBackendConfig platform();
  // The secure-store key of a backend's token: "asr.backend.<id>.token".
  static QString tokenKey(const QString& id);
  // "asr-" and 10 lower-case hexadecimal digits from a secure random source, used by no stored
  // document.
  QString newId() const;

  // The platform backend, then the stored documents: "embedded" kinds first, each group by
  // "created" ascending. A document lacking a required text ("id", "kind", "name", "model_id")
  // is skipped and logged by id.
  QList<AsrBackendConfig> list() const;
  // The first listed backend with the id.
  std::optional<AsrBackendConfig> get(const QString& id) const;
  // The stored default when `get` finds it, else "platform".
  QString defaultBackendId() const;
  // A new backend object for the id: an OpenAI-compatible one for kind "platform" or protocol
  // "openai", the on-device one for kind "embedded", else the self-hosted job protocol's.
  // AsrBackendException "backend_not_configured" (not retryable) for an unknown id. The object
  // reads the token, and the on-device model id, afresh from this registry at each use (the
  // config it was made from once the registry or the backend is gone).
  std::unique_ptr<SpeechRecognitionModelCapability> backend(const QString& id) const;

  // The backend's token from the secure store; none for an unknown id, the platform backend, or
  // a backend without a stored token. A plain "token" still in the document is moved first.
  // Throws the secure store's failure.
  QCoro::Task<std::optional<QString>> token(QString id) const;
  // `token` of the config's id; none instead of any failure.
  QCoro::Task<std::optional<QString>> credential(AsrBackendConfig config) const;

  // Validates and stores one backend; gives it back as `get` reads it. The platform backend is
  // given back unchanged and never stored. An empty id gets `newId`. Throws FormatError with the
  // message "protocol", "url", "model", "language" or "backend" (the id "platform", or "embedded"
  // for another kind), writing nothing. The upload consent is kept only while URL and protocol stay
  // the same.
  AsrBackendConfig save(const AsrBackendConfig& config);
  // Stores the trimmed token in the secure store (an empty one deletes it) and records
  // `token_set` in the document. Nothing happens for an id without a document. A secure-store
  // failure propagates and the document is left as it was.
  QCoro::Task<void> setToken(QString id, QString token);
  // Stores the default backend; FormatError "backend" for an id `get` does not find.
  void selectDefault(const QString& id);
  // Removes a user-added backend's document and its secure-store token; "embedded", "platform"
  // and unknown ids are left alone. The document goes even when the secure store fails (logged).
  QCoro::Task<void> remove(QString id);
  // Stamps "upload_consent_at" of the stored document with the current time.
  void grantUploadConsent(const QString& id);

  // Moves every plain "token" member into the secure store (with SQLite's secure_delete on, so
  // the freed bytes are zeroed, and the write-ahead log emptied afterwards). The constructor
  // starts it; awaiting it again is harmless. Throws the secure store's failure.
  QCoro::Task<void> moveLegacyTokens();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace cdl
