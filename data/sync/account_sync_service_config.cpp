// Configuration documents of the space: proposals staged here, shown at once, uploaded one by one
// in the order they were made, and the platform's answers cached.
#include <QPointer>
#include <QPromise>
#include <QScopeGuard>
#include <QUrl>
#include <algorithm>

#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/remote_access/api_contract.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

// Three record kinds work together. kConfigRecord holds the document as the application shows it,
// kConfigRemoteRecord holds the platform's copy without local edits, and kConfigProposalRecord
// holds one pending edit. The first two are keyed by document name, a proposal by its own id.
const QString kConfigRecord = QStringLiteral("config");
const QString kConfigRemoteRecord = QStringLiteral("config_remote");
const QString kConfigProposalRecord = QStringLiteral("proposal");

// A missing key, a value that is not a string and a non-object all give an empty string, so
// callers test isEmpty() and a wrong type does not throw.
QString configText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? fromStd(found->get<std::string>())
                                                     : QString();
}

// Without an integer version the document counts as version 0. cacheConfig therefore drops such an
// answer once a copy with a higher version is stored.
qint64 configVersion(const OrderedJson& document) {
  if (!document.is_object()) return 0;
  auto found = document.find("version");
  return found != document.end() && found->is_number_integer() ? found->get<qint64>() : 0;
}

// A proposal without an integer time gets 0 and sorts ahead of the dated ones.
qint64 proposalCreated(const OrderedJson& proposal) {
  auto found = proposal.find("created");
  return found != proposal.end() && found->is_number_integer() ? found->get<qint64>() : 0;
}

// Expects an object, because value() throws on other JSON types. A body of the wrong type only
// yields an empty id.
QString proposalMutation(const OrderedJson& proposal) {
  return configText(proposal.value("body", OrderedJson::object()), "mutation_id");
}

// Object keys sorted at every level, lists in their order, compact.
QString canonicalConfigText(const OrderedJson& value) {
  // The second parse does the sorting. {"title":"T","hidden":1} and {"hidden":1,"title":"T"} both
  // become {"hidden":1,"title":"T"}, so stageConfig can compare patches as plain text.
  return fromStd(Json::parse(value.dump()).dump());
}

// The result is an object even when the body or the patch has another type, so projectConfig can
// walk it. Such a proposal then changes nothing.
OrderedJson proposalPatch(const OrderedJson& proposal) {
  const OrderedJson body = proposal.value("body", OrderedJson::object());
  const OrderedJson patch =
      body.is_object() ? body.value("patch", OrderedJson::object()) : OrderedJson::object();
  return patch.is_object() ? patch : OrderedJson::object();
}

OrderedJson emptyConfig(const QString& document) {
  return OrderedJson{{"id", toStd(document)}, {"version", 0}, {"values", OrderedJson::object()}};
}

}  // namespace

// Upload order and projection both depend on the order made here. The kind is spelled out in the
// SQL and has to stay equal to kConfigProposalRecord, or staged edits would no longer be found.
std::vector<SyncRecord> AccountSyncService::configProposals(const QString& account,
                                                            const QString& document) {
  std::vector<SyncRecord> proposals;
  sql::Statement rows = store_->database().prepare(
      "SELECT id,data FROM account_sync WHERE account=? AND kind='proposal' AND "
      "json_valid(data) AND json_extract(data,'$.document')=? ORDER BY id");
  rows.bindAll(account, document);
  while (rows.step()) {
    const QByteArray text = rows.textAt(1).toUtf8();
    std::optional<OrderedJson> data =
        tryParseOrderedJson(text.constData(), text.constData() + text.size());
    if (data && data->is_object()) proposals.push_back({rows.textAt(0), std::move(*data)});
  }
  // Oldest first, and the mutation id decides between equal times: (5,"b"), (5,"a"), (4,"c") come
  // out as c, a, b. The stable sort leaves full ties in the id order of the query.
  std::stable_sort(proposals.begin(), proposals.end(),
                   [](const SyncRecord& a, const SyncRecord& b) {
                     const qint64 left = proposalCreated(a.data);
                     const qint64 right = proposalCreated(b.data);
                     if (left != right) return left < right;
                     return proposalMutation(a.data) < proposalMutation(b.data);
                   });
  return proposals;
}

// Before the first staged change there may be no separate remote record. The shown document then
// carries no local edits and can stand in for the platform's copy.
OrderedJson AccountSyncService::remoteConfigCopy(const QString& account, const QString& document) {
  if (auto remote = store_->get(account, kConfigRemoteRecord, document)) return *remote;
  if (auto shown = store_->get(account, kConfigRecord, document)) return *shown;
  return emptyConfig(document);
}

