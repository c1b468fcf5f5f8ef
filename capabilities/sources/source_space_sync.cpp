/*
 * Keeps the network sources of this device and those of the account's shared space in step.
 * install() hooks a sync into the engine, and run() does one pass: it drops bindings whose
 * configuration is gone, binds local sources to shared ones, reconciles connection and secret,
 * adopts shared sources that are new here, and finally merges scan visibility. Both merges are
 * three-way, comparing local state, the space's values and the record of the last agreement, which
 * is written last. The work is spread over awaits, after which checkAlive() tests that engine and
 * manager still exist.
 */
#include "capabilities/sources/source_space_sync.h"

#include <QRegularExpression>
#include <algorithm>

#include "capabilities/sources/source_manager.h"
#include "core/async/await_future.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/remote_access/api_contract.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/space_crypto.h"
#include "data/sync/sync_space_identity.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

// Record types in the sync store. Binding, sync and visibility records are keyed by the local
// instance id, dismissed ones by the shared source uid.
const QString kSpaceSourceBinding = QStringLiteral("source_binding");
const QString kSpaceSourceDismissed = QStringLiteral("source_dismissed");
const QString kSpaceSourceSyncRecord = QStringLiteral("source_sync");
const QString kSpaceSourceVisibility = QStringLiteral("source_visibility");

// The kinds that take part in the sync; configurations and shared sources of another kind are
// passed over.
bool spaceNetworkKind(SourceKind kind) {
  return kind == SourceKind::smb || kind == SourceKind::webdav || kind == SourceKind::ftp ||
         kind == SourceKind::sftp;
}

// Gives a null text for a non-object, a missing key or a value that is not a string, so malformed
// data reads the same as absent data.
QString spaceSourceText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? fromStd(found->get<std::string>())
                                                     : QString();
}

// Gives JSON null for a missing key, so callers cannot tell it from a key that holds null.
OrderedJson spaceSourceMember(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return OrderedJson();
  auto found = object.find(key);
  return found != object.end() ? *found : OrderedJson();
}

OrderedJson orderedFromPlain(const Json& value) { return OrderedJson::parse(value.dump()); }

// The distinct texts of a list value, sorted.
QStringList spaceSourceTextList(const OrderedJson& value) {
  QStringList out;
  if (!value.is_array()) return out;
  for (const OrderedJson& entry : value)
    if (entry.is_string()) out << fromStd(entry.get<std::string>());
  out.removeDuplicates();
  out.sort();
  return out;
}

OrderedJson spaceSourceJsonList(const QStringList& list) {
  OrderedJson out = OrderedJson::array();
  for (const QString& entry : list) out.push_back(toStd(entry));
  return out;
}

}  // namespace

SourceSpaceSync::SourceSpaceSync(AccountSyncService& engine, SourceManager& manager)
    : engine_(&engine), manager_(&manager) {}

void SourceSpaceSync::install(AccountSyncService& engine, SourceManager& manager) {
  // An engine keeps the first sync installed; a second call changes nothing.
  if (engine.hasSourceSync()) return;
  auto sync = std::make_shared<SourceSpaceSync>(engine, manager);
  engine.setSourceSync([sync](QString account) { return runShared(sync, std::move(account)); });
}

// Holds the object by shared pointer for the length of the pass, so that it stays alive across the
// awaits in run() even if the engine drops its callback meanwhile.
QCoro::Task<bool> SourceSpaceSync::runShared(std::shared_ptr<SourceSpaceSync> self,
                                             QString account) {
  QCoro::Task<bool> running = self->run(std::move(account));
  const bool changed = co_await std::move(running);
  co_return changed;
}

// The one form in which a connection is published, compared and recorded. A field added here makes
// connections recorded without it look edited on this device.
OrderedJson SourceSpaceSync::connectionOf(const SourceConfig& config) {
  OrderedJson connection = OrderedJson::object();
  connection["kind"] = toStd(source_kind::name(config.kind));
  connection["address"] = toStd(config.address.trimmed());
  connection["username"] = toStd(config.username);
  connection["domain"] = toStd(config.domain);
  // A stored configuration always has one (the kind's own when none was chosen); one not yet
  // read back would otherwise look changed.
  connection["browse_mode"] = toStd(config.effectiveBrowseMode());
  return connection;
}

