#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "core/util/json.h"

namespace cdl {

class AccountSyncService;
class LibrarySync;
class SpaceModel;

// One looked-up Connector binding awaiting the user's confirmation; only
// SpaceModel::lookupConnectorBinding makes one, and only the model that made it approves it.
class ConnectorApproval {
 public:
  SpaceModel* model() const { return model_; }
  // The account (space) current at the lookup.
  const QString& spaceId() const { return spaceId_; }
  // The binding code as given to the lookup.
  const QString& code() const { return code_; }
  // The space key sealed for the Connector's public key; none unless both keys were there.
  const std::optional<Json>& keyEnvelope() const { return keyEnvelope_; }
  const QString& name() const { return name_; }
  // The Connector asked for the space key (purpose "space_key").
  bool wantsSpaceKey() const { return wantsSpaceKey_; }
  bool connectorKeyAbsent() const { return connectorKeyAbsent_; }
  // Also true when no Connector key came: the space key is then not read.
  bool spaceKeyAbsent() const { return spaceKeyAbsent_; }

 private:
  friend class SpaceModel;
  ConnectorApproval() = default;

  QPointer<SpaceModel> model_;
  QString spaceId_;
  QString code_;
  std::optional<Json> keyEnvelope_;
  QString name_;
  bool wantsSpaceKey_ = false;
  bool connectorKeyAbsent_ = true;
  bool spaceKeyAbsent_ = true;
};

// The one way screens and the player reach the space sync engine: a facade over one
// AccountSyncService that notifies `changed` in the same turn as the engine does. What it hands
// out of the engine's records is a const copy made per call, so a held value never changes
// and cannot reach the engine; only `resources` is shared, rebuilt when the store's media
// revision moves. Tasks report every failure through themselves. Once the engine is gone
// the model answers as a model without sync does, and its tasks fail "account_changed".
// Main thread only.
class SpaceModel : public QObject {
  Q_OBJECT
 public:
  explicit SpaceModel(AccountSyncService& sync, QObject* parent = nullptr);
  ~SpaceModel() override;

  // A model without a sync engine: sync off, no resume record, samples and rules ignored.
  static std::shared_ptr<SpaceModel> off();
  // The model over a library's engine; off() for an engine that is not the space sync engine.
  static std::shared_ptr<SpaceModel> over(LibrarySync& engine);

  // The engine it wraps (never replaced); null once the engine is gone or for off().
  AccountSyncService* sync() const;

  // ---- what the player uses (a player test may stand in for these) -------------------------
  virtual bool enabled() const;
  // Begins the local playback session: the synchronised progress record to resume from, or
  // none (also for a resource the space does not know).
  virtual const std::optional<Json> begin(const QString& localId, const QString& localSession);
  // event: "pause", "complete", "seek_before", "exit" or none for a periodic sample.
  virtual void sample(const QString& localId, const QString& localSession, qint64 positionMs,
                      qint64 durationMs, std::optional<QString> event, bool completed);
  virtual void end(const QString& localId, const QString& localSession);
  // The subtitle rule of the resource as this device shows it (members "enabled", "language",
  // "bilingual", "saved_subtitle_uid", "origin"), or none.
  virtual const std::optional<OrderedJson> subtitleRule(const QString& localId);
  // Kept as a local edit and uploaded by a later cycle; callers save only while enabled().
  virtual QCoro::Task<void> saveSubtitleRule(QString localId, OrderedJson rule, bool onlyResource);

  // ---- the engine's state ------------------------------------------------------------------
  // One sync cycle; a running one is joined.
  QCoro::Task<void> refresh();
  std::optional<QString> accountId() const;
  bool usesSpaceSession() const;
  std::optional<QString> spaceId() const;
  bool anonymous() const;
  bool hasLinkedAccount() const;
  std::optional<QString> linkedEmail() const;
  std::optional<QString> localDeviceId() const;
  bool spaceAdmin() const;
  int pendingCount() const;
  int pendingProgressUploads() const;
  int pendingProgressUnmapped() const;
  // The e-mail account client's address.
  std::optional<QString> email() const;
  // "role" of this device's cached registration; none without account or registration.
  std::optional<QString> deviceRole() const;
  // Moves with every changed shared media record: a screen reloads shared media fields on it.
  qint64 mediaRevision() const;

  // ---- frozen views ------------------------------------------------------------------------
  const Json spaceProfile() const;
  const std::vector<OrderedJson> devices() const;
  const std::vector<OrderedJson> watchGroups() const;
  const std::vector<OrderedJson> spaceConnectors() const;
  const std::vector<OrderedJson> spaceServices() const;
  // Every "resource_binding" record of the account, the same list until the store's media
  // revision moves; empty without account.
  std::shared_ptr<const std::vector<OrderedJson>> resources() const;
  // How many there are, counted by the store (not read) unless they are read already.
  int resourceCount() const;
  // The count when it is known for the current revision, without reading.
  std::optional<int> knownResourceCount() const;
  // Counts them on a pool thread (through a connection of its own) when the count is not known,
  // and signals `changed` once it is.
  QCoro::Task<void> countResources();
  const std::vector<OrderedJson> sourceBindings() const;
  // The device's cached name, else the id.
  QString deviceName(const QString& deviceId) const;
  const std::optional<OrderedJson> resourceBinding(const QString& localId) const;
  // What this device knows of a resource's progress; never null.
  const OrderedJson cachedProgress(const QString& resourceUid) const;
  // The platform's progress, then cachedProgress.
  QCoro::Task<OrderedJson> currentProgress(QString resourceUid);
  const std::vector<OrderedJson> cachedHistory(const QString& resourceUid) const;
  QCoro::Task<std::vector<OrderedJson>> history(QString resourceUid);
  // The shared document as shown here: its copy with this device's pending proposals.
  QCoro::Task<OrderedJson> readConfig(QString documentId);

