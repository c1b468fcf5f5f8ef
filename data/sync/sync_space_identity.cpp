/*
 * Keeps a sync space's key and recovery secret in the secure store, with records in the
 * configuration database that name them, and runs the creation, recovery and rotation of a space.
 * The class methods pass one shared state to free coroutines that do the work. An operation first
 * stores its secret and a record with its request id, then sends the request, and clears the
 * record once the answer is taken over, so a retry after a failed send repeats the same request.
 * Plain rows of older installations move into the store as they are read.
 */
#include "data/sync/sync_space_identity.h"

#include "core/util/format_error.h"
#include "core/util/ids.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/remote_access/api_contract.h"
#include "data/remote_access/relay_subscription.h"
#include "data/storage/secure_erase.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_space_identity_state.h"

#include <QRegularExpression>
#include <algorithm>

namespace cdl {

namespace {

const QString kIdentityOps = QString::fromLatin1(SyncSpaceIdentity::kOperationsNamespace);
const QString kIdentityLegacyKeys = QString::fromLatin1(SyncSpaceIdentity::kLegacyKeysNamespace);
const QString kIdentityLegacySecrets =
    QString::fromLatin1(SyncSpaceIdentity::kLegacySecretsNamespace);
const QString kIdentityLegacyCleanup =
    QString::fromLatin1(SyncSpaceIdentity::kLegacyCleanupNamespace);

// A settings value; null for a row that is absent or holds no readable JSON.
Json identitySetting(sql::Database& db, const QString& ns, const QString& key) {
  try {
    return ConfigurationDatabase::readSetting(db, ns, key);
  } catch (const Json::exception&) {
    CDL_WARN("sync") << "An unreadable setting of" << ns << "reads as absent";
    return nullptr;
  }
}

// Writes JSON null over an older installation's plain row, erasing its bytes from the files.
void eraseIdentityLegacyRow(sql::Database& db, const QString& ns, const QString& key) {
  // Looked at first so that the erasing write is started only when there is something to erase, as
  // this runs after ordinary key reads too.
  if (identitySetting(db, ns, key).is_null()) return;
  sql::writeErasingPlainValues(
      db,
      [&] {
        // Asked again inside the write, since the row may have gone since the first look; false
        // reports that nothing was written.
        if (identitySetting(db, ns, key).is_null()) return false;
        ConfigurationDatabase::writeSetting(db, ns, key, nullptr);
        return true;
      },
      "sync");
}

// A secure-store entry; with `refusalIsAbsent` a store that refuses access reads as none.
QCoro::Task<std::optional<QString>> readIdentitySecret(SystemSourceSecureStore secure,
                                                       QString entry, bool refusalIsAbsent) {
  QCoro::Task<std::optional<QString>> reading = secure.read(entry);
  std::optional<QString> value;
  bool refused = false;
  try {
    value = co_await std::move(reading);
  } catch (const platform::SecureStorageError&) {
    // Callers that would create or overwrite a key pass false and get the error, because taking a
    // refusal for an empty entry could cost them the key it holds. Callers that only read pass
    // true and carry on without the value.
    if (!refusalIsAbsent) throw;
    refused = true;
  }
  if (refused) CDL_WARN("sync") << "The secure store refused a read; the entry counts as absent";
  co_return value;
}

// Text that is not JSON, JSON that is not an object and an object SpaceKey rejects all give an
// empty result, so callers need handle only one kind of unreadable key.
std::optional<SpaceKey> spaceKeyFromText(const QString& text) {
  const std::optional<Json> json = tryParseJson(text.toUtf8());
  if (!json || !json->is_object()) return std::nullopt;
  try {
    return SpaceKey::fromJson(*json);
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

QString spaceKeyText(const SpaceKey& key) { return dumpJson(key.toJson()); }

// The current key of a space, an older installation's plain copy moved into the store first.
QCoro::Task<std::optional<SpaceKey>> loadIdentitySpaceKey(sql::Database& db,
                                                          SystemSourceSecureStore secure,
                                                          QString spaceId, bool refusalIsAbsent) {
  const QString entry = SyncSpaceIdentity::spaceKeyEntry(spaceId);
  QCoro::Task<std::optional<QString>> reading = readIdentitySecret(secure, entry, refusalIsAbsent);
  const std::optional<QString> stored = co_await std::move(reading);
  std::optional<SpaceKey> key;
  if (stored) {
    key = spaceKeyFromText(*stored);
    if (!key) {
      // The plain row, if any, stays: it may be the only readable copy.
      CDL_WARN("sync") << "The stored space key of" << spaceId << "is unreadable";
      co_return key;
    }
    // A move cut short after the store took the key leaves the plain row: it goes now.
    eraseIdentityLegacyRow(db, kIdentityLegacyKeys, spaceId);
    co_return key;
  }
  // Reached only when the store gave no entry, so a stored key wins over an older plain row. The
  // row holds the key as a JSON object and is turned back into text to go through the same parser.
  const Json legacy = identitySetting(db, kIdentityLegacyKeys, spaceId);
  if (!legacy.is_object()) co_return key;
  key = spaceKeyFromText(dumpJson(legacy));
  if (!key) {
    CDL_WARN("sync") << "An older installation's space key of" << spaceId << "is unreadable";
    co_return key;
  }
  // The store is written before the plain row is erased. If it refuses, the caller still gets the
  // key and the row stays in place for the next attempt.
  QCoro::Task<void> writing = secure.write(entry, spaceKeyText(*key));
  bool moved = true;
  try {
    co_await std::move(writing);
  } catch (const platform::SecureStorageError&) {
    moved = false;
  }
  // The plain row stays until the store takes the key, so it is never lost.
  if (!moved) {
    CDL_WARN("sync") << "The secure store refused the space key of" << spaceId
                     << "; its move is tried again at the next read";
    co_return key;
  }
  eraseIdentityLegacyRow(db, kIdentityLegacyKeys, spaceId);
  co_return key;
}

// Names the record that lists the ids of a space's replaced keys. Those ids are part of the
// store's entry names, so without the list forgetIdentitySpaceKey() could not tell which entries
// to remove.
QString replacedKeysRecord(const QString& spaceId) {
  return QStringLiteral("replaced-keys:") + spaceId;
}

bool isRelayCode(const RelayApiException& e, const char* code) {
  return e.code() == QLatin1String(code);
}

}  // namespace

namespace {

using IdentityState = std::shared_ptr<SyncSpaceIdentity::State>;

// Records are JSON objects; anything else reads as no record, including the null that
// writeIdentityRecord() leaves when it clears one.
std::optional<Json> readIdentityRecord(const IdentityState& state, const QString& key) {
  const Json value = identitySetting(*state->db, kIdentityOps, key);
  if (!value.is_object()) return std::nullopt;
  return value;
}

void writeIdentityRecord(const IdentityState& state, const QString& key,
                         const std::optional<Json>& value) {
  ConfigurationDatabase::writeSetting(*state->db, kIdentityOps, key,
                                      value ? *value : Json(nullptr));
}

// Removes an operation record and the secret its ref names (a legacy plain copy included).
QCoro::Task<void> dropIdentityRecord(IdentityState state, QString key) {
  // The secret goes before the record that names it: should the store fail, the exception leaves
  // the record in place and a later drop can still find the secret. Without a record nothing
  // happens.
  const std::optional<Json> record = readIdentityRecord(state, key);
  const std::optional<QString> ref = record ? jsonString(*record, "ref") : std::nullopt;
  if (ref) {
    QCoro::Task<void> removing = state->secure.remove(*ref);
    co_await std::move(removing);
    eraseIdentityLegacyRow(*state->db, kIdentityLegacySecrets, *ref);
  }
  if (record) writeIdentityRecord(state, key, std::nullopt);
}

// The recovery record of a space now names `ref`: the secret it named before is removed.
QCoro::Task<void> replaceRecoveryRecord(IdentityState state, QString space, QString ref,
                                        int version) {
  const QString key = QStringLiteral("recovery:") + space;
  const std::optional<Json> before = readIdentityRecord(state, key);
  const std::optional<QString> old = before ? jsonString(*before, "ref") : std::nullopt;
  // The new record is written before the old secret is removed, so a failed removal leaves the
  // record naming the secret now in force. When an adoption is repeated with the same ref, nothing
  // is removed.
  writeIdentityRecord(state, key, Json{{"ref", toStd(ref)}, {"version", version}});
  if (old && *old != ref) {
    QCoro::Task<void> removing = state->secure.remove(*old);
    co_await std::move(removing);
    eraseIdentityLegacyRow(*state->db, kIdentityLegacySecrets, *old);
  }
}

std::optional<QString> identityUser(const IdentityState& state) {
  if (!state->client) return std::nullopt;
  // Loaded before each look at the user id. An empty result means the client is gone or has no
  // user, and callers treat an empty id in the same way.
  state->client->load();
  return state->client->userId();
}

// A logical space route through the injected request, else the space client.
QCoro::Task<Json> sendIdentityRequest(IdentityState state, QString route, QString account,
                                      QByteArray method, std::optional<Json> body) {
  const QString path = SyncRoutes::space(route);
  // An injected request takes the place of the client altogether, so these routes can then be sent
  // without a client. Either way the path has been mapped by SyncRoutes::space(), which throws for
  // an unknown route.
  if (state->request) {
    QCoro::Task<Json> sending = state->request(path, account, method, body);
    Json answer = co_await std::move(sending);
    co_return answer;
  }
  if (!state->client) throw RelayApiException(QStringLiteral("login_required"), 0);
  QCoro::Task<Json> sending = state->client->requestAccount(path, account, method, body);
  Json answer = co_await std::move(sending);
  co_return answer;
}

// Keeps a key the space no longer uses under its own id, listed for forgetting the space.
QCoro::Task<void> keepReplacedSpaceKey(IdentityState state, QString spaceId, SpaceKey key) {
  // The key is stored before its id is listed, so a refusal by the store ends here and the list
  // does not name a key that was not kept.
  QCoro::Task<void> keeping =
      state->secure.write(SyncSpaceIdentity::replacedKeyEntry(spaceId, key.kid), spaceKeyText(key));
  co_await std::move(keeping);
  const QString listKey = replacedKeysRecord(spaceId);
  Json record = readIdentityRecord(state, listKey).value_or(Json::object());
  Json& kids = record["kids"];
  if (!kids.is_array()) kids = Json::array();
  const Json kid = toStd(key.kid);
  // Keeping the same key twice, as a repeated attempt may do, lists its id once.
  if (std::find(kids.begin(), kids.end(), kid) == kids.end()) kids.push_back(kid);
  writeIdentityRecord(state, listKey, record);
}

// Moves the space's current key under its own id and clears the current entry.
QCoro::Task<void> retireSpaceKey(IdentityState state, QString spaceId, SpaceKey key) {
  // Copied under its own id first and removed second: a failure between the two steps leaves the
  // key in both places instead of in neither.
  QCoro::Task<void> keeping = keepReplacedSpaceKey(state, spaceId, key);
  co_await std::move(keeping);
  QCoro::Task<void> removing = state->secure.remove(SyncSpaceIdentity::spaceKeyEntry(spaceId));
  co_await std::move(removing);
}

QCoro::Task<void> saveIdentitySpaceKey(IdentityState state, QString spaceId, SpaceKey key) {
  // The current key is read with refusals passed on, so a store that will not show its entry stops
  // the save before the entry is overwritten. A key with the same id is simply written again; one
  // with another id is first kept under that id.
  QCoro::Task<std::optional<SpaceKey>> loading =
      loadIdentitySpaceKey(*state->db, state->secure, spaceId, false);
  const std::optional<SpaceKey> current = co_await std::move(loading);
  if (current && current->kid != key.kid) {
    // Values sealed with the key it replaces must still open.
    QCoro::Task<void> keeping = keepReplacedSpaceKey(state, spaceId, *current);
    co_await std::move(keeping);
  }
  QCoro::Task<void> writing =
      state->secure.write(SyncSpaceIdentity::spaceKeyEntry(spaceId), spaceKeyText(key));
  co_await std::move(writing);
  eraseIdentityLegacyRow(*state->db, kIdentityLegacyKeys, spaceId);
}

QCoro::Task<void> forgetIdentitySpaceKey(IdentityState state, QString spaceId) {
  QCoro::Task<void> removing = state->secure.remove(SyncSpaceIdentity::spaceKeyEntry(spaceId));
  co_await std::move(removing);
  // A forgotten space keeps none of its keys, replaced ones included.
  const QString listKey = replacedKeysRecord(spaceId);
  const std::optional<Json> replaced = readIdentityRecord(state, listKey);
  const Json kids = replaced ? replaced->value("kids", Json()) : Json();
  if (kids.is_array()) {
    for (const Json& kid : kids) {
      if (!kid.is_string()) continue;
      QCoro::Task<void> dropping = state->secure.remove(
          SyncSpaceIdentity::replacedKeyEntry(spaceId, fromStd(kid.get<std::string>())));
      co_await std::move(dropping);
    }
    // Cleared only after the removals: if one of them throws, the list is still there for another
    // attempt.
    writeIdentityRecord(state, listKey, std::nullopt);
  }
  eraseIdentityLegacyRow(*state->db, kIdentityLegacyKeys, spaceId);
  // Nor its recovery secret, nor that of an operation on it left pending.
  QCoro::Task<void> dropping = dropIdentityRecord(state, QStringLiteral("recovery:") + spaceId);
  co_await std::move(dropping);
  // A pending "create" is not among these because its record carries a null space, so it could not
  // match the id below.
  for (const char* operation : {"rotate", "recover", "join"}) {
    const std::optional<Json> pending = readIdentityRecord(state, QString::fromLatin1(operation));
    if (!pending || pending->value("space", Json()) != Json(toStd(spaceId))) continue;
    QCoro::Task<void> abandoning = dropIdentityRecord(state, QString::fromLatin1(operation));
    co_await std::move(abandoning);
  }
}

// Gives the secret behind a reference, from the store if it is there, else from an older
// installation's plain row, which is moved into the store on the way. If the store refuses that
// write, the error goes to the caller and the plain row stays.
QCoro::Task<std::optional<QString>> identityRecoverySecret(IdentityState state, QString ref) {
  QCoro::Task<std::optional<QString>> reading = readIdentitySecret(state->secure, ref, true);
  std::optional<QString> secret = co_await std::move(reading);
  sql::Database& db = *state->db;
  if (secret) eraseIdentityLegacyRow(db, kIdentityLegacySecrets, ref);
  if (!secret) {
    const Json legacy = identitySetting(db, kIdentityLegacySecrets, ref);
    if (legacy.is_string()) {
      const QString text = fromStd(legacy.get<std::string>());
      QCoro::Task<void> writing = state->secure.write(ref, text);
      co_await std::move(writing);
      eraseIdentityLegacyRow(db, kIdentityLegacySecrets, ref);
      secret = text;
    }
  }
  if (identitySetting(db, kIdentityLegacyCleanup, ref) == Json(true))
    ConfigurationDatabase::writeSetting(db, kIdentityLegacyCleanup, ref, nullptr);
  co_return secret;
}

// Gives the request id and secret an operation is to send. A pending record for the same space is
// reused if its secret can be read and equals the supplied one, if any; otherwise a new id and
// secret reference are made and recorded. For example, repeating a recovery with the same key
// after a network failure sends the same request id, while another key gets a new one.
QCoro::Task<Json> identityProof(IdentityState state, QString operation,
                                std::optional<QString> spaceId, std::optional<QString> supplied) {
  if (const std::optional<Json> record = readIdentityRecord(state, operation)) {
    const Json space = record->value("space", Json());
    const std::optional<QString> recordSpace =
        space.is_string() ? std::optional<QString>(fromStd(space.get<std::string>()))
                          : std::nullopt;
    const std::optional<QString> ref = jsonString(*record, "ref");
    if (recordSpace == spaceId && ref) {
      std::optional<QString> secret;
      // A "join" secret is read from the store alone; for the other operations an older plain copy
      // is looked for and moved as well.
      if (operation == QLatin1String("join")) {
        QCoro::Task<std::optional<QString>> reading = readIdentitySecret(state->secure, *ref, true);
        secret = co_await std::move(reading);
      } else {
        QCoro::Task<std::optional<QString>> reading = identityRecoverySecret(state, *ref);
        secret = co_await std::move(reading);
      }
      if (secret && (!supplied || *supplied == *secret)) {
        Json again = *record;
        again["secret"] = toStd(*secret);
        co_return again;
      }
    }
  }
  // The pending secret this proof replaces is of no further use, unless a recovery record
  // already names it (an adoption whose last step failed).
  if (const std::optional<Json> before = readIdentityRecord(state, operation)) {
    const std::optional<QString> oldRef = jsonString(*before, "ref");
    const std::optional<QString> oldSpace = jsonString(*before, "space");
    const std::optional<Json> recovery =
        oldSpace ? readIdentityRecord(state, QStringLiteral("recovery:") + *oldSpace)
                 : std::nullopt;
    if (oldRef && (!recovery || jsonString(*recovery, "ref") != oldRef)) {
      QCoro::Task<void> removing = state->secure.remove(*oldRef);
      co_await std::move(removing);
    }
  }
  const QString requestId = newUuid();
  // Without a supplied secret, 32 random bytes are drawn: 256 bits at 6 per character make 43
  // characters of unpadded base64url, the length parseRecovery() expects.
  const QString secret = supplied ? *supplied : SpaceCrypto::encode(SpaceCrypto::randomBytes(32));
  const QString ref = SyncSpaceIdentity::secretReference(operation, requestId);
  // The secret is stored before the record that names it, so a refusal by the store does not leave
  // a record pointing at nothing.
  QCoro::Task<void> writing = state->secure.write(ref, secret);
  co_await std::move(writing);
  Json record = {{"request_id", toStd(requestId)},
                 {"ref", toStd(ref)},
                 {"space", spaceId ? Json(toStd(*spaceId)) : Json(nullptr)}};
  writeIdentityRecord(state, operation, record);
  // Added only after the record was written: the caller gets the secret, while the configuration
  // database holds just its reference.
  record["secret"] = toStd(secret);
  co_return record;
}

// Sends a rotation with the id and secret from identityProof() and then makes that secret the
// space's recovery secret. Failures other than a superseded key leave the "rotate" record in
// place, so the next attempt repeats the same request.
QCoro::Task<Json> identityRotate(IdentityState state, QString spaceId, Json proof) {
  QCoro::Task<std::optional<SpaceKey>> loading =
      SyncSpaceIdentity::storedSpaceKey(*state->db, state->secure, spaceId);
  const std::optional<SpaceKey> key = co_await std::move(loading);
  const QString secret = jsonString(proof, "secret").value_or(QString());
  Json body = {{"request_id", proof.value("request_id", Json())},
               {"recovery_secret", toStd(SpaceCrypto::recoveryProof(secret))}};
  // The backup is sealed with the new secret, which is why it travels with the rotation. A device
  // that has no readable key sends the request without one.
  if (key) body["key_backup"] = SpaceCrypto::backup(*key, secret, spaceId);
  QCoro::Task<Json> sending =
      sendIdentityRequest(state, QStringLiteral("/recovery/rotate"), spaceId, "POST", body);
  Json answer;
  // Held until after the handler, since C++ does not allow co_await inside a catch block and the
  // clean-up has to await the store.
  std::exception_ptr superseded;
  try {
    answer = co_await std::move(sending);
  } catch (const RelayApiException& e) {
    if (!isRelayCode(e, "recovery_key_superseded")) throw;
    superseded = std::current_exception();
  }
  if (superseded) {
    // The abandoned rotation's secret recovers nothing.
    QCoro::Task<void> abandoning = dropIdentityRecord(state, QStringLiteral("rotate"));
    co_await std::move(abandoning);
    std::rethrow_exception(superseded);
  }
  QCoro::Task<void> replacing =
      replaceRecoveryRecord(state, spaceId, jsonString(proof, "ref").value_or(QString()),
                            int(jsonInt(answer, "recoveryVersion").value_or(1)));
  co_await std::move(replacing);
  // Only the record is cleared, not the secret: the recovery record written just above names the
  // same reference, and dropIdentityRecord() would remove what it points to.
  writeIdentityRecord(state, QStringLiteral("rotate"), std::nullopt);
  co_return answer;
}

// Uploads a missing key backup when this device holds the secret of the current recovery
// version.
QCoro::Task<void> uploadMissingBackup(IdentityState state, QString space, Json profile) {
  const std::optional<Json> recovery =
      readIdentityRecord(state, QStringLiteral("recovery:") + space);
  const std::optional<QString> ref = recovery ? jsonString(*recovery, "ref") : std::nullopt;
  if (!ref) co_return;
  QCoro::Task<std::optional<QString>> reading = identityRecoverySecret(state, *ref);
  const std::optional<QString> secret = co_await std::move(reading);
  if (!secret) co_return;
  // A missing version counts as 1 on both sides. With 2 in the record and 3 in the profile, the
  // secret has been replaced elsewhere, and a backup sealed with it would be of no use.
  if (jsonInt(*recovery, "version").value_or(1) != jsonInt(profile, "recoveryVersion").value_or(1))
    co_return;
  // Rotates to the secret already in use, so a recovery key shown earlier still holds the right
  // one. The point of the request is the key backup that identityRotate() adds to it.
  QCoro::Task<Json> proving = identityProof(state, QStringLiteral("rotate"), space, secret);
  const Json proof = co_await std::move(proving);
  QCoro::Task<Json> rotating = identityRotate(state, space, proof);
  co_await std::move(rotating);
}

// Looks at the current key first and then at the entry kept for that id when the key was replaced.
// A store that refuses counts as having no such key, and the result is empty if neither place has
// it.
QCoro::Task<std::optional<SpaceKey>> identityKeyById(IdentityState state, QString spaceId,
                                                     QString kid) {
  QCoro::Task<std::optional<SpaceKey>> loading =
      loadIdentitySpaceKey(*state->db, state->secure, spaceId, true);
  std::optional<SpaceKey> key = co_await std::move(loading);
  if (key && key->kid == kid) co_return key;
  key.reset();
  QCoro::Task<std::optional<QString>> reading =
      readIdentitySecret(state->secure, SyncSpaceIdentity::replacedKeyEntry(spaceId, kid), true);
  const std::optional<QString> replaced = co_await std::move(reading);
  if (replaced) key = spaceKeyFromText(*replaced);
  // The id inside the key decides, not the name of the entry it was read from.
  if (key && key->kid != kid) key.reset();
  co_return key;
}

// Brings this device's key into line with the one the space profile names, establishing a key if
// the space has none. True means the device holds the space's key; false covers a missing account,
// a key known only to other devices and a lost race to establish. Request and store errors mostly
// pass through to the caller.
QCoro::Task<bool> ensureIdentitySpaceKey(IdentityState state) {
  const std::optional<QString> account = identityUser(state);
  if (!account || account->isEmpty()) co_return false;
  const QString space = *account;

  QCoro::Task<Json> fetching =
      sendIdentityRequest(state, QStringLiteral("/me"), space, "GET", std::nullopt);
  const Json profile = co_await std::move(fetching);
  std::optional<QString> keyId = jsonString(profile, "key_id");
  // An empty id is the same as none, so the space is treated as having no key yet.
  if (keyId && keyId->isEmpty()) keyId.reset();

  // A store that refuses to say what it holds ends the check: a key made now could take the
  // place of the only copy of one it holds.
  QCoro::Task<std::optional<SpaceKey>> loading =
      loadIdentitySpaceKey(*state->db, state->secure, space, false);
  std::optional<SpaceKey> stored = co_await std::move(loading);

  // If the profile names k2 and the store holds k1, k1 moves to its own entry and the current one
  // is cleared; the lookup further down then searches for k2 among the kept keys.
  if (stored && keyId && stored->kid != *keyId) {
    // The space moved on to another key; this one stays for the values sealed with it.
    QCoro::Task<void> retiring = retireSpaceKey(state, space, *stored);
    co_await std::move(retiring);
    stored.reset();
  }

  if (!keyId) {
    bool made = false;
    if (!stored) {
      stored = SpaceKey::generate();
      // Saved before the space is told its id, so the space does not come to name a key that this
      // device failed to store.
      QCoro::Task<void> saving = saveIdentitySpaceKey(state, space, *stored);
      co_await std::move(saving);
      made = true;
    }
    const Json body = {{"key_id", toStd(stored->kid)}};
    QCoro::Task<Json> establishing =
        sendIdentityRequest(state, QStringLiteral("/keys/establish"), space, "POST", body);
    bool beaten = false;
    try {
      co_await std::move(establishing);
    } catch (const RelayApiException& e) {
      // On another failure the key stays stored. The next call finds it, leaves made false and
      // offers the same key again.
      if (!isRelayCode(e, "space_key_exists")) throw;
      beaten = true;
    }
    if (beaten) {
      // Another device established first. A key made just now sealed nothing and goes; an
      // older one may have, and is kept under its id.
      if (made) {
        QCoro::Task<void> dropping = state->secure.remove(SyncSpaceIdentity::spaceKeyEntry(space));
        co_await std::move(dropping);
      } else {
        QCoro::Task<void> retiring = retireSpaceKey(state, space, *stored);
        co_await std::move(retiring);
      }
      // The space now uses the other device's key, which this device does not have.
      co_return false;
    }
  }

  if (!stored && keyId) {
    // A key kept when it was replaced may be the space's current one again.
    QCoro::Task<std::optional<SpaceKey>> finding = identityKeyById(state, space, *keyId);
    stored = co_await std::move(finding);
    if (stored) {
      // Saved as the current key again; the entry under its own id stays as well.
      QCoro::Task<void> saving = saveIdentitySpaceKey(state, space, *stored);
      co_await std::move(saving);
    }
  }
  if (!stored) co_return false;
  // Anything but a plain true, a missing field included, counts as no backup.
  // uploadMissingBackup() still does nothing unless this device has a recovery secret of the
  // current version.
  if (profile.value("has_key_backup", Json()) != Json(true)) {
    QCoro::Task<void> uploading = uploadMissingBackup(state, space, profile);
    co_await std::move(uploading);
  }
  co_return true;
}

}  // namespace

// The state is shared, and each coroutine holds its own reference, so one in progress does not
// need this object to stay alive. The state has only a pointer to the configuration database,
// which must therefore outlive those coroutines.
SyncSpaceIdentity::SyncSpaceIdentity(sql::Database& configuration,
                                     QPointer<RelaySubscription> spaceClient,
                                     SystemSourceSecureStore secure)
    : state_(std::make_shared<State>(
          State{&configuration, std::move(spaceClient), std::move(secure), {}})) {}

void SyncSpaceIdentity::setRequest(Request request) { state_->request = std::move(request); }

QString SyncSpaceIdentity::spaceKeyEntry(const QString& spaceId) {
  return QStringLiteral("sync-space-key:") + spaceId;
}

// Gives "sync-space-key:<space>:<kid>", the current entry's name with the key id added. Stored
// keys are found by these names alone, so changing either format would leave existing entries
// unread.
QString SyncSpaceIdentity::replacedKeyEntry(const QString& spaceId, const QString& kid) {
  return spaceKeyEntry(spaceId) + QLatin1Char(':') + kid;
}

// A new request id gives a new name, for example "cdl.sync-space.rotate.<id>", so a fresh secret
// does not overwrite the one still in force while its request is under way.
QString SyncSpaceIdentity::secretReference(const QString& operation, const QString& requestId) {
  return QStringLiteral("cdl.sync-space.") + operation + QLatin1Char('.') + requestId;
}

std::optional<QString> SyncSpaceIdentity::userId() const { return identityUser(state_); }

QCoro::Task<std::optional<SpaceKey>> SyncSpaceIdentity::storedSpaceKey(
    sql::Database& configuration, SystemSourceSecureStore secure, QString spaceId) {
  return loadIdentitySpaceKey(configuration, std::move(secure), std::move(spaceId), true);
}

QCoro::Task<std::optional<SpaceKey>> SyncSpaceIdentity::spaceKey(std::optional<QString> spaceId) {
  // Without an id, the connected user's id is used, as the space and its user share one id here.
  if (!spaceId) spaceId = userId();
  if (!spaceId || spaceId->isEmpty()) {
    // The lambda captures nothing, so its coroutine can outlive the temporary lambda object that
    // started it.
    return []() -> QCoro::Task<std::optional<SpaceKey>> {
      std::optional<SpaceKey> none;
      co_return none;
    }();
  }
  return storedSpaceKey(*state_->db, state_->secure, *spaceId);
}

QCoro::Task<std::optional<SpaceKey>> SyncSpaceIdentity::spaceKeyById(QString spaceId, QString kid) {
  return identityKeyById(state_, std::move(spaceId), std::move(kid));
}

QCoro::Task<void> SyncSpaceIdentity::_saveSpaceKey(QString spaceId, SpaceKey key) {
  return saveIdentitySpaceKey(state_, std::move(spaceId), std::move(key));
}

QCoro::Task<void> SyncSpaceIdentity::_forgetSpaceKey(QString spaceId) {
  return forgetIdentitySpaceKey(state_, std::move(spaceId));
}

QCoro::Task<bool> SyncSpaceIdentity::ensureSpaceKey() { return ensureIdentitySpaceKey(state_); }

std::optional<Json> SyncSpaceIdentity::_read(const QString& key) const {
  return readIdentityRecord(state_, key);
}

void SyncSpaceIdentity::_write(const QString& key, const std::optional<Json>& value) {
  writeIdentityRecord(state_, key, value);
}

QCoro::Task<Json> SyncSpaceIdentity::_proof(QString operation, std::optional<QString> spaceId,
                                            std::optional<QString> supplied) {
  return identityProof(state_, std::move(operation), std::move(spaceId), std::move(supplied));
}

QCoro::Task<std::optional<QString>> SyncSpaceIdentity::_recoverySecret(QString ref) {
  return identityRecoverySecret(state_, std::move(ref));
}

QCoro::Task<Json> SyncSpaceIdentity::_rotate(QString spaceId, Json proof) {
  return identityRotate(state_, std::move(spaceId), std::move(proof));
}

// ---- creating a space, recovering it, its recovery key ------------------------------------

namespace {

constexpr const char* kRecoveryKeyInvalid = "invalid_recovery_key";
constexpr const char* kInvalidSpaceSession = "Invalid sync space session";

// Gives the client or throws "login_required" with status 0. That status lies outside the range
// recoverIdentitySpace() takes for a refusal, so a missing client does not discard a pending
// recovery.
RelaySubscription& identityClient(const IdentityState& state) {
  if (!state->client) throw RelayApiException(QStringLiteral("login_required"), 0);
  return *state->client;
}

// A public space route (create, recover) through the space client's queue.
QCoro::Task<Json> sendIdentityPublic(IdentityState state, QString route, Json body) {
  // Unlike sendIdentityRequest(), this does not consult the injected request: the client is
  // required.
  QCoro::Task<Json> sending = identityClient(state).requestSpacePublic(route, std::move(body));
  Json answer = co_await std::move(sending);
  co_return answer;
}

// The session check comes first, so an answer that cannot be adopted leaves no recovery
// record behind.
QCoro::Task<void> adoptIdentityAnswer(IdentityState state, Json answer, Json pending) {
  // Checks the session, points the recovery record at the pending secret, then adopts the session.
  // If the last step fails, the recovery record already names the secret, which is why
  // identityProof() looks there before it removes an old one.
  identityClient(state).checkSpaceSession(answer);
  const QString user = jsonString(answer, "userId").value_or(QString());
  QCoro::Task<void> replacing =
      replaceRecoveryRecord(state, user, jsonString(pending, "ref").value_or(QString()),
                            int(jsonInt(answer, "recoveryVersion").value_or(1)));
  co_await std::move(replacing);
  // The client is asked for again because it may have gone while the store was awaited.
  QCoro::Task<void> adopting = identityClient(state).adoptSpaceSession(std::move(answer));
  co_await std::move(adopting);
}

// The store, the backup and the recovery key all name the space the request asked for: an
// answer naming another one would strand the secret, so it is refused before anything is kept.
void checkAnsweredSpace(const Json& answer, const QString& space) {
  // An answer without a user id is refused too, since an empty optional does not equal the
  // expected id.
  if (jsonString(answer, "userId") != space)
    throw FormatError(QString::fromLatin1(kInvalidSpaceSession));
}

// Creates a space and returns the recovery key text for it. The secret and the space key are
// stored before the request is sent, so an attempt that fails on the way can be repeated with the
// same id, secret and key.
QCoro::Task<QString> createIdentitySpace(IdentityState state) {
  const std::optional<QString> connected = identityUser(state);
  if (connected && !connected->isEmpty())
    throw RelayStateError(QStringLiteral("sync_space_already_connected"));
  QCoro::Task<Json> proving =
      identityProof(state, QStringLiteral("create"), std::nullopt, std::nullopt);
  const Json pending = co_await std::move(proving);
  const QString requestId = jsonString(pending, "request_id").value_or(QString());
  const QString secret = jsonString(pending, "secret").value_or(QString());
  // The space's id follows from the request id: the pending request "U" gives "space_U". A key can
  // thus be stored under it before the platform has answered, and a retry arrives at the same
  // name.
  const QString space = QStringLiteral("space_") + requestId;

  // A retry finds the key its first attempt stored, so the backup seals the same key.
  QCoro::Task<std::optional<SpaceKey>> loading =
      loadIdentitySpaceKey(*state->db, state->secure, space, false);
  std::optional<SpaceKey> key = co_await std::move(loading);
  if (!key) {
    key = SpaceKey::generate();
    QCoro::Task<void> saving = saveIdentitySpaceKey(state, space, *key);
    co_await std::move(saving);
  }
  Json body = {{"request_id", toStd(requestId)},
               {"recovery_secret", toStd(SpaceCrypto::recoveryProof(secret))},
               {"key_id", toStd(key->kid)},
               {"key_backup", SpaceCrypto::backup(*key, secret, space)}};
  QCoro::Task<Json> sending = sendIdentityPublic(state, QStringLiteral("/create"), body);
  Json answer = co_await std::move(sending);
  checkAnsweredSpace(answer, space);
  QCoro::Task<void> adopting = adoptIdentityAnswer(state, answer, pending);
  co_await std::move(adopting);
  // Cleared last, so a failure in any step before this leaves the request to be repeated. The
  // secret stays in the store, named by the recovery record.
  writeIdentityRecord(state, QStringLiteral("create"), std::nullopt);
  QString text = SyncSpaceIdentity::recoveryKeyText(space, secret);
  co_return text;
}

QCoro::Task<void> recoverIdentitySpace(IdentityState state, QString recoveryKey) {
  // Parsed before anything is stored, so text that is not a recovery key leaves no record and no
  // secret behind.
  const std::pair<QString, QString> parsed = SyncSpaceIdentity::parseRecovery(recoveryKey);
  const QString space = parsed.first;
  const QString secret = parsed.second;
  QCoro::Task<Json> proving = identityProof(state, QStringLiteral("recover"), space, secret);
  const Json pending = co_await std::move(proving);
  Json body = {{"request_id", pending.value("request_id", Json())},
               {"space_id", toStd(space)},
               {"recovery_secret", toStd(SpaceCrypto::recoveryProof(secret))}};
  QCoro::Task<Json> sending = sendIdentityPublic(state, QStringLiteral("/recover"), body);
  Json answer;
  std::exception_ptr refusal;
  try {
    answer = co_await std::move(sending);
  } catch (const RelayApiException& e) {
    // Refused (a wrong or replaced key): the secret typed in is not kept. A failure on the way
    // keeps it, so a retry sends the same request.
    if (e.status() < 400 || e.status() >= 500) throw;
    refusal = std::current_exception();
  }
  if (refusal) {
    QCoro::Task<void> dropping = dropIdentityRecord(state, QStringLiteral("recover"));
    co_await std::move(dropping);
    std::rethrow_exception(refusal);
  }
  checkAnsweredSpace(answer, space);
  std::optional<SpaceKey> key;
  const Json backup = answer.value("key_backup", Json());
  // An answer without a backup is still adopted, only with no key saved; the secret that proved
  // the recovery also opens the backup.
  if (backup.is_object()) key = SpaceCrypto::openBackup(backup, secret, space);
  // Nothing is kept for an answer that cannot become the session.
  identityClient(state).checkSpaceSession(answer);
  // The key is saved before the session is adopted, so a store that refuses it stops the recovery
  // while the "recover" record is still there to retry with.
  if (key) {
    QCoro::Task<void> saving = saveIdentitySpaceKey(state, space, *key);
    co_await std::move(saving);
  }
  QCoro::Task<void> adopting = adoptIdentityAnswer(state, answer, pending);
  co_await std::move(adopting);
  writeIdentityRecord(state, QStringLiteral("recover"), std::nullopt);
}

// Gives the recovery key text this device can vouch for. The result is empty with no connected
// user, no recovery record, a record of another version or a secret that cannot be found; a failed
// request throws.
QCoro::Task<std::optional<QString>> identityRecoveryKey(IdentityState state) {
  std::optional<QString> text;
  const std::optional<QString> user = identityUser(state);
  if (!user || user->isEmpty()) co_return text;
  const QString space = *user;
  const std::optional<Json> record = readIdentityRecord(state, QStringLiteral("recovery:") + space);
  const std::optional<QString> ref = record ? jsonString(*record, "ref") : std::nullopt;
  if (!ref) co_return text;
  QCoro::Task<Json> fetching =
      sendIdentityRequest(state, QStringLiteral("/me"), space, "GET", std::nullopt);
  const Json profile = co_await std::move(fetching);
  // Another device rotated since: this device's secret no longer recovers the space.
  if (jsonInt(profile, "recoveryVersion").value_or(1) != jsonInt(*record, "version").value_or(1))
    co_return text;
  QCoro::Task<std::optional<QString>> reading = identityRecoverySecret(state, *ref);
  const std::optional<QString> secret = co_await std::move(reading);
  if (secret) text = SyncSpaceIdentity::recoveryKeyText(space, *secret);
  co_return text;
}

QCoro::Task<QString> rotateIdentityRecovery(IdentityState state) {
  const std::optional<QString> user = identityUser(state);
  if (!user || user->isEmpty()) throw RelayStateError(QStringLiteral("login_required"));
  const QString space = *user;
  // No secret is supplied, so a rotation cut short earlier goes on with its own pending secret;
  // otherwise a new one is made.
  QCoro::Task<Json> proving = identityProof(state, QStringLiteral("rotate"), space, std::nullopt);
  const Json pending = co_await std::move(proving);
  QCoro::Task<Json> rotating = identityRotate(state, space, pending);
  co_await std::move(rotating);
  // Built only after the rotation went through, from the same secret that was sent, so the text
  // returned is one the space accepted.
  QString text =
      SyncSpaceIdentity::recoveryKeyText(space, jsonString(pending, "secret").value_or(QString()));
  co_return text;
}

}  // namespace

QCoro::Task<QString> SyncSpaceIdentity::create() { return createIdentitySpace(state_); }

QCoro::Task<void> SyncSpaceIdentity::recover(QString recoveryKey) {
  return recoverIdentitySpace(state_, std::move(recoveryKey));
}

std::pair<QString, QString> SyncSpaceIdentity::parseRecovery(const QString& text) {
  // The pattern must match the whole text once surrounding white space is trimmed: "CDL1", a
  // 36-character lower-case hexadecimal id with dashes, and a 43-character secret, joined by dots.
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
      QStringLiteral("CDL1\\.([0-9a-f-]{36})\\.([A-Za-z0-9_-]{43})")));
  const QRegularExpressionMatch match = pattern.match(text.trimmed());
  if (!match.hasMatch()) throw FormatError(QString::fromLatin1(kRecoveryKeyInvalid));
  return {QStringLiteral("space_") + match.captured(1), match.captured(2)};
}

// The inverse of parseRecovery(): mid(6) drops the six characters of "space_", so "space_U" with
// secret S becomes "CDL1.U.S", and parsing puts the prefix back. The id must begin with that
// prefix.
QString SyncSpaceIdentity::recoveryKeyText(const QString& spaceId, const QString& secret) {
  return QStringLiteral("CDL1.") + spaceId.mid(6) + QLatin1Char('.') + secret;
}

QCoro::Task<void> SyncSpaceIdentity::_adopt(Json answer, Json pending) {
  return adoptIdentityAnswer(state_, std::move(answer), std::move(pending));
}

QCoro::Task<std::optional<QString>> SyncSpaceIdentity::recoveryKey() {
  return identityRecoveryKey(state_);
}

QCoro::Task<QString> SyncSpaceIdentity::rotateRecovery() { return rotateIdentityRecovery(state_); }

}  // namespace cdl
