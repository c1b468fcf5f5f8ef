/*
 * Keeps the configured speech backends as one JSON array in the settings database and builds a
 * recogniser from an entry. Reads parse the array afresh and put the built-in platform entry in
 * front, while edits go through one shared read-modify-write transaction. Bearer tokens belong in
 * the secure store, with a "token_set" flag in the document to say so; plain "token" members found
 * in documents are moved there in the background or on first use. The coroutines hold the shared
 * state weakly and lock it again after waiting, so they end early once the registry is gone.
 */
#include "capabilities/speech/asr_backend_registry.h"

#include <QDateTime>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <utility>
#include <vector>

#include "capabilities/speech/embedded_whisper_backend.h"
#include "capabilities/speech/remote_asr_backends.h"
#include "core/async/detach.h"
#include "core/util/format_error.h"
#include "core/util/json.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/storage/secure_erase.h"
#include "data/storage/server_environment.h"

namespace cdl {

// Owned by the registry and reached through weak pointers from its coroutines and token providers.
// The database and the model store are borrowed and must outlive the registry; the secure store is
// a value, copied before a wait.
struct AsrBackendRegistry::State {
  sql::Database* db;
  AsrModelStore* models;
  SystemSourceSecureStore secure;
};

namespace {

using RegistryState = AsrBackendRegistry::State;
using WeakRegistryState = std::weak_ptr<AsrBackendRegistry::State>;

const QString kRegistryNamespace = QString::fromLatin1(AsrBackendRegistry::kNamespace);
const QString kRegistryBackendsKey = QString::fromLatin1(AsrBackendRegistry::kBackendsKey);
const QString kRegistryDefaultKey = QString::fromLatin1(AsrBackendRegistry::kDefaultBackendKey);

qint64 registryNowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// The stored documents: the objects of the "backends" array, in order; anything else reads as
// none.
std::vector<Json> readBackendDocuments(sql::Database& db) {
  Json value;
  try {
    value = ConfigurationDatabase::readSetting(db, kRegistryNamespace, kRegistryBackendsKey);
  } catch (const Json::exception& e) {
    // Callers then see an empty list, and the next edit that stores replaces the value.
    CDL_WARN("speech") << "Ignoring an undecodable speech backend list:" << e.what();
    return {};
  }
  std::vector<Json> documents;
  if (!value.is_array()) return documents;
  for (Json& element : value)
    if (element.is_object()) documents.push_back(std::move(element));
  return documents;
}

void storeBackendDocuments(sql::Database& db, const std::vector<Json>& documents) {
  Json array = Json::array();
  for (const Json& document : documents) array.push_back(document);
  ConfigurationDatabase::writeSetting(db, kRegistryNamespace, kRegistryBackendsKey, array);
}

// A document without a text id matches nothing, not even an empty id, because an empty optional
// does not equal a value.
bool backendDocumentHasId(const Json& document, const QString& id) {
  return jsonString(document, "id") == id;
}

// One write under the write lock; a caller's own transaction already holds it.
template <typename Work>
void inImmediateTransaction(sql::Database& db, Work&& work) {
  // Inside a caller's transaction the work commits or rolls back together with the caller's other
  // changes.
  if (db.inTransaction())
    work();
  else
    db.immediateTransaction(std::forward<Work>(work));
}

// Tests for the member and not its type, so a null or blank token counts too and is cleaned out by
// the move.
bool hasPlainBackendToken(const std::vector<Json>& documents) {
  return std::any_of(documents.begin(), documents.end(),
                     [](const Json& d) { return d.contains("token"); });
}

// One read-modify-write of the array in an immediate transaction, so a writer on another
// connection can neither slip in between nor be lost. `change` edits the documents and says
// whether to store them. A document may still hold a plain token, whose old bytes must not stay
// in the files: the write erases them when one is gone afterwards.
template <typename Change>
void writeBackendDocuments(sql::Database& db, Change&& change) {
  sql::writeErasingPlainValues(
      db,
      [&] {
        std::vector<Json> documents = readBackendDocuments(db);
        const bool hadToken = hasPlainBackendToken(documents);
        if (!change(documents)) return false;
        storeBackendDocuments(db, documents);
        // True only once no document holds a plain token: with two tokens and one dropped the
        // result is false, and it turns true when the second goes.
        return hadToken && !hasPlainBackendToken(documents);
      },
      "speech");
}

// The config of a document; none (logged by id, never by content) when a required text is
// missing or not a text.
std::optional<AsrBackendConfig> backendFromDocument(const Json& document) {
  const std::optional<QString> id = jsonString(document, "id");
  // Without one of these four texts the backend is not listed, though its document stays stored.
  // The id is checked first, which fixes what gets reported for a document that lacks it.
  for (const char* member : {"id", "kind", "name", "model_id"}) {
    if (jsonString(document, member)) continue;
    // Every read meets it again: said once per document and member.
    static QMutex reportedLock;
    static QSet<QString> reported;
    // For example "asr-12/name". Documents without an id share the key "?/id", so just the first
    // of them is logged in the life of the process.
    const QString report = id.value_or(QStringLiteral("?")) + QLatin1Char('/') + member;
    QMutexLocker locker(&reportedLock);
    if (!reported.contains(report)) {
      reported.insert(report);
      CDL_WARN("speech") << "Skipping a speech backend document without the text" << member << "(id"
                         << id.value_or(QStringLiteral("?")) << ")";
    }
    return std::nullopt;
  }
  // The loop above has proved the four required texts present, so the plain dereferences below are
  // valid.
  AsrBackendConfig config;
  config.id = *id;
  config.kind = *jsonString(document, "kind");
  config.protocol = jsonString(document, "protocol").value_or(QStringLiteral("cinderlux"));
  config.name = *jsonString(document, "name");
  config.url = jsonString(document, "url");
  config.modelId = *jsonString(document, "model_id");
  config.language = jsonString(document, "language").value_or(QStringLiteral("auto"));
  // A missing value or one of another type counts as false, the stricter setting, and does not
  // throw.
  const auto insecure = document.find("allow_insecure_http");
  config.allowInsecureHttp =
      insecure != document.end() && insecure->is_boolean() && insecure->get<bool>();
  const auto consent = document.find("upload_consent_at");
  // backendDocument writes null for no consent; null is no integer, so the field stays empty.
  if (consent != document.end() && consent->is_number_integer())
    config.uploadConsentAt = QDateTime::fromMSecsSinceEpoch(consent->get<int64_t>());
  return config;
}

// A document without a numeric time gives 0 and so sorts ahead of the dated ones in its group.
int64_t backendDocumentCreated(const Json& document) {
  const auto created = document.find("created");
  if (created == document.end() || !created->is_number()) return 0;
  return created->get<int64_t>();
}

bool isEmbeddedDocument(const Json& document) {
  return jsonString(document, "kind") == QLatin1String("embedded");
}

QList<AsrBackendConfig> listRegistryBackends(sql::Database& db) {
  std::vector<Json> documents = readBackendDocuments(db);
  // On-device documents come first, then the rest by creation time. The sort is stable, so equal
  // times keep their stored order.
  std::stable_sort(documents.begin(), documents.end(), [](const Json& a, const Json& b) {
    const bool embeddedA = isEmbeddedDocument(a);
    const bool embeddedB = isEmbeddedDocument(b);
    if (embeddedA != embeddedB) return embeddedA;
    return backendDocumentCreated(a) < backendDocumentCreated(b);
  });
  // The platform entry is added here on each read and is not part of the stored array, so it is
  // listed even when the array is empty or unreadable.
  QList<AsrBackendConfig> configs{AsrBackendRegistry::platform()};
  for (const Json& document : documents)
    if (auto config = backendFromDocument(document)) configs.push_back(std::move(*config));
  return configs;
}

// Searches the full listing, so it finds the platform entry but not a document that
// backendFromDocument rejects. If an id occurs twice, the first in list order wins.
std::optional<AsrBackendConfig> findRegistryBackend(sql::Database& db, const QString& id) {
  for (AsrBackendConfig& config : listRegistryBackends(db))
    if (config.id == id) return std::move(config);
  return std::nullopt;
}

// Searches the raw documents instead: a document too incomplete to be listed is found here, while
// the platform entry that listing adds is not.
std::optional<Json> findRegistryDocument(sql::Database& db, const QString& id) {
  for (Json& document : readBackendDocuments(db))
    if (backendDocumentHasId(document, id)) return std::move(document);
  return std::nullopt;
}

// Ten hexadecimal digits give 16^10, about 1.1 trillion, possible ids. Uniqueness is not checked
// here but in newRegistryIdIn.
QString randomRegistryId() {
  QString id = QStringLiteral("asr-");
  for (int i = 0; i < 10; ++i)
    id += QChar::fromLatin1("0123456789abcdef"[QRandomGenerator::system()->bounded(16)]);
  return id;
}

// Ids of documents that cannot be listed count as taken too, since a save under such an id would
// replace that document.
QString newRegistryIdIn(const std::vector<Json>& documents) {
  QSet<QString> taken;
  for (const Json& document : documents)
    if (auto id = jsonString(document, "id")) taken.insert(*id);
  for (;;) {
    QString id = randomRegistryId();
    if (!taken.contains(id)) return id;
  }
}

bool validRegistryUrl(const std::optional<QString>& text, bool allowInsecureHttp) {
  // An absent URL becomes empty text, which has no host and is refused below.
  const QUrl url(text.value_or(QString()).trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.authority().isEmpty() || url.host().isEmpty()) return false;
  // The URL is stored in the settings document as it is, so a password in it would sit there in
  // plain text, outside the secure store. A bare "?" at the end already counts as a query.
  if (!url.userInfo().isEmpty() || url.hasQuery()) return false;
  const QString scheme = url.scheme();
  // QUrl lower-cases the scheme, so "HTTPS" passes as well.
  return scheme == QLatin1String("https") || (scheme == QLatin1String("http") && allowInsecureHttp);
}

// The protocol as stored: an empty one is the default "cinderlux", as a document without one
// reads.
QString registryProtocol(const QString& protocol) {
  return protocol.isEmpty() ? QStringLiteral("cinderlux") : protocol;
}

// Throws a FormatError naming the offending field. save calls this before it opens its
// transaction, so a refused config changes nothing.
void validateRegistryBackend(const AsrBackendConfig& config) {
  const QString protocol = registryProtocol(config.protocol);
  if (protocol != QLatin1String("cinderlux") && protocol != QLatin1String("openai"))
    throw FormatError(QStringLiteral("protocol"));
  // On-device recognition speaks no wire protocol, and an "openai" protocol would route it to
  // the remote backend.
  if (config.kind == QLatin1String("embedded") && protocol == QLatin1String("openai"))
    throw FormatError(QStringLiteral("protocol"));
  // The built-in ids stay what they name: the platform backend is never stored, and the
  // on-device document is never replaced by a remote one.
  if (config.id == QLatin1String(AsrBackendRegistry::kPlatformId) ||
      (config.id == QLatin1String(AsrBackendRegistry::kEmbeddedId) &&
       config.kind != QLatin1String("embedded")))
    throw FormatError(QStringLiteral("backend"));
  // A remote backend needs a valid URL, and its model id is taken as given. An embedded one needs
  // a model that asrModelSpec knows. A kind that is neither ends in the "model" error as well.
  if (config.kind == QLatin1String("http")) {
    if (!validRegistryUrl(config.url, config.allowInsecureHttp))
      throw FormatError(QStringLiteral("url"));
  } else if (config.kind != QLatin1String("embedded") || !asrModelSpec(config.modelId)) {
    throw FormatError(QStringLiteral("model"));
  }
  // "de" and "deu" pass; "DE" and "en-US" do not.
  static const QRegularExpression languageCode(QStringLiteral("^[a-z]{2,3}$"));
  if (config.language != QLatin1String("auto") && !languageCode.match(config.language).hasMatch())
    throw FormatError(QStringLiteral("language"));
}

// Builds the document from nothing, so a stored member that is not written below is lost on save.
// The creation time and the two token members are carried over from the stored document; a new
// member that the config does not hold needs the same treatment.
Json backendDocument(const AsrBackendConfig& config, const std::optional<Json>& stored,
                     const std::optional<AsrBackendConfig>& current) {
  const QString protocol = registryProtocol(config.protocol);
  const bool remote = config.kind == QLatin1String("http");
  const std::optional<QString> url =
      remote ? std::optional<QString>(config.url.value_or(QString()).trimmed()) : std::nullopt;
  // A blank name is filled in: a remote backend takes its URL's host, an embedded one "On device".
  QString name = config.name.trimmed();
  if (name.isEmpty() && url) name = QUrl(*url).host();
  if (name.isEmpty() && !remote) name = QStringLiteral("On device");
  // Consent covers one destination: a new address or protocol asks again.
  std::optional<QDateTime> consent = config.uploadConsentAt;
  // The stored URL was trimmed when saved and the new one is trimmed above, so stray spaces do not
  // count as a change. A stored document without a protocol reads as "cinderlux", the same value
  // an empty one gets here.
  if (current && (current->url != url || current->protocol != protocol)) consent.reset();

  Json document = Json::object();
  document["id"] = toStd(config.id);
  document["kind"] = toStd(config.kind);
  document["protocol"] = toStd(protocol);
  document["name"] = toStd(name);
  document["url"] = url ? Json(toStd(*url)) : Json(nullptr);
  document["model_id"] = toStd(config.modelId);
  document["language"] = toStd(config.language);
  document["allow_insecure_http"] = config.allowInsecureHttp;
  document["upload_consent_at"] = consent ? Json(consent->toMSecsSinceEpoch()) : Json(nullptr);
  // The first save stamps the time and later saves keep it. Since save puts the edited document at
  // the end of the array, this value is what holds its place in the list.
  document["created"] = stored && stored->contains("created") && stored->at("created").is_number()
                            ? stored->at("created")
                            : Json(registryNowMs());
  if (stored) {
    // Without the flag readAsrToken would not ask the secure store, and an edit of the name alone
    // would cost the backend its token.
    if (stored->contains("token_set")) document["token_set"] = stored->at("token_set");
    // A plain token not moved yet stays until the move has it in the secure store.
    if (stored->contains("token")) document["token"] = stored->at("token");
  }
  return document;
}

QCoro::Task<std::optional<QString>> noRegistryToken() { co_return std::nullopt; }

// Moves plain "token" members (of one id, or of all) into the secure store, then drops them from
// the documents that still hold the same text.
QCoro::Task<void> moveAsrTokens(WeakRegistryState weak, std::optional<QString> onlyId) {
  // Works in three steps: copy the documents and the store handle, write the tokens to the secure
  // store, then edit the documents in one transaction. The store comes first, so if a write
  // throws, the plain tokens are still in the documents and the next move starts over; writing a
  // token twice under the same key does no harm.
  std::vector<Json> documents;
  std::optional<SystemSourceSecureStore> secure;
  {
    // The strong pointer ends with this block, so a slow secure store does not keep the state of a
    // destroyed registry alive.
    std::shared_ptr<RegistryState> state = weak.lock();
    if (!state) co_return;
    documents = readBackendDocuments(*state->db);
    secure = state->secure;
  }
  std::vector<std::pair<QString, QString>> moved;
  for (const Json& document : documents) {
    const std::optional<QString> id = jsonString(document, "id");
    if (!id || !document.contains("token") || (onlyId && *onlyId != *id)) continue;
    // A token that is blank or not a text becomes empty. It is not written to the store but is
    // still recorded in `moved`, so that its member is dropped below without setting the flag.
    const QString token = jsonString(document, "token").value_or(QString()).trimmed();
    if (!token.isEmpty()) {
      QCoro::Task<void> writing = secure->write(AsrBackendRegistry::tokenKey(*id), token);
      co_await std::move(writing);
    }
    moved.emplace_back(*id, token);
  }
  if (moved.empty()) co_return;
  // If the registry has gone meanwhile, the tokens are in the store but the plain members stay
  // until a later move.
  std::shared_ptr<RegistryState> state = weak.lock();
  if (!state) co_return;
  writeBackendDocuments(*state->db, [&moved](std::vector<Json>& current) {
    bool changed = false;
    for (Json& document : current) {
      const std::optional<QString> id = jsonString(document, "id");
      if (!id || !document.contains("token")) continue;
      // Trimmed as on the first read, or a token with spaces around it would not match its
      // recorded pair. With "k1" recorded and "k2" here now, the pairs differ and "k2" stays.
      const QString token = jsonString(document, "token").value_or(QString()).trimmed();
      // A token that changed since it was read waits for the next move.
      if (std::find(moved.begin(), moved.end(), std::make_pair(*id, token)) == moved.end())
        continue;
      document.erase("token");
      // This flag is what sends readAsrToken to the secure store from now on.
      if (!token.isEmpty()) document["token_set"] = true;
      changed = true;
    }
    return changed;
  });
}

QCoro::Task<std::optional<QString>> readAsrToken(WeakRegistryState weak, QString id) {
  std::optional<Json> document;
  std::optional<SystemSourceSecureStore> secure;
  {
    std::shared_ptr<RegistryState> state = weak.lock();
    if (!state) co_return std::nullopt;
    document = findRegistryDocument(*state->db, id);
    secure = state->secure;
  }
  if (!document) co_return std::nullopt;
  // The secure store is asked only when the flag is set. If it then has no token, the plain member
  // is tried next, and without one the answer is none.
  if (jsonBool(*document, "token_set") == true) {
    QCoro::Task<std::optional<QString>> reading = secure->read(AsrBackendRegistry::tokenKey(id));
    std::optional<QString> stored = co_await std::move(reading);
    if (stored && !stored->isEmpty()) co_return stored;
  }
  const std::optional<QString> plain = jsonString(*document, "token");
  if (!plain || plain->trimmed().isEmpty()) co_return std::nullopt;
  // Copied out before the move drops the member. It is the same trimmed text that the move writes
  // to the store, so this read and later ones agree.
  std::optional<QString> legacy = plain->trimmed();
  QCoro::Task<void> moving = moveAsrTokens(weak, id);
  co_await std::move(moving);
  co_return legacy;
}

// The token providers use this form: a failure to read becomes a logged warning and no token. The
// id is copied into the call because the warning still needs it.
QCoro::Task<std::optional<QString>> readAsrCredential(WeakRegistryState weak, QString id) {
  QCoro::Task<std::optional<QString>> reading = readAsrToken(std::move(weak), id);
  std::optional<QString> token;
  try {
    token = co_await std::move(reading);
  } catch (const std::exception& e) {
    CDL_WARN("speech") << "No credential for speech backend" << id << ":" << e.what();
  }
  co_return token;
}

QCoro::Task<void> storeAsrToken(WeakRegistryState weak, QString id, QString token) {
  std::optional<SystemSourceSecureStore> secure;
  {
    std::shared_ptr<RegistryState> state = weak.lock();
    // An id without a stored document ends here with nothing written, which includes the platform
    // entry.
    if (!state || !findRegistryDocument(*state->db, id)) co_return;
    secure = state->secure;
  }
  const QString key = AsrBackendRegistry::tokenKey(id);
  // The store changes before the document. If the write throws, the flag is not set for a token
  // that was not stored; if the removal throws, the flag still points to the token that remains.
  if (!token.isEmpty()) {
    QCoro::Task<void> writing = secure->write(key, token);
    co_await std::move(writing);
  } else {
    QCoro::Task<void> removing = secure->remove(key);
    co_await std::move(removing);
  }
  std::shared_ptr<RegistryState> state = weak.lock();
  if (!state) co_return;
  bool present = false;
  const QString backendId = id;
  const bool clearing = token.isEmpty();
  // Looks the id up again, because the backend may have been removed during the wait. `present`
  // carries the answer out of the transaction.
  writeBackendDocuments(*state->db, [&present, &backendId, clearing](std::vector<Json>& documents) {
    for (Json& document : documents) {
      if (!backendDocumentHasId(document, backendId)) continue;
      present = true;
      if (clearing)
        document.erase("token_set");
      else
        document["token_set"] = true;
      // Dropped when clearing as well; otherwise readAsrToken would fall back to the plain token
      // and the cleared backend would still have one.
      document.erase("token");
    }
    return present;
  });
  state.reset();
  if (present || token.isEmpty()) co_return;
  // Removed meanwhile: the token must not outlive its backend.
  QCoro::Task<void> removing = secure->remove(key);
  // No document refers to this token any more, so a failed removal is logged and the call still
  // ends normally.
  try {
    co_await std::move(removing);
  } catch (const std::exception& e) {
    CDL_WARN("speech") << "The token of removed speech backend" << id
                       << "stayed in the secure store:" << e.what();
  }
}

QCoro::Task<void> removeAsrBackend(WeakRegistryState weak, QString id) {
  std::optional<SystemSourceSecureStore> secure;
  {
    std::shared_ptr<RegistryState> state = weak.lock();
    if (!state) co_return;
    const std::optional<AsrBackendConfig> config = findRegistryBackend(*state->db, id);
    // The built-in kinds cannot be removed, and an unlisted id is no error.
    if (!config || config->kind == QLatin1String("embedded") ||
        config->kind == QLatin1String("platform"))
      co_return;
    const QString backendId = id;
    // The document goes before the token, so the backend leaves the list even if the secure store
    // fails afterwards. The default setting is not touched; defaultBackendId copes with an id that
    // is no longer listed.
    writeBackendDocuments(*state->db, [&backendId](std::vector<Json>& documents) {
      const auto end = std::remove_if(
          documents.begin(), documents.end(),
          [&backendId](const Json& document) { return backendDocumentHasId(document, backendId); });
      // Must be worked out before the erase, which invalidates `end`.
      const bool changed = end != documents.end();
      documents.erase(end, documents.end());
      return changed;
    });
    secure = state->secure;
  }
  QCoro::Task<void> removing = secure->remove(AsrBackendRegistry::tokenKey(id));
  try {
    co_await std::move(removing);
  } catch (const std::exception& e) {
    CDL_WARN("speech") << "The token of removed speech backend" << id
                       << "stayed in the secure store:" << e.what();
  }
}

}  // namespace

AsrBackendRegistry::AsrBackendRegistry(sql::Database& configuration, AsrModelStore* models,
                                       SystemSourceSecureStore secure)
    : state_(std::make_shared<State>(State{&configuration, models, std::move(secure)})) {
  ConfigurationDatabase::initialize(configuration);
  auto hasEmbedded = [](const std::vector<Json>& documents) {
    return std::any_of(documents.begin(), documents.end(), [](const Json& document) {
      return backendDocumentHasId(document, QString::fromLatin1(kEmbeddedId));
    });
  };
  // Looked at first without the write lock: a registry over a prepared database writes nothing.
  const std::vector<Json> documents = readBackendDocuments(configuration);
  if (!hasEmbedded(documents)) {
    writeBackendDocuments(configuration, [&hasEmbedded](std::vector<Json>& current) {
      // Asked again under the write lock, since another connection may have added the document
      // after the first look.
      if (hasEmbedded(current)) return false;
      // "protocol" and "url" are left out; backendFromDocument reads them as "cinderlux" and no
      // URL.
      Json onDevice = {{"id", kEmbeddedId},         {"kind", "embedded"},
                       {"name", "On device"},       {"model_id", kDefaultEmbeddedModel},
                       {"language", "auto"},        {"allow_insecure_http", false},
                       {"created", registryNowMs()}};
      current.insert(current.begin(), std::move(onDevice));
      return true;
    });
  }
  // The list was read before the insert above, which adds no token, so the answer still holds. The
  // move runs detached and may outlive the registry, as it holds the state weakly.
  if (hasPlainBackendToken(documents))
    detach(moveLegacyTokens(), QStringLiteral("Moving plain speech backend tokens"));
}

AsrBackendRegistry::~AsrBackendRegistry() = default;

AsrBackendConfig AsrBackendRegistry::platform() {
  AsrBackendConfig config;
  config.id = QString::fromLatin1(kPlatformId);
  config.kind = QStringLiteral("platform");
  config.protocol = QStringLiteral("openai");
  config.name = QStringLiteral("Groq");
  // The origin is asked for on each call, so an entry carries the one in force when it was listed.
  config.url = ServerEnvironment::origin().toString(QUrl::StripTrailingSlash) +
               QStringLiteral("/v1/subtitles/transcriptions");
  config.modelId = QStringLiteral("whisper-large-v3");
  config.language = QStringLiteral("auto");
  return config;
}

// Id "asr-0a1b2c3d4e" gives "asr.backend.asr-0a1b2c3d4e.token". Changing the pattern would cut
// existing backends off from the tokens stored under it.
QString AsrBackendRegistry::tokenKey(const QString& id) {
  return QStringLiteral("asr.backend.%1.token").arg(id);
}

// Nothing is reserved: until a config is saved under this id, another call could in principle
// return it too.
QString AsrBackendRegistry::newId() const {
  return newRegistryIdIn(readBackendDocuments(*state_->db));
}

QList<AsrBackendConfig> AsrBackendRegistry::list() const {
  return listRegistryBackends(*state_->db);
}

std::optional<AsrBackendConfig> AsrBackendRegistry::get(const QString& id) const {
  return findRegistryBackend(*state_->db, id);
}

QString AsrBackendRegistry::defaultBackendId() const {
  Json stored;
  try {
    stored =
        ConfigurationDatabase::readSetting(*state_->db, kRegistryNamespace, kRegistryDefaultKey);
  } catch (const Json::exception& e) {
    CDL_WARN("speech") << "Ignoring an undecodable default speech backend:" << e.what();
  }
  if (stored.is_string()) {
    const QString id = fromStd(stored.get<std::string>());
    // A default whose backend is no longer listed gives way to the platform. The setting itself
    // stays, so it applies again if a backend with that id returns.
    if (get(id)) return id;
  }
  return QString::fromLatin1(kPlatformId);
}

std::unique_ptr<SpeechRecognitionModelCapability> AsrBackendRegistry::backend(
    const QString& id) const {
  const std::optional<AsrBackendConfig> config = get(id);
  if (!config) throw AsrBackendException(QStringLiteral("backend_not_configured"), false);
  WeakRegistryState weak = state_;
  const QString backendId = config->id;
  // Captures the weak state and the id, not the registry, so the provider can outlive the registry
  // and then yields no token. Each call reads afresh and picks up a token set after the backend
  // was made.
  AsrTokenProvider token = [weak, backendId]() { return readAsrCredential(weak, backendId); };
  if (config->kind == QLatin1String("platform")) {
    // The platform backend has no token in this registry, so its provider has nothing to look up.
    AsrTokenProvider none = [] { return noRegistryToken(); };
    return makeRemoteAsrBackend(*config, std::move(none));
  }
  if (config->protocol == QLatin1String("openai") || config->kind != QLatin1String("embedded"))
    return makeRemoteAsrBackend(*config, std::move(token));
  // The model store may be null. Remote backends have already returned above, so only on-device
  // recognition is refused.
  if (!state_->models) throw AsrBackendException(QStringLiteral("backend_unavailable"), false);
  const QString fallback = config->modelId;
  // Looks the model up when called, so a model saved after the backend was made takes effect. The
  // model known at creation serves when the registry or the entry is gone or the database read
  // throws.
  auto modelId = [weak, backendId, fallback]() -> QString {
    const std::shared_ptr<State> state = weak.lock();
    if (!state) return fallback;
    try {
      const std::optional<AsrBackendConfig> now = findRegistryBackend(*state->db, backendId);
      return now ? now->modelId : fallback;
    } catch (const std::exception& e) {
      CDL_WARN("speech") << "Using the model the backend was made with:" << e.what();
      return fallback;
    }
  };
  return std::make_unique<EmbeddedWhisperBackend>(state_->models, std::move(modelId),
                                                  EmbeddedWhisperBackend::sharedEngine());
}

// Unlike credential, this lets a failure of the secure store reach the caller.
QCoro::Task<std::optional<QString>> AsrBackendRegistry::token(QString id) const {
  return readAsrToken(state_, std::move(id));
}

// Only the id of the given config counts; the rest is read from what is stored.
QCoro::Task<std::optional<QString>> AsrBackendRegistry::credential(AsrBackendConfig config) const {
  return readAsrCredential(state_, config.id);
}

AsrBackendConfig AsrBackendRegistry::save(const AsrBackendConfig& config) {
  // Saving the platform entry stores nothing and returns the built-in values, whatever was passed
  // in.
  if (config.kind == QLatin1String("platform")) return platform();
  validateRegistryBackend(config);
  sql::Database& db = *state_->db;
  QString id = config.id;
  writeBackendDocuments(db, [&](std::vector<Json>& documents) {
    // Chosen inside the transaction and from the very list it joins, so no other writer can take
    // the id before it is stored.
    if (id.isEmpty()) id = newRegistryIdIn(documents);
    std::optional<Json> stored;
    std::optional<AsrBackendConfig> current;
    // The first match supplies the values to carry over. The erase below removes all documents
    // with this id, so duplicates shrink to one.
    for (const Json& document : documents) {
      if (!backendDocumentHasId(document, id)) continue;
      stored = document;
      current = backendFromDocument(document);
      break;
    }
    AsrBackendConfig given = config;
    given.id = id;
    Json document = backendDocument(given, stored, current);
    documents.erase(std::remove_if(documents.begin(), documents.end(),
                                   [&id](const Json& d) { return backendDocumentHasId(d, id); }),
                    documents.end());
    documents.push_back(std::move(document));
    return true;
  });
  // Read back instead of returning the argument, so the caller sees the new id, the filled-in name
  // and any consent that was reset.
  std::optional<AsrBackendConfig> saved = get(id);
  if (!saved) throw std::logic_error("A saved speech backend is not listed");
  return *saved;
}

// A token of blanks trims to empty, which storeAsrToken takes as a request to clear. The coroutine
// gets its own copies and does not need this object once it has started.
QCoro::Task<void> AsrBackendRegistry::setToken(QString id, QString token) {
  return storeAsrToken(state_, std::move(id), token.trimmed());
}

void AsrBackendRegistry::selectDefault(const QString& id) {
  // The platform id passes too, because get also finds the built-in entry.
  if (!get(id)) throw FormatError(QStringLiteral("backend"));
  sql::Database& db = *state_->db;
  inImmediateTransaction(db, [&db, &id] {
    ConfigurationDatabase::writeSetting(db, kRegistryNamespace, kRegistryDefaultKey,
                                        Json(toStd(id)));
  });
}

QCoro::Task<void> AsrBackendRegistry::remove(QString id) {
  return removeAsrBackend(state_, std::move(id));
}

// Stamps the current time on the stored document; an id without one, such as the platform's,
// stores nothing. A later save that changes the address or the protocol clears the consent again.
void AsrBackendRegistry::grantUploadConsent(const QString& id) {
  writeBackendDocuments(*state_->db, [&id](std::vector<Json>& documents) {
    bool changed = false;
    for (Json& document : documents) {
      if (!backendDocumentHasId(document, id)) continue;
      document["upload_consent_at"] = registryNowMs();
      changed = true;
    }
    return changed;
  });
}

QCoro::Task<void> AsrBackendRegistry::moveLegacyTokens() {
  return moveAsrTokens(state_, std::nullopt);
}

}  // namespace cdl