// Sources reached over a remote route are left out here; those published through a connector are
// bound by their proxy name in run().
bool SourceSpaceSync::eligible(const SourceConfig& config) {
  return spaceNetworkKind(config.kind) && !config.remote && !config.presetId;
}

QString SourceSpaceSync::identity(const OrderedJson& connection) {
  QString address = spaceSourceText(connection, "address").trimmed().toLower();
  while (address.endsWith(QLatin1Char('/'))) address.chop(1);
  return spaceSourceText(connection, "kind") + QLatin1Char('|') + address + QLatin1Char('|') +
         spaceSourceText(connection, "username");
}

// Text for comparing objects regardless of key order: {"b":1,"a":2} and {"a":2,"b":1} both give
// the second form. Only the top level is sorted, which is enough for the flat connection objects.
QString SourceSpaceSync::canonical(const OrderedJson& value) {
  if (!value.is_object()) return fromStd(value.dump());
  QStringList keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys << fromStd(it.key());
  std::sort(keys.begin(), keys.end());
  OrderedJson sorted = OrderedJson::object();
  for (const QString& key : keys) sorted[toStd(key)] = value.at(toStd(key));
  return fromStd(sorted.dump());
}

void SourceSpaceSync::checkAlive() const {
  if (!engine_ || !manager_) throw RelayStateError(QStringLiteral("account_changed"));
}

// Always gives an object, empty when the document or its values are missing, so callers can look
// up members without a check.
OrderedJson SourceSpaceSync::valuesOf(const QString& uid) {
  const OrderedJson document = engine_->config(QStringLiteral("source:") + uid);
  const OrderedJson values = spaceSourceMember(document, "values");
  return values.is_object() ? values : OrderedJson::object();
}

// Gives no value for a missing key, a missing secret and one that fails to open alike. A caller
// that has to tell these apart must look at `sealed` itself, as reconcile() does.
std::optional<QString> SourceSpaceSync::openSecret(const QString& account, const QString& uid,
                                                   const OrderedJson& sealed, const SpaceKey* key) {
  if (!key || !sealed.is_object()) return std::nullopt;
  try {
    return SpaceCrypto::openSecret(*key, Json::parse(sealed.dump()), account, uid);
  } catch (const std::exception& error) {
    CDL_DEBUG("sync") << "A shared source secret of" << uid << "does not open:" << error.what();
    return std::nullopt;
  }
}

QCoro::Task<void> SourceSpaceSync::sendPatch(QString sourceId, QString uid, OrderedJson patch) {
  checkAlive();
  // The recorded time and id of the instance's last edit go along with the patch; without a clock
  // record both stay unset.
  const Json clock = ConfigurationDatabase::readSetting(
      engine_->configuration(), QStringLiteral("source_edit_clocks"), sourceId);
  std::optional<qint64> time;
  std::optional<QString> clockId;
  if (clock.is_object()) {
    time = jsonInt(clock, "time");
    clockId = jsonString(clock, "id");
  }
  QFuture<void> upload =
      engine_->patchConfig(QStringLiteral("source:") + uid, patch, time, clockId);
  QCoro::Task<void> waiting = awaitFuture(upload);
  co_await std::move(waiting);
}

// The folder of a scan root in the form used by the space's lists. A missing or empty root is the
// whole source and gives an empty text, while no value means that the engine refused the path and
// the row has to be skipped. A canonical item "Films\2020\" becomes "Films/2020".
std::optional<QString> SourceSpaceSync::folderOf(const OrderedJson& binding,
                                                 const std::optional<QString>& root) {
  if (!root || root->isEmpty()) return QString();
  QString folder;
  try {
    folder = engine_->canonicalItem(binding, *root);
  } catch (const RelayStateError&) {
    return std::nullopt;
  }
  folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
  while (folder.endsWith(QLatin1Char('/'))) folder.chop(1);
  return folder;
}

