#pragma once

#include "core/util/json.h"
#include "data/sources/config/system_source_secure_store.h"
#include "data/storage/sqlite_database.h"
#include "data/sync/space_crypto.h"

#include <QByteArray>
#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace cdl {

class RelaySubscription;
struct DeviceDescriptor;

// The space identity of this device: the space key of each space, the recovery and join secrets
// and the pending space operations. Keys and secrets live only in the secure credential store;
// settings hold the operation records (namespace "sync_space_ops"), which name secrets by
// reference. Values an older installation kept in the clear ("sync_space_keys",
// "sync_space_recovery_keys") move to the secure store on first read and are erased from the
// database files. Main thread only; several processes may share the settings and the store.
class SyncSpaceIdentity {
 public:
  static constexpr const char* kOperationsNamespace = "sync_space_ops";
  static constexpr const char* kLegacyKeysNamespace = "sync_space_keys";
  static constexpr const char* kLegacySecretsNamespace = "sync_space_recovery_keys";
  static constexpr const char* kLegacyCleanupNamespace = "sync_space_key_cleanup";

  // One platform call of the key flows: a platform path of the space family, the account it is
  // for, the method and an optional body; the decoded answer, or what the platform client
  // throws (RelayApiException, RelayStateError "account_changed", network failures).
  using Request = std::function<QCoro::Task<Json>(QString path, QString account, QByteArray method,
                                                  std::optional<Json> body)>;

  // `configuration` outlives the identity and every call it started (a call under way when the
  // identity goes finishes on state of its own); without the space client there is no user and
  // requests fail "login_required". Requests go through the space client's requestAccount until
  // setRequest names another way.
  SyncSpaceIdentity(sql::Database& configuration, QPointer<RelaySubscription> spaceClient,
                    SystemSourceSecureStore secure = SystemSourceSecureStore::instance());
  void setRequest(Request request);

  // Secure-store entries: "sync-space-key:<space id>", and "sync-space-key:<space id>:<kid>" for
  // a key the space replaced (kept so that values sealed with it still open; their ids are
  // listed in the "sync_space_ops" record "replaced-keys:<space id>").
  static QString spaceKeyEntry(const QString& spaceId);
  static QString replacedKeyEntry(const QString& spaceId, const QString& kid);
  // "cdl.sync-space.<operation>.<request id>".
  static QString secretReference(const QString& operation, const QString& requestId);

  // The user id of the space client's stored session (a space session's is its space id).
  std::optional<QString> userId() const;

  // The stored key of a space, a plain copy of an older installation moved first; nullopt when
  // none is stored, it cannot be read, or the store refuses access.
  static QCoro::Task<std::optional<SpaceKey>> storedSpaceKey(sql::Database& configuration,
                                                             SystemSourceSecureStore secure,
                                                             QString spaceId);
  // storedSpaceKey of the space, by default that of `userId`; nullopt without an id.
  QCoro::Task<std::optional<SpaceKey>> spaceKey(std::optional<QString> spaceId = std::nullopt);
  // The key of that id: the current one, or one the space replaced; nullopt when neither.
  QCoro::Task<std::optional<SpaceKey>> spaceKeyById(QString spaceId, QString kid);
  // Stores the key as the space's current one; a different current key is kept as a replaced
  // one first. An older installation's plain row is erased. Store failures pass on, and a
  // store that refuses to say what is stored refuses the save (nothing is overwritten unseen).
  QCoro::Task<void> _saveSpaceKey(QString spaceId, SpaceKey key);
  // Deletes the space's current key (the space is forgotten) and erases an older plain row.
  QCoro::Task<void> _forgetSpaceKey(QString spaceId);

  // Makes sure this device holds the space's current key, establishing one for a keyless
  // space and uploading a missing key backup; true when it holds the key afterwards. A key the
  // space replaced is kept under its id, not deleted, and becomes current again when the space
  // names it; only a key made by this same call that another device beat to establishment is
  // dropped. Platform and store failures pass on.
  QCoro::Task<bool> ensureSpaceKey();

  // The operation record under a key of "sync_space_ops"; nullopt when absent or not an object.
  std::optional<Json> _read(const QString& key) const;
  // Stores the record, or JSON null for none.
  void _write(const QString& key, const std::optional<Json>& value);
  // The pending record {"request_id", "ref", "space"} of an operation with "secret" added: the
  // same record again while its secret is readable and no other secret is supplied, else a new
  // request id with the supplied or a new secret, stored under its reference first.
  QCoro::Task<Json> _proof(QString operation, std::optional<QString> spaceId = std::nullopt,
                           std::optional<QString> supplied = std::nullopt);
  // A recovery or join secret by reference; an older installation's plain copy is moved into
  // the secure store and erased from the database files on its first read. nullopt when none.
  QCoro::Task<std::optional<QString>> _recoverySecret(QString ref);
  // Sends the pending rotation (the proof of its secret, the key backup when a key is stored)
  // and records the new recovery version. "recovery_key_superseded" abandons the rotation;
  // every failure passes on, and any other keeps the record for a retry.
  QCoro::Task<Json> _rotate(QString spaceId, Json proof);