// Rebuilds the shown document from the remote copy plus the pending patches, oldest first, so a
// proposal that has been removed leaves no trace. Remote {"hidden":1} with the patch
// {"hidden":null,"title":"Shown"} gives {"title":"Shown"}. The remote copy must be stored before
// the first proposal is projected; otherwise the next run would start from values that already
// contain the edits.
void AccountSyncService::projectConfig(const QString& account, const QString& document) {
  const OrderedJson remote = remoteConfigCopy(account, document);
  OrderedJson values = remote.value("values", OrderedJson::object());
  if (!values.is_object()) values = OrderedJson::object();
  for (const SyncRecord& proposal : configProposals(account, document)) {
    const OrderedJson patch = proposalPatch(proposal.data);
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      // Null in a patch means that the value is removed, so it must not be stored as a null value.
      // Erasing an absent key changes nothing.
      if (it.value().is_null())
        values.erase(it.key());
      else
        values[it.key()] = it.value();
    }
  }
  OrderedJson shown = OrderedJson::object();
  shown["id"] = toStd(document);
  // The other remote fields, the version among them, pass through unchanged. The shown version is
  // thus the platform's and does not grow with local edits.
  for (auto it = remote.begin(); it != remote.end(); ++it)
    if (it.key() != "id") shown[it.key()] = it.value();
  shown["values"] = values;
  store_->put(account, kConfigRecord, document, shown);
}

OrderedJson AccountSyncService::config(const QString& document) {
  const auto account = accountId();
  if (!account) return emptyConfig(document);
  return store_->get(*account, kConfigRecord, document).value_or(emptyConfig(document));
}

// Returns the account and the operation id to upload up to. If an equal proposal is already
// pending, its id comes back and no second one is stored. Throws space_required when the service
// is disposed or has no account.
std::pair<QString, QString> AccountSyncService::stageConfig(const QString& document,
                                                            const OrderedJson& patch,
                                                            std::optional<QString> clockId,
                                                            bool latestOnly,
                                                            std::optional<qint64> occurredAtMs) {
  const auto id = disposed_ ? std::nullopt : accountId();
  if (!id) throw RelayStateError(QStringLiteral("space_required"));
  const QString account = *id;
  const OrderedJson change = patch.is_object() ? patch : OrderedJson::object();
  const QString changeText = canonicalConfigText(change);
  const qint64 timeMs = occurredAtMs.value_or(SyncStore::nowMillis());
  QString target;
  bool staged = false;
  store_->transaction([&] {
    const std::vector<SyncRecord> proposals = configProposals(account, document);
    // With three pending proposals, latestOnly starts at index 2 and compares just the newest;
    // otherwise the search starts at 0. With none pending the loop does not run. There is no
    // break, so the newest equal proposal wins.
    const size_t from = latestOnly && !proposals.empty() ? proposals.size() - 1 : 0;
    for (size_t i = from; i < proposals.size(); ++i)
      if (canonicalConfigText(proposalPatch(proposals[i].data)) == changeText)
        target = configText(proposals[i].data, "operation_id");
    // Freezes what the device knew before its first change.
    if (!store_->get(account, kConfigRemoteRecord, document))
      store_->put(account, kConfigRemoteRecord, document, remoteConfigCopy(account, document));
    // Leaves only the lambda: the remote copy frozen above is still committed, and staged stays
    // false, so no clock is captured for the repeated edit.
    if (!target.isEmpty()) return;
    target = SyncStore::newId();
    // The new time must exceed that of each pending proposal, even if the device clock went back.
    // With one pending at 100 and the clock at 90, the new one gets 101.
    qint64 created = SyncStore::nowMicros();
    for (const SyncRecord& proposal : proposals)
      created = std::max(created, proposalCreated(proposal.data) + 1);
    const OrderedJson shown =
        store_->get(account, kConfigRecord, document).value_or(emptyConfig(document));
    OrderedJson record = OrderedJson::object();
    record["document"] = toStd(document);
    record["operation_id"] = toStd(target);
    record["clock_id"] = toStd(clockId.value_or(target));
    record["created"] = created;
    // The record key, operation_id and mutation_id start out equal. Stamping may later change the
    // mutation id and with it the key, so uploads recognise their target by operation_id.
    // Proposals staged before the next answer share one base_version.
    record["body"] = OrderedJson{
        {"mutation_id", toStd(target)}, {"base_version", configVersion(shown)}, {"patch", change}};
    store_->put(account, kConfigProposalRecord, target, record);
    projectConfig(account, document);
    staged = true;
  });
  // Runs after the transaction and for new proposals only. The last argument is true when the
  // caller gave no time of its own.
  if (staged) captureClock(account, clockId.value_or(target), timeMs, !occurredAtMs.has_value());
  notify();
  return {account, target};
}