QCoro::Task<bool> SourceSpaceSync::run(QString account) {
  checkAlive();
  QCoro::Task<void> loading = manager_->load();
  co_await std::move(loading);
  checkAlive();
  QCoro::Task<std::optional<SpaceKey>> keying = engine_->spaces().spaceKey(account);
  const std::optional<SpaceKey> storedKey = co_await std::move(keying);
  checkAlive();
  // The signed-in account may have changed during the awaits above, and everything below writes
  // under `account`.
  engine_->checkAccount(account);
  // May be null: connections are then still synced, while secrets are neither sent nor opened.
  const std::shared_ptr<const SpaceKey> key =
      storedKey ? std::make_shared<const SpaceKey>(*storedKey) : nullptr;
  SyncStore& store = engine_->store();

  QHash<QString, QString> bound;  // local instance id -> shared source uid
  for (const SyncRecord& binding : store.all(account, kSpaceSourceBinding))
    bound.insert(binding.id, spaceSourceText(binding.data, "source_uid"));
  const QList<SourceConfig> configs = manager_->configs();
  QSet<QString> localIds;
  for (const SourceConfig& config : configs) localIds.insert(config.id);
  // Shared sources that were removed on this device; adoption leaves them out, or each pass would
  // bring them back.
  QSet<QString> dismissed;
  for (const SyncRecord& record : store.all(account, kSpaceSourceDismissed))
    dismissed.insert(spaceSourceText(record.data, "source_uid"));
  bool changed = false;

  // A binding goes only with its configuration: one that the account cannot see for now (a
  // stale remote profile) is still in the database and keeps its binding.
  for (auto it = bound.begin(); it != bound.end();) {
    if (localIds.contains(it.key()) || !manager_->sourceVisibleToAccount(it.key())) {
      ++it;
      continue;
    }
    const QString local = it.key();
    const QString uid = it.value();
    // One transaction, so that the binding cannot vanish without the dismissal: the source would
    // then look new and be adopted again.
    store.transaction([&] {
      store.remove(account, kSpaceSourceBinding, local);
      store.remove(account, kSpaceSourceSyncRecord, local);
      store.remove(account, kSpaceSourceVisibility, local);
      store.put(account, kSpaceSourceDismissed, uid, OrderedJson{{"source_uid", toStd(uid)}});
    });
    dismissed.insert(uid);
    it = bound.erase(it);
    changed = true;
  }

  // A snapshot for the whole pass, without the records marked deleted. It is not changed
  // afterwards, so the `match` pointers into it below stay valid.
  std::vector<Shared> shared;
  for (SyncRecord& record : store.all(account, QStringLiteral("source")))
    if (spaceSourceMember(record.data, "deleted") != OrderedJson(true))
      shared.push_back({record.id, std::move(record.data)});

  // Sources published through a connector carry their uid in the proxy name.
  static const QRegularExpression kServiceProxy(
      QStringLiteral(
          "^service_([a-f0-9]{8}-[a-f0-9]{4}-4[a-f0-9]{3}-[89ab][a-f0-9]{3}-[a-f0-9]{12})$"),
      QRegularExpression::CaseInsensitiveOption);
  for (const SourceConfig& config : configs) {
    if (!spaceNetworkKind(config.kind) || !config.remote) continue;
    const SourceRemote& remote = *config.remote;
    if (remote.accountId != account || !remote.connectorId || remote.connectorId->isEmpty())
      continue;
    const QRegularExpressionMatch match = kServiceProxy.match(remote.proxy);
    if (!match.hasMatch()) continue;
    // The pattern ignores case but uids are compared as plain text, hence the lower case.
    const QString uid = match.captured(1).toLower();
    // Already bound to this uid. A configuration bound to another uid goes on and is registered
    // again under the one in its proxy name.
    if (bound.value(config.id) == uid) continue;
    QString name = config.name;
    if (name.isEmpty()) name = remote.serviceName.value_or(QString());
    if (name.isEmpty()) name = source_kind::label(config.kind);
    // The same form that adopt() puts together from a discovered source to find its match.
    const QString ns =
        QStringLiteral("connector:") + *remote.connectorId + QLatin1Char(':') + remote.proxy;
    QCoro::Task<QString> registering =
        engine_->registerSource(config.id, name, ns, source_kind::name(config.kind), uid);
    co_await std::move(registering);
    checkAlive();
    // Set up here again after a removal: the shared source is this device's once more.
    store.remove(account, kSpaceSourceDismissed, uid);
    dismissed.remove(uid);
    bound.insert(config.id, uid);
    changed = true;
  }

  for (const SourceConfig& config : configs) {
    if (!eligible(config)) continue;
    const QString protocol = source_kind::name(config.kind);
    if (!bound.contains(config.id)) {
      // Built anew for each configuration, so that a shared source matched a moment ago is not
      // matched twice. Of two local sources with the same identity, the first takes the shared one
      // and the second is registered without a uid.
      const QSet<QString> boundUids(bound.cbegin(), bound.cend());
      const QString own = identity(connectionOf(config));
      const Shared* match = nullptr;
      for (const Shared& candidate : shared) {
        if (boundUids.contains(candidate.uid) ||
            spaceSourceText(candidate.record, "protocol") != protocol)
          continue;
        const OrderedJson connection = spaceSourceMember(valuesOf(candidate.uid), "connection");
        if (connection.is_object() && identity(connection) == own) {
          match = &candidate;
          break;
        }
      }
      QString name = match ? spaceSourceText(match->record, "name") : QString();
      if (name.isEmpty()) name = config.titleName();
      QString ns = match ? spaceSourceText(match->record, "namespace") : QString();
      if (ns.isEmpty()) ns = QStringLiteral("connection");
      // A match passes its uid on and so joins the existing shared source; without one, the uid to
      // bind is the one the engine returns.
      QCoro::Task<QString> registering = engine_->registerSource(
          config.id, name, ns, protocol, match ? std::optional<QString>(match->uid) : std::nullopt);
      const QString uid = co_await std::move(registering);
      checkAlive();
      store.remove(account, kSpaceSourceDismissed, uid);
      dismissed.remove(uid);
      bound.insert(config.id, uid);
      changed = true;
    }
    // Also runs right after a registration, where no agreement is recorded yet unless an earlier
    // one was left.
    QCoro::Task<void> reconciling = reconcile(account, config, bound.value(config.id), key);
    co_await std::move(reconciling);
    checkAlive();
  }

  // Taken after the registrations above, so that a shared source just matched to a local one is
  // not adopted as a second copy.
  const QSet<QString> boundUids(bound.cbegin(), bound.cend());
  for (const Shared& candidate : shared) {
    if (boundUids.contains(candidate.uid) || dismissed.contains(candidate.uid)) continue;
    QCoro::Task<bool> adopting = adopt(account, candidate, key, localIds);
    const bool adopted = co_await std::move(adopting);
    checkAlive();
    if (adopted) {
      changed = true;
      // The next adoption picks an id that is not in this set, so it has to include the source
      // just saved.
      for (const SourceConfig& config : manager_->configs()) localIds.insert(config.id);
    }
  }

  // Read again from the store, because visibility() needs the binding's data and not just its uid.
  // The configurations are fetched again as well, since the steps above may have saved new
  // versions of them.
  for (const SyncRecord& binding : store.all(account, kSpaceSourceBinding)) {
    std::optional<SourceConfig> config;
    for (const SourceConfig& candidate : manager_->configs())
      if (candidate.id == binding.id) config = candidate;
    // The binding of a source that the account cannot see for now was kept above, and there is
    // nothing to apply it to.
    if (!config) continue;
    QCoro::Task<void> applying = visibility(account, *config, binding.data);
    co_await std::move(applying);
    checkAlive();
  }
  co_return changed;
}