  // ---- creating a space, recovering it, its recovery key ----------------------------------
  // Creates a space named "space_" + the pending request id, stores its key, adopts its session
  // and gives its recovery key text. RelayStateError "sync_space_already_connected" while a
  // space session is stored. An answer naming another space is refused with FormatError
  // "Invalid sync space session" and stores no session and no recovery record; the pending
  // record and the key stay for a retry, which sends the same request, proof and key.
  QCoro::Task<QString> create();
  // Recovers the space of a recovery key text: the key of a returned backup is stored, the
  // session adopted. FormatError "invalid_recovery_key" for a text that does not parse, before
  // anything is sent; platform refusals pass on and keep the pending record; an answer naming
  // another space is refused like create's; a backup that does not open stores nothing.
  QCoro::Task<void> recover(QString recoveryKey);
  // (space id, secret) of a recovery key text, blanks and line breaks around it allowed;
  // FormatError "invalid_recovery_key" for anything else.
  static std::pair<QString, QString> parseRecovery(const QString& text);
  // "CDL1." + the space id without "space_" + "." + the secret.
  static QString recoveryKeyText(const QString& spaceId, const QString& secret);
  // Checks that the answer is a space session (FormatError "Invalid sync space session"
  // before anything is written), then writes the recovery record of its user id with the
  // pending record's ref and the answer's recovery version, then stores the session.
  QCoro::Task<void> _adopt(Json answer, Json pending);
  // The recovery key text while this device holds the secret of the space's current recovery
  // version; nullopt without a session, a recovery record, its secret, or after another device
  // rotated. Platform failures pass on.
  QCoro::Task<std::optional<QString>> recoveryKey();
  // Replaces the recovery secret of the current space; gives the new key text.
  // RelayStateError "login_required" without a session; failures of `_rotate` pass on.
  QCoro::Task<QString> rotateRecovery();

  // ---- device pairing: the joining device's pending pairing, lookup and approval -----------
  // The 10 symbols of a pairing code (A-H, J-N, P-Z, 2-9) in upper case, blanks and "-"
  // removed; of a "cinderlux://sync-pair" link its `code`. FormatError "invalid_pairing" for
  // anything else.
  static QString pairingCode(const QString& text);
  // "cinderlux://sync-pair?code=<code>", then "&k=<key>" when a key is given; the errors of
  // pairingCode.
  static QString pairingQr(const QString& code,
                           const std::optional<QString>& publicKey = std::nullopt);
  // The `k` of a pairing link when it is 43 base64url characters; nullopt otherwise.
  static std::optional<QString> pairingKey(const QString& text);
  // The device's name as a pairing sends it: its first 80 UTF-16 code units.
  static QString _pairingName(const DeviceDescriptor& device);
  // "cdl.sync-space.pairing-key.<request id>": where the pairing seed is stored.
  static QString _pairingKeyRef(const QString& requestId);
  // The "pairing" record of "sync_space_ops": the start answer with "ref", "key_ref",
  // "public_key" and "key_only"; nullopt when none is pending.
  std::optional<Json> pendingPairing() const;
  // Starts a pairing, or gives the pending one while it is valid and of the same mode (one of
  // the other mode is cancelled first). A start retried after a failure sends the same request
  // id, join secret and public key. StateError "sync_space_already_connected" with a space
  // session unless key-only; platform failures pass on and keep the join record.
  QCoro::Task<Json> startPairing(bool keyOnly = false);
  // Asks whether the pending pairing was approved; on approval stores the key of the envelope
  // (when one came) and the space session, removes the records and secrets, and gives true.
  // False without a pairing, while "pending", and when the pairing was cancelled or replaced
  // during the request (nothing of the answer kept). Key-only: an approval for another space
  // cancels and fails StateError "pairing_space_mismatch"; an envelope that does not open fails
  // with its error, keeping the records and storing no session.
  QCoro::Task<bool> claimPairing();
  // Forgets the pending pairing at once and tells the platform; the secrets go even when the
  // request fails, whose error passes on.
  QCoro::Task<void> cancelPairing();
  // The platform's pairing map of a code or a pairing link (FormatError "invalid_pairing"
  // before anything is sent). A scanned key, and the `k` of a link, must be the answer's
  // `public_key`: StateError "pairing_key_mismatch" otherwise.
  QCoro::Task<Json> lookup(QString text, std::optional<QString> scannedKey = std::nullopt);
  // Approves the code into the watch group (a new one when named), with the space key sealed to
  // the public key when this device holds it. The errors of pairingCode, and
  // "pairing_key_mismatch" when the text is a link whose `k` is not the public key, before
  // anything is sent.
  QCoro::Task<void> approve(QString text, std::optional<QString> publicKey, QString watchGroupId,
                            std::optional<QString> watchGroupName = std::nullopt);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace cdl
