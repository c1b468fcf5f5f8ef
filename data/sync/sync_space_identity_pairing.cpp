// Device pairing: the joining device's pending pairing (start, claim, cancel) and the approving
// device's lookup and approval.
#include <QDateTime>
#include <QUrl>
#include <QUrlQuery>
#include <exception>

#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/remote_access/api_contract.h"
#include "data/remote_access/relay_subscription.h"
#include "data/sync/device_descriptor.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_space_identity.h"
#include "data/sync/sync_space_identity_state.h"

namespace cdl {

namespace {

using PairingState = std::shared_ptr<SyncSpaceIdentity::State>;

// Both settings live in this namespace of the configuration database. The pairing record refers to
// the join secret and the seed by their secure store names and does not hold either value.
const QString kPairingOps = QString::fromLatin1(SyncSpaceIdentity::kOperationsNamespace);
const QString kPairingRecord = QStringLiteral("pairing");
const QString kJoinRecord = QStringLiteral("join");
// These lengths are compared with QString::size(), so they count UTF-16 units. The code is
// measured after its separators are gone.
constexpr int kPairingCodeLength = 10;
constexpr int kPairingNameLength = 80;
constexpr int kPairingKeyLength = 43;

[[noreturn]] void invalidPairing() { throw FormatError(QStringLiteral("invalid_pairing")); }

// Accepts 24 capital letters and the digits 2 to 9, 32 symbols in all; I, O, 0 and 1 are refused.
// Lower case is refused here too, so pairingCode raises the case first.
bool isPairingSymbol(QChar c) {
  const char16_t u = c.unicode();
  return ((u >= 'A' && u <= 'Z') && u != 'I' && u != 'O') || (u >= '2' && u <= '9');
}

// None of these characters needs percent-encoding in a query, which is what lets pairingQr append
// a key unescaped. Case is significant in a key, unlike in a code.
bool isPairingKeyCharacter(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
         u == '-';
}

// The query of a "cinderlux://sync-pair" link; nullopt for any other text.
std::optional<QUrlQuery> pairingLinkQuery(const QString& text) {
  // A typed code such as ABCDE-FGHJK has no scheme, so it fails the scheme comparison and the
  // caller goes on to read it as a plain code. Scheme and host ignore case, but the names of the
  // query items do not.
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() ||
      url.scheme().compare(QLatin1String("cinderlux"), Qt::CaseInsensitive) != 0 ||
      url.host().compare(QLatin1String("sync-pair"), Qt::CaseInsensitive) != 0)
    return std::nullopt;
  return QUrlQuery(url);
}

qint64 pairingNowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Loads the client before asking it for the user, and folds three cases into nullopt: no client,
// no user and an empty user id. A value returned here therefore also proves that state->client is
// set.
std::optional<QString> pairingUser(const PairingState& state) {
  if (!state->client) return std::nullopt;
  state->client->load();
  const std::optional<QString> user = state->client->userId();
  if (!user || user->isEmpty()) return std::nullopt;
  return QString(*user);
}

// A route of the joining device: no session, through the space client's queue.
QCoro::Task<Json> sendPublicPairing(PairingState state, QString route, Json body) {
  // The parameters are taken by value because the coroutine frame must own them across the
  // suspension below. A reference could dangle once the caller has returned.
  if (!state->client) throw RelayApiException(QStringLiteral("login_required"), 0);
  QCoro::Task<Json> sending = state->client->requestSpacePublic(route, body);
  Json answer = co_await std::move(sending);
  co_return answer;
}

// A route of the approving device: its space session, the session's space as the expected
// account; through the identity's request seam when one is set.
QCoro::Task<Json> sendApproverPairing(PairingState state, QString route, Json body) {
  // The client is needed even when the request seam is set, because the user comes from it. This
  // check also covers the use of state->client on the path without a seam.
  const std::optional<QString> user = pairingUser(state);
  if (!user) throw RelayApiException(QStringLiteral("login_required"), 0);
  const QString path = SyncRoutes::space(route);
  if (state->request) {
    QCoro::Task<Json> sending = state->request(path, *user, "POST", body);
    Json answer = co_await std::move(sending);
    co_return answer;
  }
  QCoro::Task<Json> sending = state->client->requestAccount(path, *user, "POST", body);
  Json answer = co_await std::move(sending);
  co_return answer;
}

// Deletes the secrets a pairing record names: its join secret and its seed.
QCoro::Task<void> dropPairingSecrets(PairingState state, Json record) {
  // Callers clear the settings before they come here, so the record is passed as a copy. A
  // reference missing from it is skipped and the other one is still handled.
  if (const std::optional<QString> keyRef = jsonString(record, "key_ref")) {
    QCoro::Task<void> removing = state->secure.remove(*keyRef);
    co_await std::move(removing);
  }
  if (const std::optional<QString> ref = jsonString(record, "ref")) {
    QCoro::Task<void> removing = state->secure.remove(*ref);
    co_await std::move(removing);
  }
}

// The key pair stored under the reference, else a new one stored there.
QCoro::Task<PairingKeyPair> pairingKeys(PairingState state, QString keyRef) {
  QCoro::Task<std::optional<QString>> reading = state->secure.read(keyRef);
  const std::optional<QString> stored = co_await std::move(reading);
  // A start repeated under the same request id arrives with the same reference, finds the seed of
  // the first attempt and so announces the same public key again.
  if (stored) {
    std::optional<PairingKeyPair> keys;
    // Only a seed that cannot be decoded or turned into a key pair is replaced. A failing read of
    // the secure store happened before this block and goes to the caller.
    try {
      keys = SpaceCrypto::pairingKeyPairFromSeed(SpaceCrypto::decode(*stored));
    } catch (const std::exception& error) {
      CDL_WARN("sync") << "An unreadable pairing seed is replaced:" << error.what();
    }
    if (keys) {
      // g++ 12: see docs/ARCHITECTURE.md
      const PairingKeyPair found = *keys;
      co_return found;
    }
  }
  // The seed is stored before the keys are returned. If the write fails, the start ends here and
  // no public key is sent whose seed this device could not read back.
  PairingKeyPair keys = SpaceCrypto::newPairingKeyPair();
  QCoro::Task<void> writing = state->secure.write(keyRef, SpaceCrypto::encode(keys.seed));
  co_await std::move(writing);
  co_return keys;
}

std::optional<Json> readPairingRecord(const PairingState& state, const QString& key) {
  Json value;
  // Text that does not parse, the null left by removePairingRecords and any other value that is
  // not an object all count as no pairing.
  try {
    value = ConfigurationDatabase::readSetting(*state->db, kPairingOps, key);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  return value;
}

// Both records have to go together. A join record left behind would give the next start the old
// request id, and with it the references of secrets that are being deleted.
void removePairingRecords(const PairingState& state) {
  ConfigurationDatabase::writeSetting(*state->db, kPairingOps, kPairingRecord, nullptr);
  ConfigurationDatabase::writeSetting(*state->db, kPairingOps, kJoinRecord, nullptr);
}

// The identity's members over the same state, for a call that may outlive its object.
SyncSpaceIdentity pairingIdentity(const PairingState& state) {
  // The request seam is not a constructor argument, so it is handed over separately; otherwise the
  // new object would not use the one that was set.
  SyncSpaceIdentity identity(*state->db, state->client, state->secure);
  identity.setRequest(state->request);
  return identity;
}

// Forgets the pairing here first and tells the platform afterwards. The records are cleared before
// the first co_await, so a claim already under way finds no record when its answer arrives and
// discards that answer.
QCoro::Task<void> cancelIdentityPairing(PairingState state) {
  const std::optional<Json> pending = readPairingRecord(state, kPairingRecord);
  removePairingRecords(state);
  if (!pending) co_return;
  const Json stored = *pending;
  // The seed can go before the request because the cancel does not use it. The join secret has to
  // stay until it has been read for the body.
  if (const std::optional<QString> keyRef = jsonString(stored, "key_ref")) {
    QCoro::Task<void> removing = state->secure.remove(*keyRef);
    co_await std::move(removing);
  }
  // A record without a reference gives an empty string, which skips both the read and the removal;
  // the body then carries a null join_secret.
  const QString ref = jsonString(stored, "ref").value_or(QString());
  std::optional<QString> secret;
  if (!ref.isEmpty()) {
    QCoro::Task<std::optional<QString>> reading = state->secure.read(ref);
    secret = co_await std::move(reading);
  }
  const Json body = {{"pairing_id", stored.value("pairing_id", Json())},
                     {"join_secret", secret ? Json(toStd(*secret)) : Json(nullptr)}};
  QCoro::Task<Json> sending = sendPublicPairing(state, QStringLiteral("/pairings/cancel"), body);
  // A co_await is not allowed inside a catch handler, so the failure is kept and the removal runs
  // after the handler. Even a missing client surfaces at the co_await in the try, since a
  // coroutine stores its exception in the task.
  std::exception_ptr failure;
  try {
    co_await std::move(sending);
  } catch (...) {
    failure = std::current_exception();
  }
  // The secret goes whether or not the platform heard of the cancel.
  if (!ref.isEmpty()) {
    QCoro::Task<void> removing = state->secure.remove(ref);
    co_await std::move(removing);
  }
  // The caller learns of the failed request although the pairing is already gone here. The start
  // and claim paths log it and carry on, while cancelPairing passes it to its own caller.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// ---- codes and links ------------------------------------------------------------------------

QString SyncSpaceIdentity::pairingCode(const QString& text) {
  // Reduces typed text or a link to the bare code: " abcde-fghjk " is trimmed, is no link, loses
  // its hyphen and becomes ABCDEFGHJK. A link without a code item yields an empty string, which
  // the length check refuses.
  QString source = text.trimmed();
  if (const std::optional<QUrlQuery> query = pairingLinkQuery(source))
    source = query->queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
  QString code;
  for (const QChar c : std::as_const(source)) {
    // Separators are dropped wherever they stand, so "ABC DE FG-HJK" is accepted without regard to
    // how it is grouped.
    if (c.isSpace() || c == QLatin1Char('-')) continue;
    code.append(c.toUpper());
  }
  if (code.size() != kPairingCodeLength) invalidPairing();
  for (const QChar c : std::as_const(code))
    if (!isPairingSymbol(c)) invalidPairing();
  return code;
}

// The code is normalised first, so an invalid one throws and no link is built. The key is appended
// as given; its form is checked by pairingKey when the link is read.
QString SyncSpaceIdentity::pairingQr(const QString& code, const std::optional<QString>& publicKey) {
  QString link = QStringLiteral("cinderlux://sync-pair?code=") + pairingCode(code);
  if (publicKey) link += QStringLiteral("&k=") + *publicKey;
  return link;
}

// Returns nullopt for a plain code, for a link without a k item and for a key of the wrong length
// or alphabet. Unlike pairingCode it does not throw.
std::optional<QString> SyncSpaceIdentity::pairingKey(const QString& text) {
  const std::optional<QUrlQuery> query = pairingLinkQuery(text);
  if (!query || !query->hasQueryItem(QStringLiteral("k"))) return std::nullopt;
  const QString key = query->queryItemValue(QStringLiteral("k"), QUrl::FullyDecoded);
  if (key.size() != kPairingKeyLength) return std::nullopt;
  for (const QChar c : key)
    if (!isPairingKeyCharacter(c)) return std::nullopt;
  return key;
}

// Cuts the name to 80 UTF-16 units. With 79 letters followed by an emoji, which takes two units,
// the cut leaves the first half at the end; that half is dropped and 79 units remain.
QString SyncSpaceIdentity::_pairingName(const DeviceDescriptor& device) {
  QString name = device.name.left(kPairingNameLength);
  // A cut between the halves of a surrogate pair would send half a character.
  if (name.size() == kPairingNameLength && name.back().isHighSurrogate()) name.chop(1);
  return name;
}

// The name depends on the request id alone, so as long as the join record stands, a repeated start
// looks for its seed under the same name.
QString SyncSpaceIdentity::_pairingKeyRef(const QString& requestId) {
  return QStringLiteral("cdl.sync-space.pairing-key.") + requestId;
}

// Expiry is not checked here: an expired record is still returned until the next start replaces
// it.
std::optional<Json> SyncSpaceIdentity::pendingPairing() const {
  return readPairingRecord(state_, kPairingRecord);
}

// ---- the joining device ---------------------------------------------------------------------

namespace {

// Shows a still valid pairing of the same mode again, and otherwise clears the old one and asks
// the platform for a new one. Without keyOnly the device must not have a space yet; with it, an
// existing session is allowed.
QCoro::Task<Json> startIdentityPairing(PairingState state, bool keyOnly) {
  if (!keyOnly && pairingUser(state))
    throw RelayStateError(QStringLiteral("sync_space_already_connected"));
  if (const std::optional<Json> pending = readPairingRecord(state, kPairingRecord)) {
    // A record without expiresAt counts as 0 and so as expired. The time is compared with this
    // device's own clock in milliseconds.
    const bool valid = jsonInt(*pending, "expiresAt").value_or(0) > pairingNowMs();
    const bool sameMode = jsonBool(*pending, "key_only").value_or(false) == keyOnly;
    if (valid && sameMode) {
      // g++ 12: see docs/ARCHITECTURE.md
      const Json shown = *pending;
      co_return shown;
    }
    if (valid) {
      // A pairing of the other mode must not be claimed as this one.
      QCoro::Task<void> cancelling = cancelIdentityPairing(state);
      // A failed cancel does not stop the new start, because the local records were cleared before
      // the request went out.
      try {
        co_await std::move(cancelling);
      } catch (const std::exception& error) {
        CDL_WARN("sync") << "The pairing of the other mode was dropped here only:" << error.what();
      }
    } else {
      // The expired record goes with its join record, so that a start failing after this one
      // keeps its own request id, secret and key for the next.
      removePairingRecords(state);
      // No cancel is sent for an expired pairing; its secrets are just deleted from this device.
      QCoro::Task<void> dropping = dropPairingSecrets(state, *pending);
      co_await std::move(dropping);
    }
  }
  SyncSpaceIdentity identity = pairingIdentity(state);
  // Yields the request id, the join secret and the secret's store reference. While the join record
  // stands these stay the same, so a start repeated after a failure sends an identical body.
  QCoro::Task<Json> proving = identity._proof(kJoinRecord);
  const Json join = co_await std::move(proving);
  const QString requestId = jsonString(join, "request_id").value_or(QString());
  const QString keyRef = SyncSpaceIdentity::_pairingKeyRef(requestId);
  QCoro::Task<PairingKeyPair> keying = pairingKeys(state, keyRef);
  const PairingKeyPair keys = co_await std::move(keying);
  const DeviceDescriptor& device = DeviceDescriptor::current();
  const Json body = {{"request_id", toStd(requestId)},
                     {"join_secret", join.value("secret", Json())},
                     {"name", toStd(SyncSpaceIdentity::_pairingName(device))},
                     {"platform", toStd(device.platform)},
                     {"public_key", toStd(keys.publicKey)}};
  QCoro::Task<Json> sending = sendPublicPairing(state, QStringLiteral("/pairings/start"), body);
  const Json answer = co_await std::move(sending);
  // The answer is checked before anything is saved, so an incomplete one leaves no pairing record
  // that a later claim or cancel would have to work with.
  if (!jsonString(answer, "pairing_id") || !jsonString(answer, "code") ||
      !jsonInt(answer, "expiresAt"))
    throw RelayApiException(QStringLiteral("invalid_response"), 200);
  // The record is the platform's answer plus what this device must remember: where its two secrets
  // are, its public key and the mode. Cancel and claim work from these fields later.
  Json record = answer;
  record["ref"] = join.value("ref", Json());
  record["key_ref"] = toStd(keyRef);
  record["public_key"] = toStd(keys.publicKey);
  record["key_only"] = keyOnly;
  // Written last, so a failure in an earlier step leaves no pairing record, and the next call
  // starts again instead of showing this one.
  ConfigurationDatabase::writeSetting(*state->db, kPairingOps, kPairingRecord, record);
  co_return record;
}

// Returns false when there is no pairing, when it is not approved yet or when it was cancelled or
// replaced meanwhile, and true once the session is adopted. Other outcomes are thrown.
QCoro::Task<bool> claimIdentityPairing(PairingState state) {
  const std::optional<Json> pending = readPairingRecord(state, kPairingRecord);
  if (!pending) co_return false;
  const std::optional<QString> pairingId = jsonString(*pending, "pairing_id");
  std::optional<QString> secret;
  if (const std::optional<QString> ref = jsonString(*pending, "ref")) {
    QCoro::Task<std::optional<QString>> reading = state->secure.read(*ref);
    secret = co_await std::move(reading);
  }
  const Json body = {{"pairing_id", pairingId ? Json(toStd(*pairingId)) : Json(nullptr)},
                     {"join_secret", secret ? Json(toStd(*secret)) : Json(nullptr)}};
  QCoro::Task<Json> sending = sendPublicPairing(state, QStringLiteral("/pairings/claim"), body);
  const Json answer = co_await std::move(sending);

  // Cancelled or replaced while the claim was out: the answer is not this pairing's any more.
  const std::optional<Json> current = readPairingRecord(state, kPairingRecord);
  if (!current || jsonString(*current, "pairing_id") != pairingId) co_return false;
  if (jsonString(answer, "status") == QLatin1String("pending")) co_return false;

  // The space may come as spaceId or as userId. With neither, the claim ends before a key or
  // session is stored.
  std::optional<QString> spaceId = jsonString(answer, "spaceId");
  if (!spaceId) spaceId = jsonString(answer, "userId");
  if (!spaceId) throw RelayApiException(QStringLiteral("invalid_response"), 200);

  // A key-only pairing may deliver a key but must not move the device to another space. A device
  // without a session has no user, which differs from the answered space as well, so it is refused
  // too.
  if (jsonBool(*current, "key_only").value_or(false) && pairingUser(state) != spaceId) {
    QCoro::Task<void> cancelling = cancelIdentityPairing(state);
    try {
      co_await std::move(cancelling);
    } catch (const std::exception& error) {
      CDL_WARN("sync") << "A mismatched pairing was dropped here only:" << error.what();
    }
    throw RelayStateError(QStringLiteral("pairing_space_mismatch"));
  }

  // The key is opened and saved before the session is adopted. An envelope that does not open
  // throws here, leaving the device without the new session and with its pairing record in place.
  const Json envelope = answer.value("key_envelope", Json());
  const std::optional<QString> keyRef = jsonString(*current, "key_ref");
  if (envelope.is_object() && keyRef) {
    QCoro::Task<std::optional<QString>> reading = state->secure.read(*keyRef);
    const std::optional<QString> seed = co_await std::move(reading);
    // Without an envelope, a key reference or a stored seed the claim still goes on, and the
    // device joins without receiving the space key.
    if (seed) {
      const SpaceKey key =
          SpaceCrypto::openEnvelope(envelope, SpaceCrypto::decode(*seed), *spaceId);
      SyncSpaceIdentity identity = pairingIdentity(state);
      QCoro::Task<void> saving = identity._saveSpaceKey(*spaceId, key);
      co_await std::move(saving);
    }
  }

  if (!state->client) throw RelayApiException(QStringLiteral("login_required"), 0);
  // The session record keeps no copy of the sealed key.
  Json session = answer;
  session.erase("key_envelope");
  QCoro::Task<void> adopting = state->client->adoptSpaceSession(session);
  co_await std::move(adopting);

  // The records go only after the session was adopted, so a failure up to there leaves the pairing
  // for another claim. The deletion then works from the copy in current.
  removePairingRecords(state);
  QCoro::Task<void> dropping = dropPairingSecrets(state, *current);
  co_await std::move(dropping);
  co_return true;
}

// ---- the approving device -------------------------------------------------------------------

QCoro::Task<Json> lookupIdentityPairing(PairingState state, QString text,
                                        std::optional<QString> scannedKey) {
  // Invalid text throws here, before any request is sent.
  const QString code = SyncSpaceIdentity::pairingCode(text);
  // A link's own key counts as scanned: the platform must not swap it.
  const std::optional<QString> linkKey = SyncSpaceIdentity::pairingKey(text);
  const Json body = {{"code", toStd(code)}};
  QCoro::Task<Json> sending = sendApproverPairing(state, QStringLiteral("/pairings/lookup"), body);
  const Json answer = co_await std::move(sending);
  const std::optional<QString> publicKey = jsonString(answer, "public_key");
  // Each key that was given is compared with the platform's, and an answer without a public_key
  // counts as a mismatch.
  if ((scannedKey && scannedKey != publicKey) || (linkKey && linkKey != publicKey))
    throw RelayStateError(QStringLiteral("pairing_key_mismatch"));
  co_return answer;
}

QCoro::Task<void> approveIdentityPairing(PairingState state, QString text,
                                         std::optional<QString> publicKey, QString watchGroupId,
                                         std::optional<QString> watchGroupName) {
  const QString code = SyncSpaceIdentity::pairingCode(text);
  const std::optional<QString> linkKey = SyncSpaceIdentity::pairingKey(text);
  // Unlike in the lookup, both keys are known beforehand, so a mismatch ends the approval before a
  // request goes out.
  if (linkKey && publicKey && *linkKey != *publicKey)
    throw RelayStateError(QStringLiteral("pairing_key_mismatch"));
  const std::optional<QString> user = pairingUser(state);
  std::optional<SpaceKey> key;
  if (user) {
    QCoro::Task<std::optional<SpaceKey>> loading =
        SyncSpaceIdentity::storedSpaceKey(*state->db, state->secure, *user);
    key = co_await std::move(loading);
  }
  Json body = {{"code", toStd(code)}, {"watch_group_id", toStd(watchGroupId)}};
  if (watchGroupName) body["watch_group_name"] = toStd(*watchGroupName);
  // The envelope needs this device's space key, its user and the joiner's public key. If one is
  // missing the approval is still sent, and the joining device gets the space without its key.
  if (key && user && publicKey)
    body["key_envelope"] = SpaceCrypto::envelope(*key, *publicKey, *user);
  QCoro::Task<Json> sending = sendApproverPairing(state, QStringLiteral("/pairings/approve"), body);
  co_await std::move(sending);
}

}  // namespace

// Not a coroutine itself: it passes a shared copy of state_ to one, so the returned task does not
// depend on this object staying alive. The methods below do the same.
QCoro::Task<Json> SyncSpaceIdentity::startPairing(bool keyOnly) {
  return startIdentityPairing(state_, keyOnly);
}

QCoro::Task<bool> SyncSpaceIdentity::claimPairing() { return claimIdentityPairing(state_); }

QCoro::Task<void> SyncSpaceIdentity::cancelPairing() { return cancelIdentityPairing(state_); }

QCoro::Task<Json> SyncSpaceIdentity::lookup(QString text, std::optional<QString> scannedKey) {
  return lookupIdentityPairing(state_, std::move(text), std::move(scannedKey));
}

QCoro::Task<void> SyncSpaceIdentity::approve(QString text, std::optional<QString> publicKey,
                                             QString watchGroupId,
                                             std::optional<QString> watchGroupName) {
  return approveIdentityPairing(state_, std::move(text), std::move(publicKey),
                                std::move(watchGroupId), std::move(watchGroupName));
}

}  // namespace cdl