// Merges one bound source's connection and secret with the space's values. Each part compares the
// local state, the space's and the last agreed one, which decides whether to send, take or leave
// it. The patch goes out first, then the taken values are saved locally, and the new agreement is
// recorded last.
QCoro::Task<void> SourceSpaceSync::reconcile(QString account, SourceConfig config, QString uid,
                                             std::shared_ptr<const SpaceKey> key) {
  checkAlive();
  SyncStore& store = engine_->store();
  const OrderedJson values = valuesOf(uid);
  const std::optional<OrderedJson> base = store.get(account, kSpaceSourceSyncRecord, config.id);
  OrderedJson patch = OrderedJson::object();

  // Connection: this device's change wins a conflict; a change only in the space is taken when
  // it keeps the kind.
  const OrderedJson local = connectionOf(config);
  // What the record will state as agreed: the local form, unless the space's connection is taken
  // below.
  QString agreed = canonical(local);
  OrderedJson remote = spaceSourceMember(values, "connection");
  // A connection without a browse mode has its kind's own, as a configuration stored here does.
  if (remote.is_object() && !spaceSourceMember(remote, "browse_mode").is_string())
    if (const auto kind = source_kind::fromName(spaceSourceText(remote, "kind")))
      remote["browse_mode"] = toStd(source_kind::ownBrowseMode(*kind));
  std::optional<OrderedJson> takenConnection;
  if (!remote.is_object()) {
    // Nothing usable is published yet, so the local connection becomes the shared one.
    patch["connection"] = local;
  } else if (canonical(remote) == agreed) {
  } else if (base && spaceSourceMember(*base, "connection").is_string() &&
             spaceSourceText(*base, "connection") != agreed) {
    // The last agreement differs from the local form, so the edit was made here: with A agreed, B
    // here and C in the space, B is sent.
    patch["connection"] = local;
  } else if (spaceSourceText(remote, "kind") == spaceSourceText(local, "kind")) {
    // Not edited here, or no agreement is recorded yet: with A agreed and still in place here, C
    // from the space is taken.
    takenConnection = remote;
    agreed = canonical(remote);
  } else {
    // The local save below carries over no kind, so a connection of another kind cannot be taken
    // and the local one is sent in its place.
    patch["connection"] = local;
  }

  // Secret: only through keyed digests; skipped without a key or when the space's sealed value
  // does not open here.
  const OrderedJson baseSecret = base ? spaceSourceMember(*base, "secret") : OrderedJson();
  // Starts from the previous digest, so that a skipped secret step leaves the recorded agreement
  // as it was.
  OrderedJson agreedDigest = baseSecret.is_string() ? baseSecret : OrderedJson();
  const OrderedJson sealed = spaceSourceMember(values, "secret");
  const std::optional<QString> remoteSecret = openSecret(account, uid, sealed, key.get());
  std::optional<QString> takenSecret;
  bool clearHere = false;
  // A sealed secret that does not open must not pass for a missing one: with the local password
  // unchanged, that would read as a removal in the space and clear it here.
  const bool secretStep = key && (!sealed.is_object() || remoteSecret);
  if (secretStep) {
    QCoro::Task<std::optional<QString>> reading = manager_->storedSecret(config.id);
    const QString localSecret = (co_await std::move(reading)).value_or(QString());
    checkAlive();
    const QString localDigest = SpaceCrypto::digest(*key, localSecret);
    const std::optional<QString> baseDigest =
        baseSecret.is_string() ? std::optional<QString>(fromStd(baseSecret.get<std::string>()))
                               : std::nullopt;
    // Makes the local password the agreed one. With no password on either side nothing is sent,
    // and only the digest is recorded.
    auto upload = [&] {
      // A password cleared here is removed from the space too.
      if (!localSecret.isEmpty())
        patch["secret"] =
            orderedFromPlain(SpaceCrypto::sealSecret(*key, localSecret, account, uid));
      else if (remoteSecret)
        patch["secret"] = nullptr;
      agreedDigest = toStd(localDigest);
    };
    // No password in the space. With P agreed and P still here, the space removed it and it is
    // cleared here; with P agreed and Q here, Q is sent.
    if (!remoteSecret) {
      if (!localSecret.isEmpty() && baseDigest == localDigest) {
        // Removed in the space and unchanged here since the last agreement.
        clearHere = true;
        agreedDigest = toStd(SpaceCrypto::digest(*key, QString()));
      } else {
        upload();
      }
    } else if (SpaceCrypto::digest(*key, *remoteSecret) == localDigest) {
      agreedDigest = toStd(localDigest);
    } else if (!baseDigest || *baseDigest == localDigest) {
      // Only the space changed, or no digest was ever recorded: with P agreed and still here, the
      // space's Q replaces it. Without a recorded digest the space's password also wins over a
      // different local one.
      takenSecret = remoteSecret;
      agreedDigest = toStd(SpaceCrypto::digest(*key, *remoteSecret));
    } else {
      // Changed here since the last agreement, so the local password wins even if the space's
      // changed too.
      upload();
    }
  }

  // Another server or user comes only with the space's own secret for it: this device's
  // password never follows the address, and is not shared for the new one either.
  if (takenConnection && identity(*takenConnection) != identity(local)) {
    // Undoes whatever the secret step decided, as it compared a password that belongs to the old
    // server or user.
    patch.erase("secret");
    clearHere = false;
    if (remoteSecret) {
      takenSecret = remoteSecret;
      agreedDigest = toStd(SpaceCrypto::digest(*key, *remoteSecret));
    } else {
      // Also reached when the space holds a secret that cannot be opened here: the new address is
      // then saved without a password.
      clearHere = true;
      if (key) agreedDigest = toStd(SpaceCrypto::digest(*key, QString()));
    }
  }

  // Sent before the local save and the record. If sending throws, neither is made, and the next
  // pass finds the same difference again.
  if (!patch.empty()) {
    QCoro::Task<void> sending = sendPatch(config.id, uid, patch);
    co_await std::move(sending);
    checkAlive();
  }
  if (takenConnection || takenSecret || clearHere) {
    SourceConfig saved = config;
    if (takenConnection) {
      SourceConfigChanges changes;
      // Identity and settings not named here, such as id, name and allowed paths, come from
      // `config`.
      changes.address = spaceSourceText(*takenConnection, "address");
      changes.username = spaceSourceText(*takenConnection, "username");
      changes.domain = spaceSourceText(*takenConnection, "domain");
      const OrderedJson mode = spaceSourceMember(*takenConnection, "browse_mode");
      changes.browseMode = mode.is_string()
                               ? std::optional<QString>(fromStd(mode.get<std::string>()))
                               : std::optional<QString>();
      saved = config.copyWith(changes);
    }
    if (clearHere && !takenSecret) {
      QCoro::Task<SourceSaveResult> saving = manager_->saveWithoutSecret(saved);
      co_await std::move(saving);
    } else {
      QCoro::Task<SourceSaveResult> saving = manager_->save(saved, takenSecret.value_or(QString()));
      co_await std::move(saving);
    }
    checkAlive();
  }
  // Written only after upload and save have gone through. An earlier record would turn a failed
  // step into a supposed agreement and hide the difference from the next pass.
  store.put(account, kSpaceSourceSyncRecord, config.id,
            OrderedJson{{"connection", toStd(agreed)}, {"secret", agreedDigest}});
}