// A refusal because sync is off arrives through the returned future, before anything is staged. An
// exception from stageConfig goes straight to the caller instead.
QFuture<void> AccountSyncService::patchConfig(const QString& document, const OrderedJson& patch,
                                              std::optional<qint64> occurredAtMs,
                                              std::optional<QString> clockId) {
  if (!enabled()) {
    QPromise<void> refused;
    refused.start();
    refused.setException(
        std::make_exception_ptr(RelayStateError(QStringLiteral("sync_not_enabled"))));
    refused.finish();
    return refused.future();
  }
  // Only the last pending proposal counts as the same edit: hide, unhide, hide stores three.
  const auto [account, target] = stageConfig(document, patch, clockId, true, occurredAtMs);
  return startConfigUpload(account, document, target);
}

// Uploads of one document form a chain: each waits for the future that was in the map when it
// started, so two edits are not sent side by side. Other documents have their own key and do not
// wait.
QFuture<void> AccountSyncService::startConfigUpload(const QString& account, const QString& document,
                                                    const QString& target) {
  const auto key = qMakePair(account, document);
  QFuture<void> previous = configUploads_.value(key, QtFuture::makeReadyFuture());
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  QFuture<void> upload = done->future();
  // Both maps are filled before the coroutine is called. A QCoro task runs at once up to its first
  // suspension, and if it ended there, entries inserted afterwards would stay behind.
  configUploads_.insert(key, upload);
  const quint64 serial = ++configUploadSerial_;
  configUploadSerials_.insert(key, serial);
  notify();
  detach(runConfigUpload(account, document, target, previous, done, serial),
         QStringLiteral("Configuration upload"));
  return upload;
}

// The parameters are taken by value because the coroutine outlives the call that started it, and
// references could dangle after a suspension.
QCoro::Task<void> AccountSyncService::runConfigUpload(QString account, QString document,
                                                      QString target, QFuture<void> previous,
                                                      std::shared_ptr<QPromise<void>> done,
                                                      quint64 serial) {
  QPointer<AccountSyncService> self(this);
  // Runs on each way out, after the catch block has stored a failure, so the future always
  // finishes. The serial shows whether the map entry still belongs to this upload.
  auto settle = qScopeGuard([self, done, account, document, serial] {
    done->finish();
    if (!self) return;
    // A later upload of the document replaced this entry and removes it itself.
    const auto key = qMakePair(account, document);
    if (self->configUploadSerials_.value(key) != serial) return;
    self->configUploadSerials_.remove(key);
    self->configUploads_.remove(key);
    self->notify();
  });
  try {
    FutureSettled waiting(previous);  // g++ 12: see docs/ARCHITECTURE.md
    co_await waiting;
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    checkAccount(account);
    if (!enabled()) throw RelayStateError(QStringLiteral("sync_not_enabled"));
    // Proposals are read anew each round, since sending rewrites and removes records. With P1, P2,
    // P3 pending and P2 as target, P1 and P2 are sent and P3 is left for its own upload. If an
    // earlier upload already delivered the target, this one succeeds without a request.
    for (;;) {
      const std::vector<SyncRecord> proposals = configProposals(account, document);
      const bool targetPending =
          std::any_of(proposals.begin(), proposals.end(), [&](const SyncRecord& proposal) {
            return configText(proposal.data, "operation_id") == target;
          });
      if (!targetPending) break;
      const SyncRecord first = proposals.front();
      const bool last = configText(first.data, "operation_id") == target;
      QCoro::Task<void> sending = sendConfigProposal(account, document, first);
      co_await std::move(sending);
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
      if (last) break;
    }
  } catch (const std::exception&) {
    // The loop has stopped at the proposal that failed. It and the later ones stay stored for a
    // retry.
    done->setException(std::current_exception());
  }
}