  // ---- local actions -----------------------------------------------------------------------
  QCoro::Task<void> restore(QString resourceUid, QString checkpointId, qint64 baseVersion);
  // "watched", "unwatched" or "clear".
  QCoro::Task<void> setStateFor(QString localId, QString state);
  QCoro::Task<void> replaceResource(QString localId);
  QCoro::Task<void> patchConfig(QString documentId, OrderedJson patch);

  // ---- devices, groups, sync on and off, accounts ------------------------------------------
  // Registers this device in the account (by default the current one, which must exist) and
  // notifies; "account_changed" without notifying when the account moved meanwhile.
  QCoro::Task<void> prepareDevice(std::optional<QString> account = std::nullopt);
  QCoro::Task<void> loadSpaceOverview();
  QCoro::Task<void> loadWatchGroups();
  QCoro::Task<void> setDeviceWatchGroup(QString deviceId, QString watchGroupId,
                                        std::optional<QString> newGroupName = std::nullopt);
  QCoro::Task<void> revokeDevice(QString deviceId);
  QCoro::Task<void> reactivateDevice();
  QCoro::Task<void> enable();
  void disable();
  // Sync off, the space's data on this device forgotten, the space session signed out.
  QCoro::Task<void> leaveSpace();
  // Sync off, the e-mail account signed out.
  QCoro::Task<void> logoutEmail();
  QCoro::Task<void> linkEmailAccount();
  QCoro::Task<void> login(QString email, QString password);
  QCoro::Task<void> requestRegistration(QString email);
  QCoro::Task<void> completeRegistration(QString email, QString code, QString password);

  // ---- space creation and recovery ---------------------------------------------------------
  // The new space's recovery key text.
  QCoro::Task<QString> createSpace();
  // Moves this device's local data into the space just created and registers the device.
  QCoro::Task<void> prepareCreatedSpace(QString recoveryKey);
  // With `reactivate` (a revoked device), the key's space and the expected one must be the
  // current account ("account_changed" before anything is sent); the device is then restored
  // instead of registered.
  QCoro::Task<void> recover(QString recoveryKey, std::optional<QString> expectedSpaceId,
                            bool reactivate);
  // "space_" + the key's UUID part; FormatError "invalid_recovery_key".
  static QString recoverySpaceId(const QString& recoveryKey);
  // The new recovery key text; registers this device and tries once more when the platform
  // answers "sync_device_required".
  QCoro::Task<QString> rotateRecovery();
  QCoro::Task<std::optional<QString>> recoveryKey();

  // ---- device pairing ----------------------------------------------------------------------
  // The pending pairing with "safety_code" added.
  QCoro::Task<Json> startPairing(bool keyOnly);
  // True once joined (or, key-only, the key received): the device registered and syncing.
  QCoro::Task<bool> claimPairing(bool keyOnly);
  QCoro::Task<void> cancelPairing();
  // The pairing of a code with "safety_code" added. A public key scanned from the joining
  // device's link, or the `k` of a link typed as the code, must be the one the platform
  // names: "pairing_key_mismatch" otherwise.
  QCoro::Task<Json> lookupPairing(QString code, std::optional<QString> publicKey = std::nullopt);
  QCoro::Task<void> approvePairing(QString code, std::optional<QString> publicKey,
                                   QString watchGroupId,
                                   std::optional<QString> newGroupName = std::nullopt);
  // The normal form of a pairing code or link; FormatError "invalid_pairing".
  static QString pairingCode(const QString& text);
  // A copy of a pairing map with "safety_code": that of its "public_key", null without one.
  static Json _pair(const Json& pairing);

  // ---- Connector binding -------------------------------------------------------------------
  // Looks a Connector's binding code up; with its public key and a stored space key, the key
  // is sealed for it.
  QCoro::Task<ConnectorApproval> lookupConnectorBinding(QString code,
                                                        std::optional<QString> connectorKey);
  // Approves on the platform; the sealed key goes with it only when the Connector asked for
  // it. "invalid_approval" for another model's approval or a device that is not the admin,
  // "space_key_missing" (nothing sent) when the key is wanted but could not be sealed.
  QCoro::Task<void> approveConnectorBinding(ConnectorApproval approval);

  // ---- errors and the end ------------------------------------------------------------------
  // The short code screens translate: a platform error's code, a state error's message,
  // "sync_unavailable" for anything else.
  static QString failureCode(std::exception_ptr error);
  // No notification reaches the model's listeners afterwards; the engine stays as it is.
  void dispose();

 signals:
  void changed();

 protected:
  // A model without an engine (off(), and test stand-ins for the player's part).
  SpaceModel();

 private:
  void _changed();
  // The engine, or RelayStateError "account_changed" once it is gone.
  AccountSyncService& live() const;
  // The current account id, or RelayStateError "login_required".
  QString currentAccount() const;

  QPointer<AccountSyncService> sync_;
  bool disposed_ = false;
  struct ResourceCache {
    QString account;
    qint64 revision = -1;
    std::shared_ptr<const std::vector<OrderedJson>> records;
    std::optional<int> count;
  };
  mutable ResourceCache resources_;
  bool countingResources_ = false;
};

}  // namespace cdl