// Sets up a shared source that has no counterpart here and tells whether it did. A connector's
// source is built from the offer discovered for it, another one from the connection in the space.
// Giving up with false records no dismissal, so a later pass tries again.
QCoro::Task<bool> SourceSpaceSync::adopt(QString account, Shared shared,
                                         std::shared_ptr<const SpaceKey> key,
                                         QSet<QString> localIds) {
  checkAlive();
  const QString ns = spaceSourceText(shared.record, "namespace");
  const QString protocol = spaceSourceText(shared.record, "protocol");
  const QString name = spaceSourceText(shared.record, "name");
  const OrderedJson values = valuesOf(shared.uid);

  if (ns.startsWith(QLatin1String("connector:"))) {
    // Without a published scan root a connector's source is not set up here.
    if (spaceSourceTextList(spaceSourceMember(values, "scan_roots")).isEmpty()) co_return false;
    // The offer has to agree with the shared record in space, uid, protocol and namespace, and
    // must be neither disabled nor hidden on this device.
    std::optional<DiscoveredSource> offered;
    for (const DiscoveredSource& source : manager_->discoveredSources()) {
      const std::optional<SourceKind> kind = source.kind();
      if (source.spaceId != account || !source.enabled() || source.sourceUid() != shared.uid ||
          !kind || !spaceNetworkKind(*kind) || source.type != protocol ||
          QStringLiteral("connector:") + source.connectorId + QLatin1Char(':') + source.serviceId !=
              ns ||
          manager_->sourceHidden(source))
        continue;
      offered = source;
      break;
    }
    if (!offered) co_return false;
    // The Connector sealed it with the space key for this space and source uid; without the
    // key (or with another one) it stays shut.
    std::optional<QString> secret;
    if (key)
      secret = offered->openSecret(
          [key](const Json& sealed, const QString& spaceId, const QString& sourceUid) {
            return SpaceCrypto::openSecret(*key, sealed, spaceId, sourceUid);
          });
    const std::optional<Json> connection = offered->connection();
    const bool sealedSecret =
        connection && connection->contains("secret") && !connection->at("secret").is_null();
    // A password exists but cannot be opened; the source waits for a later pass and is not saved
    // without it.
    if (sealedSecret && !secret) co_return false;
    const SourceConfig proposed = offered->draft();
    if (localIds.contains(proposed.id)) co_return false;
    // Saved before it is registered, because run() treats a binding without a configuration as a
    // removal and dismisses the shared source.
    QCoro::Task<SourceSaveResult> saving = manager_->save(proposed, secret.value_or(QString()));
    co_await std::move(saving);
    checkAlive();
    QCoro::Task<QString> registering =
        engine_->registerSource(proposed.id, name, ns, protocol, shared.uid);
    co_await std::move(registering);
    co_return true;
  }

  const OrderedJson connection = spaceSourceMember(values, "connection");
  const std::optional<SourceKind> kind = source_kind::fromName(spaceSourceText(connection, "kind"));
  if (!connection.is_object() || !kind || !spaceNetworkKind(*kind)) co_return false;
  // Local ids are microsecond timestamps, moved on until free: with 1000 and 1001 taken, a stamp
  // of 1000 ends as 1002.
  qint64 stamp = SyncStore::nowMicros();
  while (localIds.contains(QString::number(stamp))) ++stamp;
  SourceConfig config;
  config.id = QString::number(stamp);
  config.kind = *kind;
  config.name = spaceSourceText(values, "name");
  config.address = spaceSourceText(connection, "address");
  config.username = spaceSourceText(connection, "username");
  config.domain = spaceSourceText(connection, "domain");
  const OrderedJson mode = spaceSourceMember(connection, "browse_mode");
  if (mode.is_string()) config.browseMode = fromStd(mode.get<std::string>());
  // Starts out enabled; the visibility pass at the end of run() then applies the space's own scan
  // setting.
  config.enabled = true;
  config.allowedPaths = QStringList{QString()};
  config.scanMode = ScanMode::manual;
  const std::optional<QString> secret =
      openSecret(account, shared.uid, spaceSourceMember(values, "secret"), key.get());
  // A source that cannot be saved is logged and skipped, so that the remaining shared sources
  // still get their turn.
  try {
    QCoro::Task<SourceSaveResult> saving = manager_->save(config, secret.value_or(QString()));
    co_await std::move(saving);
  } catch (const std::exception& error) {
    CDL_WARN("sync") << "A shared source could not be set up here:" << error.what();
    co_return false;
  }
  checkAlive();
  QCoro::Task<QString> registering =
      engine_->registerSource(config.id, name, ns, protocol, shared.uid);
  co_await std::move(registering);
  checkAlive();
  // Stays null when no secret was opened. The next reconcile() then has no agreed digest, and
  // takes the space's password once it can be opened.
  OrderedJson digest;
  if (key && secret) digest = toStd(SpaceCrypto::digest(*key, *secret));
  // Records the connection as it was saved, so that the next pass does not take it for a local
  // edit.
  engine_->store().put(
      account, kSpaceSourceSyncRecord, config.id,
      OrderedJson{{"connection", toStd(canonical(connectionOf(config)))}, {"secret", digest}});
  co_return true;
}