// Stamps the proposal, stores the stamped form, sends it and removes it once answered. If the
// request throws, the stamped form remains stored.
QCoro::Task<void> AccountSyncService::sendConfigProposal(QString account, QString document,
                                                         SyncRecord proposal) {
  QPointer<AccountSyncService> self(this);
  const OrderedJson body = proposal.data.value("body", OrderedJson::object());
  const QString clock = configText(proposal.data, "clock_id");
  QCoro::Task<OrderedJson> stamping =
      clockedBody(account, body, proposalCreated(proposal.data),
                  clock.isEmpty() ? std::nullopt : std::optional<QString>(clock));
  const OrderedJson stamped = co_await std::move(stamping);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  // A resend carries the same clock.
  OrderedJson record = proposal.data;
  record["body"] = stamped;
  QString storedId = configText(stamped, "mutation_id");
  if (storedId.isEmpty()) storedId = proposal.id;
  // Removal and insertion share a transaction, so the edit is never missing or present twice under
  // two ids.
  store_->transaction([&] {
    if (storedId != proposal.id) store_->remove(account, kConfigProposalRecord, proposal.id);
    store_->put(account, kConfigProposalRecord, storedId, record);
  });
  // "media:a/b" becomes media%3Aa%2Fb; an unescaped slash would split the name into two path
  // segments.
  const QString path =
      QStringLiteral("/configs/") + QString::fromLatin1(QUrl::toPercentEncoding(document));
  QCoro::Task<Json> sending = request(account, path, stamped, QByteArray("PATCH"));
  const Json answer = co_await std::move(sending);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  // cacheConfig projects while the sent proposal is still stored, and skips an older answer
  // without projecting. The projection is therefore repeated after the removal.
  store_->transaction([&] {
    cacheConfig(account, document, answer);
    store_->remove(account, kConfigProposalRecord, storedId);
    projectConfig(account, document);
  });
  notify();
}

void AccountSyncService::cacheConfig(const QString& account, const QString& document,
                                     const Json& remote) {
  if (!remote.is_object()) {
    CDL_WARN("sync") << "Configuration answer for" << document << "is not an object; ignored";
    return;
  }
  const OrderedJson answer = OrderedJson::parse(remote.dump());
  store_->transaction([&] {
    // Version 3 is dropped when 4 is cached, while another answer with version 4 replaces the
    // copy. This transaction can run inside the one of sendConfigProposal, so store transactions
    // have to nest.
    if (configVersion(answer) < configVersion(remoteConfigCopy(account, document))) return;
    OrderedJson cached = OrderedJson::object();
    cached["id"] = toStd(document);
    for (auto it = answer.begin(); it != answer.end(); ++it)
      if (it.key() != "id") cached[it.key()] = it.value();
    store_->put(account, kConfigRemoteRecord, document, cached);
    projectConfig(account, document);
  });
}

// Targets the oldest proposal each round until none is left, which also covers edits staged
// meanwhile. A failed upload throws out of the loop and leaves the rest pending.
QCoro::Task<void> AccountSyncService::retryConfig(QString document) {
  QPointer<AccountSyncService> self(this);
  const auto id = accountId();
  if (!id || disposed_) throw RelayStateError(QStringLiteral("account_changed"));
  const QString account = *id;
  while (self && !self->disposed_ && self->accountId() == account) {
    const std::vector<SyncRecord> proposals = configProposals(account, document);
    if (proposals.empty()) co_return;
    // The pending proposals go as they are: staging again could merge or reorder them.
    QString target = configText(proposals.front().data, "operation_id");
    if (target.isEmpty()) target = proposalMutation(proposals.front().data);
    QFuture<void> upload = startConfigUpload(account, document, target);
    QCoro::Task<void> waiting = awaitFuture(upload);
    co_await std::move(waiting);
  }
  throw RelayStateError(QStringLiteral("account_changed"));
}

QCoro::Task<void> AccountSyncService::uploadConfigurations(QString account) {
  QPointer<AccountSyncService> self(this);
  QStringList documents;
  // The names are collected before the first wait, once per document, so later changes to the
  // proposal records do not disturb the walk.
  for (const SyncRecord& proposal : store_->all(account, kConfigProposalRecord)) {
    const QString document = configText(proposal.data, "document");
    if (!document.isEmpty() && !documents.contains(document)) documents << document;
  }
  for (const QString& document : documents) {
    // Checked again for each document because the account may have changed during the previous
    // wait. An exception from one document ends the walk, and the remaining ones keep their
    // proposals.
    if (!self || self->disposed_ || self->accountId() != account)
      throw RelayStateError(QStringLiteral("account_changed"));
    QCoro::Task<void> retrying = retryConfig(document);
    co_await std::move(retrying);
  }
}

QCoro::Task<void> AccountSyncService::uploadConfigProposals(QString account) {
  QCoro::Task<void> uploading = uploadConfigurations(std::move(account));
  co_await std::move(uploading);
}

}  // namespace cdl