// Merges the scan switch, the excluded folders and, for connector sources, the list of scan roots.
// As in reconcile(), a patch is sent first, a changed switch is saved next and the new agreement
// is recorded last.
QCoro::Task<void> SourceSpaceSync::visibility(QString account, SourceConfig config,
                                              OrderedJson binding) {
  checkAlive();
  SyncStore& store = engine_->store();
  sql::Database& db = engine_->configuration();
  const QString uid = spaceSourceText(binding, "source_uid");
  const OrderedJson values = valuesOf(uid);
  const std::optional<OrderedJson> base = store.get(account, kSpaceSourceVisibility, config.id);
  const OrderedJson stated = spaceSourceMember(values, "scan_enabled");
  // A space that states nothing counts as enabled, so only a source switched off here has
  // something to send.
  const bool remoteEnabled = stated.is_boolean() ? stated.get<bool>() : true;
  const OrderedJson recordedEnabled = base ? spaceSourceMember(*base, "enabled") : OrderedJson();
  bool enabled = config.enabled;
  // The space wins if it states a value and nothing is recorded yet, or if its value moved since
  // the record. Recorded on and now off in the space switches it off here; recorded on, still on
  // there but off here leaves it off and sends that below.
  if ((!base && !stated.is_null()) ||
      (recordedEnabled.is_boolean() && recordedEnabled.get<bool>() != remoteEnabled))
    enabled = remoteEnabled;

  OrderedJson patch = OrderedJson::object();
  std::optional<QStringList> roots;
  if (config.remote && config.remote->connectorId && !config.remote->connectorId->isEmpty() &&
      engine_->spaceAdmin()) {
    QStringList found;
    bool any = false;
    sql::Statement rows = db.prepare(
        "SELECT root FROM file_sources WHERE source_id=? AND id NOT LIKE 'sync:%' "
        "AND id NOT LIKE 'sync-folder:%'");
    rows.bindAll(config.id);
    while (rows.step()) {
      // Set even for a row whose folder is refused: the device does have scan roots, so its list
      // is published.
      any = true;
      if (auto folder = folderOf(binding, rows.optTextAt(0))) found << *folder;
    }
    // An earlier published list is enough, so that removing the last root sends an empty list. A
    // device that never had roots leaves the space's list alone.
    if (any || (base && base->contains("connector_roots"))) {
      found.removeDuplicates();
      found.sort();
      roots = found;
      const OrderedJson listed = spaceSourceMember(values, "scan_roots");
      if (listed.is_null() || spaceSourceTextList(listed) != found)
        patch["scan_roots"] = spaceSourceJsonList(found);
    }
  }
  if (remoteEnabled != enabled) patch["scan_enabled"] = enabled;

  const QStringList stored = spaceSourceTextList(spaceSourceMember(values, "scan_exclusions"));
  QSet<QString> exclusions(stored.begin(), stored.end());
  const QSet<QString> before = exclusions;
  const OrderedJson recorded = base ? spaceSourceMember(*base, "folders") : OrderedJson();
  // Tests a folder against the current rules, including edits made in the loop below. An empty
  // rule covers the whole source; "Films" covers "Films" and "Films/2020" but not "Films2".
  auto excluded = [&exclusions](const QString& folder) {
    for (const QString& rule : exclusions)
      if (rule.isEmpty() || rule == folder || folder.startsWith(rule + QLatin1Char('/')))
        return true;
    return false;
  };
  OrderedJson folders = OrderedJson::object();
  struct FolderRow {
    QString id;
    std::optional<QString> root;
    bool on;
  };
  std::vector<FolderRow> rows;
  {
    // Unlike the query for scan roots, this one keeps the "sync-folder:" rows: they are switched
    // on and off too, but are not published as roots. The rows are read out in full before any of
    // them is updated.
    sql::Statement select = db.prepare(
        "SELECT id,root,enabled FROM file_sources WHERE source_id=? AND id NOT LIKE 'sync:%'");
    select.bindAll(config.id);
    while (select.step())
      rows.push_back({select.textAt(0), select.optTextAt(1), select.int64At(2) == 1});
  }
  for (const FolderRow& row : rows) {
    const std::optional<QString> folder = folderOf(binding, row.root);
    if (!folder) continue;
    const OrderedJson was =
        recorded.is_object() ? spaceSourceMember(recorded, toStd(*folder).c_str()) : OrderedJson();
    // A switch made here counts only while the space still holds the recorded state; if both
    // moved, they already agree, as there are only two states. A folder with no record counts as
    // changed only when it is off here and not excluded in the space, so a new folder that is on
    // gives way to an existing exclusion.
    const bool changedHere =
        (was.is_boolean() && row.on != was.get<bool>() && was.get<bool>() == !excluded(*folder)) ||
        (!was.is_boolean() && !row.on && !excluded(*folder));
    if (changedHere) {
      if (row.on)
        exclusions.remove(*folder);
      else
        exclusions.insert(*folder);
    }
    // Worked out again after the edit. With a rule for "Films" in place, "Films/2020" stays off
    // even when switched on here, since only the folder's own rule was taken out.
    const bool on = !excluded(*folder);
    folders[toStd(*folder)] = on;
    if (on != row.on)
      db.execute("UPDATE file_sources SET enabled=? WHERE id=?", on ? 1 : 0, row.id);
  }
  // Compared as sets, so a different order in the space's list causes no upload; the list that is
  // sent is sorted.
  if (exclusions != before) {
    QStringList sorted(exclusions.begin(), exclusions.end());
    sorted.sort();
    patch["scan_exclusions"] = spaceSourceJsonList(sorted);
  }
  if (!patch.empty()) {
    QCoro::Task<void> sending = sendPatch(config.id, uid, patch);
    co_await std::move(sending);
    checkAlive();
  }
  if (enabled != config.enabled) {
    SourceConfigChanges changes;
    changes.enabled = enabled;
    QCoro::Task<SourceSaveResult> saving = manager_->save(config.copyWith(changes), QString());
    co_await std::move(saving);
    checkAlive();
  }
  // Built from the rows of this pass, so folders that no longer exist drop out of the record.
  OrderedJson record = OrderedJson::object();
  record["enabled"] = enabled;
  record["folders"] = folders;
  // The presence of this key is what lets a later pass publish an empty list once the last root is
  // gone.
  if (roots) record["connector_roots"] = spaceSourceJsonList(*roots);
  store.put(account, kSpaceSourceVisibility, config.id, record);
}

}  // namespace cdl
