#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/util/json.h"
#include "data/library/library_sync.h"
#include "data/library/library_writer.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

namespace platform {
class SecureStorage;
}
class LibraryWriteWorker;
class RelayEngine;
class RelaySubscription;
class SyncCycleThread;
class SyncStore;
struct SyncRecord;
class SyncSpaceIdentity;

struct AccountSyncOptions {
  // The platform origin; none means the server environment's.
  std::optional<QUrl> origin;
  // None means the system's credential store.
  std::shared_ptr<platform::SecureStorage> secureStorage;
  // None means the process-wide relay engine.
  std::shared_ptr<RelayEngine> relayEngine;
  std::chrono::milliseconds syncInterval{30'000};
  std::chrono::milliseconds debounce{100};
  std::chrono::milliseconds clockTimeout{2'000};
  // False in a player window: no cycle runs there by itself (none periodic, none after a local
  // change), so none holds the thread that paints the picture; what it queues in the shared
  // store is sent by the main window's engine, which looks for new rows this often.
  bool runsCycles = true;
  std::chrono::milliseconds outboxWatch{1'000};
};

// The space sync engine of one library service (one per window) or one background attempt: the
// sync store and outbox, the two platform clients (e-mail account and space session), the space
// identity, and the cycle that uploads and downloads the account's sync data. Every flow works
// for one account id, captured before its first wait and checked again after each one. Main
// thread only; several engines may share the configuration database and coordinate only
// through it.
class AccountSyncService : public QObject, public LibrarySync {
  Q_OBJECT
 public:
  using ExecutorProvider = std::function<std::shared_ptr<LibraryWriteWorker>()>;
  using WriterProvider = std::function<LibraryWriter*()>;
  // The source manager's space sync of an account: true when anything changed.
  using SourceSync = std::function<QCoro::Task<bool>(QString)>;
  using ForgetHook = std::function<QCoro::Task<void>(QString)>;

  using Options = AccountSyncOptions;

  // Without an executor (or when it gives none) worker operations run inline on the engine's
  // own connection; without a writer (or when it gives none) library writes run inline on
  // `library`. Both databases outlive the engine.
  AccountSyncService(sql::Database& configuration, sql::Database& library,
                     ExecutorProvider executor = {}, WriterProvider writer = {},
                     Options options = {});
  ~AccountSyncService() override;

  // The engine of a library service: its connections, its write worker and, unless writes run
  // inline, its writer; registered in the service's write scope. None for a writer thread's own
  // service.
  static std::unique_ptr<LibrarySync> forLibrary(LibraryService& service);
  // The same for a player window's library: its engine runs no cycle by itself.
  static std::unique_ptr<AccountSyncService> forPlayerWindow(LibraryService& service);

  // ---- accounts ----------------------------------------------------------------------------
  // The space session client when it holds a session, else the e-mail account client.
  RelaySubscription& account();
  RelaySubscription& emailClient() { return *emailClient_; }
  RelaySubscription& spaceClient() { return *spaceClient_; }
  // The space id of the session in use, else its user id; none when signed out.
  std::optional<QString> accountId();
  bool usesSpaceSession();
  // The space id of the session in use, without the user-id fallback.
  std::optional<QString> spaceId();
  std::optional<QString> localDeviceId();
  QString watchGroupId();
  // An account exists and its "consent" record says on.
  bool enabled() override;
  bool spaceAdmin();
  // Throws RelayStateError("account_changed") when disposed or the account is another one.
  void checkAccount(const QString& account);
  // The same with the configuration's data version the caller has just asked.
  void checkAccount(const QString& account, int64_t dataVersion);

  SyncStore& store() { return *store_; }
  SyncSpaceIdentity& spaces() { return *spaces_; }
  sql::Database& configuration() { return configuration_; }
  sql::Database& library() { return library_; }
  const QString& runtimeId() const { return runtimeId_; }
  bool disposed() const { return disposed_; }
  // The failure code of the last cycle; none after a clean one.
  const std::optional<QString>& syncError() const { return syncError_; }
  const std::optional<QString>& lastFailure() const { return syncError_; }
  bool spaceKeyMissing() const { return spaceKeyMissing_; }
  bool spaceKeyChecked() const { return spaceKeyChecked_; }
  void spaceKeyChanged();
  void setSourceSync(SourceSync sync) { sourceSync_ = std::move(sync); }
  bool hasSourceSync() const { return bool(sourceSync_); }
  void setForgetHook(ForgetHook hook) override { forgetHook_ = std::move(hook); }
  bool hasForgetHook() const { return bool(forgetHook_); }

  // Profile of the space (meta "space").
  Json spaceProfile();
  bool hasLinkedAccount();
  std::optional<QString> linkedEmail();
  bool anonymous();

  // ---- joining a space by pairing ----------------------------------------------------------
  // Switches sync on in the account this device has just joined, starts the periodic cycle and
  // notifies. RelayStateError "login_required" without an account, "sync_device_required"
  // while this device is not registered in it.
  void startJoinedSpace();

  // ---- cycle -------------------------------------------------------------------------------
  // With sync on and not disposed: the periodic timer (once) and one cycle at once.
  void start() override;
  // The running cycle, else a new one; done at once when disposed or sync is off. Never fails:
  // a cycle's failure is its syncError.
  QFuture<void> synchronize();
  QCoro::Task<void> synchronizeTask();
  bool syncing() const { return currentSync_.has_value(); }
  bool timerRunning() const { return syncTimer_ != nullptr; }
  // For an engine that runs no cycles (a player window's) with nobody left to send what it
  // queues (no main window): from now until dispose, the cycles over the same files run on a
  // thread of their own. Once; nothing while disposed or with sync off.
  void runCyclesOffThread();
  SyncCycleThread* offThreadCycles() const { return offThread_.get(); }
  // The idempotent platform write: a retried operation id sends the same "mutation_id".
  QCoro::Task<Json> mutation(QString account, QString path, QString operationId, OrderedJson body);
  // The shared source uid of a local source. Fails "sync_not_enabled" with sync off.
  QCoro::Task<QString> registerSource(QString localSourceId, QString name, QString ns,
                                      QString protocol,
                                      std::optional<QString> sourceUid = std::nullopt);

  // ---- requests ----------------------------------------------------------------------------
  // One data request of a logical route: the account checked before and after, a playback
  // write stamped with the watch group, one re-registration on "sync_device_required", a
  // playback read failing "watch_group_changed" when the group moved meanwhile.
  QCoro::Task<Json> request(QString account, QString path,
                            std::optional<OrderedJson> body = std::nullopt,
                            std::optional<QByteArray> method = std::nullopt);
  // A POST of a data route whose body is already encoded (RelaySubscription::wireBody); the
  // account checks and the re-registration of request(), no playback stamp. The checks up to
  // the send take `dataVersion`, when given, for the configuration's data version the caller
  // has just asked; the check after the answer asks again.
  QCoro::Task<Json> requestWire(QString account, QString path, QByteArray wire,
                                std::optional<int64_t> dataVersion = std::nullopt);
  QCoro::Task<void> registerDevice(QString account);
  void cacheDevice(const QString& account, const Json& device);
  // The current space: "login_required" without an account; copies an account's local sync
  // data into its space once; stores meta "space".
  QCoro::Task<void> resolveSpace();
  QCoro::Task<void> loadWatchGroups();
  // Runs fn on the library writer in one transaction, or inline on `library`.
  QCoro::Task<std::any> writeLibrary(LibraryWriteFunction fn);

  // ---- lifecycle ---------------------------------------------------------------------------
  // Resolves the space, registers the device, switches sync on, starts, imports local progress.
  QCoro::Task<void> enable();
  void disable();
  void dispose() override;
  // Removes every trace of a space on this device. "space_required" for another id.
  QCoro::Task<void> forgetSpace(QString spaceId);
  QCoro::Task<void> linkEmailAccount();
  // Progress recorded before sync was on, queued once per resource.
  QCoro::Task<void> importLocalProgress();
  int pendingProgressUploads();
  int pendingProgressUnmapped();
  int pendingConfigUploads();
  int pendingDataUploads();
  int pendingCount();

  // ---- local space data --------------------------------------------------------------------
  std::optional<Json> beginLocalPlayback(const QString& localId,
                                         const QString& localSession) override;
  void sampleLocalPlayback(const QString& localId, const QString& localSession, qint64 positionMs,
                           qint64 durationMs, bool completed,
                           std::optional<QString> event) override;
  void end(const QString& localId, const QString& localSession) override;
  void recordLocalCheckpoint(const QString& localId, const QString& localSession) override;
  void captureScanClock(const QString& fileSourceId) override;
  void captureSourceConfigurationEdit(const QString& sourceInstanceId) override;
  void captureSourceEditClock(const QString& operationId, qint64 timeMs) override;
  // A burst of local changes gives one cycle; changes during a cycle give one more after it.
  void scheduleDataSync() override;
  void notifyDataChanged() override;
  QObject* notifier() override { return this; }
  int dataGeneration() const { return dataGeneration_; }
  // A debounced cycle is waiting for its timer.
  bool dataSyncPending() const { return debounceTimer_ != nullptr; }

  // ---- what the flows share ----------------------------------------------------------------
  // The account's "resource_binding" record of a local resource, or none.
  std::optional<OrderedJson> resourceBinding(const QString& localId);
  // The library progress partition of the account and group (the device's by default).
  QString progressOwner(const QString& account, std::optional<QString> group = std::nullopt);
  bool hasLocalCheckpoint(const QString& account, const QString& localId,
                          const QString& resourceUid);
  // The pending local actions ("data_operation") of a resource, oldest first.
  std::vector<OrderedJson> pendingActions(const QString& account, const QString& resourceUid);
  // The progress cache of an answer's "current" record.
  void cacheProgress(const QString& account, const Json& progress, bool localAction = false);
  QCoro::Task<void> replayProgress(QString account, bool useWorker = true);
  // The source-sync hook's answer; an error counts as no change.
  QCoro::Task<bool> syncSources(QString account);
  QCoro::Task<void> catalog(QString account);

  // ---- shared catalogue: upload, registration, deferred data, availability -----------------
 public:
  // (done, total) of the running catalogue upload; none outside one.
  std::optional<QPair<qint64, qint64>> catalogProgress() const { return catalogProgress_; }
  // Compact JSON with every object's keys in ascending UTF-16 order.
  static QString canonicalJson(const OrderedJson& value);
  // "provider:kind:id" of a metadata association text, none for another provider or kind.
  static std::optional<QString> catalogMetadataKey(const std::optional<QString>& association);
  // Registers (or, with another generation, re-registers) one library resource row
  // ({id, media_id, source, item, name}) of a source binding; gives the resource record.
  QCoro::Task<OrderedJson> registerResource(QString account, OrderedJson binding, Json row,
                                            QString generation);
  // Registers the series of the resource's media once; needs an account.
  QCoro::Task<void> ensureSeries(QString localId);
  // A page the writer thread read ("catalogPage") made ready on a pool thread: the unbound rows
  // as finished batches ({body: the encoded request, rows: [local id, media id, item id, name,
  // metadata key or null] per item}), the bound rows whose metadata key moved ({id, media_id,
  // name, key, mapping}), and the counts of rows, bound and skipped ones. `arguments` carry the
  // binding, its path rules ("paths") and the platform route the bodies go to.
  static Json prepareCatalogPage(const Json& rows, const Json& arguments);
  // The writer thread's "catalogBind": stores the records of `arguments` ("resources" and
  // "bindings", [id, text] pairs made from the answers on a pool thread) in one transaction whose
  // commit neither waits for the disk nor copies the log back. Gives whether each one changed
  // ("resources" and "bindings", in the order given).
  static Json storeCatalogRecords(sql::Database& configuration, const QString& account,
                                  const Json& arguments);
  // "subtitle:series:<media uid>" of the resource's registered series, or none.
  std::optional<QString> seriesDocument(const QString& localId);
  // The account's "data_operation" records, oldest first.
  std::vector<OrderedJson> orderedData(const QString& account);

 private:
  void catalogStep(qint64 done = 0, qint64 total = 0);
  QCoro::Task<OrderedJson> identifyResource(QString account, OrderedJson binding, QString key,
                                            QString name);
  QCoro::Task<void> catalogInline(QString account);
  QCoro::Task<void> catalogWorker(QString account, std::shared_ptr<LibraryWriteWorker> worker);
  // Inline: sends the unbound rows in batches and re-identifies bound ones; rows are
  // {id, media_id, item, name, association, mapping}. False when a batch answer did not match
  // its items (nothing of it bound; the binding's cursor stays).
  QCoro::Task<bool> uploadCatalogRows(QString account, OrderedJson binding, Json rows,
                                      bool pathProtocol);
  bool catalogPathProtocol(const QString& account, const OrderedJson& binding);
  // One source's export through the worker: pages read there and made into batches on a pool
  // thread, sent from here one after another, their answers made into records on a pool thread
  // and stored there.
  struct CatalogExport;
  QCoro::Task<void> runCatalogExport(QString account, std::shared_ptr<LibraryWriteWorker> worker,
                                     CatalogExport* run);
  void sendNextCatalogBatch(const QString& account, CatalogExport* run);
  // The oldest answered batches' records (about a page of them at most, so that a page read
  // queued behind the write on the writer thread is not held up for long) written by the
  // worker, then counted as done. They are taken from the queue at the call.
  QCoro::Task<void> bindCatalogRows(QString account, std::shared_ptr<LibraryWriteWorker> worker,
                                    CatalogExport* run);
  // Until every answered batch's records are stored.
  QCoro::Task<void> flushCatalogWrites(QString account, std::shared_ptr<LibraryWriteWorker> worker,
                                       CatalogExport* run);
  // Stores every answered batch, then sets the new metadata keys of the rows waiting for it.
  QCoro::Task<void> identifyCatalogRows(QString account, std::shared_ptr<LibraryWriteWorker> worker,
                                        CatalogExport* run);
  QCoro::Task<void> uploadReplacements(QString account);
  QCoro::Task<void> uploadSubtitleEdits(QString account);
  QCoro::Task<void> uploadDataOperations(QString account);
  QCoro::Task<void> sendAvailability(QString account, OrderedJson& items,
                                     std::vector<QPair<QString, QString>>& observed, bool& sent);
  // What the last complete availability step saw: each file source's evidence signature and the
  // catalogue revision, so that the next one reads only what moved since.
  std::optional<QString> availabilityAccount_;
  Json availabilitySignatures_;
  qint64 availabilityRevision_ = -1;

 public:
  // The writer thread's "availabilityChanges" (or inline): the evidence signature of every file
  // source of this device and, for the resources with evidence in a source whose signature is not
  // the one in `arguments` ("signatures"; all when "full") or bound to a resource uid listed in
  // "uids", those whose observation differs from the stored one and that are bound to a live
  // resource record: {resource_id, available, observation, resource, operation, time}.
  static Json availabilityChanges(sql::Database& library, SyncStore& store, const QString& account,
                                  const Json& arguments);

 private:
  std::optional<QPair<qint64, qint64>> catalogProgress_;

 public:
  // ---- operation clocks --------------------------------------------------------------------
  // Records the operation's clock once (the first capture wins) and, when online, asks the
  // platform for its time in the background.
  void captureClock(const QString& account, const QString& operationId, qint64 timeMs,
                    bool online = true);
  // The body with its "write_clock"; one that has a clock is given back unchanged.
  QCoro::Task<OrderedJson> clockedBody(QString account, OrderedJson body,
                                       std::optional<qint64> createdUs = std::nullopt,
                                       std::optional<QString> clockId = std::nullopt);
  // The same at once, from the stored clock of the body's operation (its alias's, else its
  // own); none while a capture of that clock still asks the platform.
  std::optional<OrderedJson> clockedBodyNow(const QString& account, const OrderedJson& body,
                                            std::optional<qint64> createdUs = std::nullopt);
  // Removes clock records that nothing refers to any more.
  void collectOperationClocks(const QString& account);
  // A capture of (account, operation id) still asking the platform.
  bool clockCapturePending(const QString& account, const QString& operationId) const {
    return pendingClockCaptures_.contains(qMakePair(account, operationId));
  }

  // ---- playback samples --------------------------------------------------------------------
  void sample(const QString& localId, const QString& localSession, qint64 positionMs,
              qint64 durationMs, bool completed, bool allowClosed = false,
              std::optional<QString> event = std::nullopt);
  void queueLocalCheckpoints(const QString& account);
  void ackLocalCheckpoint(const QString& account, const OrderedJson& session,
                          const OrderedJson& body);

  // ---- outbox flush ------------------------------------------------------------------------
  // Runs after the flush started before it; its errors reach the caller.
  QCoro::Task<void> flush(QString account, bool playbackOnly = false);

  // ---- change pull, progress replay, catalogue projection, offline playback ----------------
  // Pulls the change feed into the store: at most 100 pages a call, one store transaction each.
  QCoro::Task<void> pull(QString account);
  // The record kinds of the feed stored as sent; any other kind is dropped.
  static const QSet<QString>& pulledRecordKinds();
  // Local-only progress back into the library; the library service runs it once when built.
  void restoreLocalProjections() override;
  void applyLocalProgressAction(const QString& account, const Json& progress);
  // Marks this device's live playback records of the resource closed.
  void closeActiveFor(const QString& account, const QString& resourceUid);
  // Projects the account's locators into the library, skipped while the stamp is unchanged.
  QCoro::Task<void> projectCatalogBatched(QString account, int batchSize = 200,
                                          std::optional<QSet<QString>> resourceUids = {},
                                          bool useWorker = true);
  // One batch of locator records in one configuration and one library transaction.
  void projectCatalogPage(const QString& account, const std::vector<OrderedJson>& locators);
  QString projectionStamp(const QString& account);
  // An item path that stays inside its binding root: relative, "/"-separated, no "." or ".."
  // segments, no empty segments, backslashes, drive letters or control characters.
  static bool projectableItemId(const QString& itemId);

 private:
  struct ProjectionScope {
    QString id;
    QString root;
    QString name;
    QString relative;
  };
  // Runs one library statement through the library writer (queued, errors logged), else
  // directly on `library`.
  void queueLibrary(std::string sql, Json arguments);
  std::vector<ProjectionScope> catalogScopes(const QString& account, const OrderedJson& binding);
  void projectResource(const QString& account, const OrderedJson& binding, const QString& pluginId,
                       const ProjectionScope& scope, const OrderedJson& locator,
                       const OrderedJson& resource, const QString& signature);
  std::optional<QString> lastProjectionStamp_;
  std::optional<QString> workerProjectionOwner_;
  qint64 workerCatalogRevision_ = 0;
  qint64 workerDataVersion_ = 0;
  qint64 workerProjectionRevision_ = 0;

 signals:
  void changed();

 private:
  // The cycle and its steps.
  QCoro::Task<void> runCycle(std::shared_ptr<QPromise<void>> done);
  QCoro::Task<void> cycle();
  QCoro::Task<void> cycleSteps(QString account);
  void touchActiveRecords(const QString& account);
  QCoro::Task<void> loadDevices(QString account);
  QCoro::Task<void> checkSpaceKey();
  QCoro::Task<void> flushIfQueued(QString account);
  bool outboxHasRows(const QString& account);
  void finishCycle();
  void notify();

  // The cycle's steps.
  QCoro::Task<void> uploadConfigProposals(QString account);
  QCoro::Task<void> uploadCatalog(QString account);
  QCoro::Task<void> materializeImports(QString account);
  QCoro::Task<void> materializeOfflineSessions(QString account);
  QCoro::Task<void> pullChanges(QString account);
  QCoro::Task<void> uploadDeferredData(QString account);
  QCoro::Task<bool> syncAvailability(QString account);
  QCoro::Task<void> projectCatalog(QString account);

  // Requests and space resolution.
  QCoro::Task<Json> send(QString account, QString platformPath, QByteArray method,
                         std::optional<Json> body);
  QCoro::Task<Json> sendWire(QString account, QString platformPath, QByteArray wire);
  // The attempt's answer; on "sync_device_required" (when allowed) the device registers and the
  // attempt runs once more.
  QCoro::Task<Json> sendReregistering(QString account, bool mayReregister,
                                      std::function<QCoro::Task<Json>()> attempt);
  void copySpacePartitions(const QString& account, const QString& space);
  QString migrationKey(const QString& account);
  std::unique_ptr<SyncSpaceIdentity> makeSpaces();

  // A cycle when another connection (a player window's engine) queued rows in the outbox.
  void watchOutbox();
  qint64 outboxDataVersion_ = -1;
  qint64 outboxNewest_ = -1;

  // Debounced local-change cycles.
  void runDebounced();
  QCoro::Task<void> debouncedCycle();

  // Operation clocks.
  QCoro::Task<void> askServerClock(QString account, QString operationId, qint64 timeMs,
                                   std::shared_ptr<QPromise<void>> done);
  // The body with the stored clock of operation `id` (or a local one from createdUs).
  OrderedJson stampedClock(const QString& account, OrderedJson body,
                           std::optional<qint64> createdUs, const QString& id);

  // Outbox flush.
  QCoro::Task<void> runFlush(QString account, bool playbackOnly, QFuture<void> previous,
                             std::shared_ptr<QPromise<void>> done);
  QCoro::Task<void> flushRows(QString account, bool playbackOnly);
  // Says in the log which queued requests the platform refused for good, then forgets them.
  void reportRejected(const QString& account);

  sql::Database& configuration_;
  sql::Database& library_;
  ExecutorProvider executor_;
  WriterProvider writer_;
  Options options_;
  QString runtimeId_;
  std::unique_ptr<SyncStore> store_;
  std::unique_ptr<RelaySubscription> emailClient_;
  std::unique_ptr<RelaySubscription> spaceClient_;
  // Taken by the account checks of this engine and its clients for the configuration's data
  // version while set (RelaySubscription::assumeDataVersion); gives the value it replaced.
  std::optional<int64_t> assumedVersion_;
  std::optional<int64_t> assumeDataVersion(std::optional<int64_t> version);
  std::unique_ptr<SyncSpaceIdentity> spaces_;
  std::unique_ptr<LibraryWriteScope> localScope_;
  std::unique_ptr<InlineLibraryWriter> localWriter_;
  std::unique_ptr<SyncCycleThread> offThread_;

  QTimer* syncTimer_ = nullptr;
  QTimer* debounceTimer_ = nullptr;
  std::optional<QFuture<void>> currentSync_;
  std::optional<QFuture<void>> flushChain_;
  QHash<QPair<QString, QString>, QFuture<void>> pendingClockCaptures_;
  QHash<QPair<QString, QString>, QFuture<void>> configUploads_;
  std::optional<QString> syncError_;
  SourceSync sourceSync_;
  ForgetHook forgetHook_;
  int dataGeneration_ = 0;
  bool disposed_ = false;
  bool spaceKeyMissing_ = false;
  bool spaceKeyChecked_ = false;

  // ---- the local partition moved into a created space ----------------------------------------
 public:
  // Moves what this device kept without an account (owner "local") into the space: plugin
  // instances and user-scope settings in one configuration transaction, a colliding setting of
  // the space replaced; then, through the library writer, progress and subtitle choices; then
  // notifies, also when nothing moved. RelayStateError "space_required" for an id not beginning
  // "space_", before anything changes; a configuration failure rolls back and passes on before
  // the library half starts.
  QCoro::Task<void> adoptLocalPartition(QString spaceId);
  // The library half, on the writer's connection: the account_progress and then the
  // account_subtitle_choices rows of owners.first become owners.second's, replacing colliding rows.
  static void moveLibraryPartition(LibraryWriteScope& scope, const QPair<QString, QString>& owners);

  // ---- configuration documents, media overrides and scan allowances --------------------------
 public:
  // Stages a patch as a pending proposal of the document (a null value removes the value) and
  // projects the document: (account, the target operation id). A patch equal to a pending one
  // (with latestOnly, to the last one only) stores nothing and targets that proposal. Fails
  // "space_required" without an account or once disposed.
  std::pair<QString, QString> stageConfig(const QString& document, const OrderedJson& patch,
                                          std::optional<QString> clockId = std::nullopt,
                                          bool latestOnly = false,
                                          std::optional<qint64> occurredAtMs = std::nullopt);
  // Stages the patch against the document's last proposal and uploads the document's proposals
  // up to it, after the document's upload in flight. "sync_not_enabled" with sync off, before
  // anything is staged.
  QFuture<void> patchConfig(const QString& document, const OrderedJson& patch,
                            std::optional<qint64> occurredAtMs = std::nullopt,
                            std::optional<QString> clockId = std::nullopt);
  // A platform answer for the document, kept unless older than the cached copy.
  void cacheConfig(const QString& account, const QString& document, const Json& remote);
  // Sends the document's pending proposals, as staged, until none is left.
  QCoro::Task<void> retryConfig(QString document);
  // retryConfig of every document with proposals.
  QCoro::Task<void> uploadConfigurations(QString account);
  // The document as shown: the remote copy with the pending proposals applied; {"id",
  // "version": 0, "values": {}} without an account or a record.
  OrderedJson config(const QString& document);
  // The document's proposals in sending order.
  std::vector<SyncRecord> configProposals(const QString& account, const QString& document);
  bool configUploadPending(const QString& account, const QString& document) const {
    return configUploads_.contains(qMakePair(account, document));
  }
  // The space's overrides of a library media (title, overview, year, artwork by type): the
  // document of its highest binding; empty when none.
  OrderedJson mediaOverrides(const QString& mediaId) override;
  // Library media hidden by the space.
  QSet<QString> hiddenMedia() override;
  // Whether a scan may take in an item of a local source: the space's rules of its binding
  // (SourceVisibility's), and never an item outside the binding's root.
  bool scanAllows(const QString& sourceId, const QString& item, bool folder);
  // The item relative to the binding's root; "root_mapping_mismatch" outside it. Path protocols
  // (by default from the binding's source record) take "\\" as "/" and lose leading "/".
  QString canonicalItem(const OrderedJson& binding, QString item,
                        std::optional<bool> pathProtocol = std::nullopt);
  // The same with the path rules given: touches nothing of the engine, so any thread may ask.
  static QString canonicalItemOf(const OrderedJson& binding, QString item, bool pathProtocol);

 private:
  OrderedJson remoteConfigCopy(const QString& account, const QString& document);
  void projectConfig(const QString& account, const QString& document);
  QFuture<void> startConfigUpload(const QString& account, const QString& document,
                                  const QString& target);
  QCoro::Task<void> runConfigUpload(QString account, QString document, QString target,
                                    QFuture<void> previous, std::shared_ptr<QPromise<void>> done,
                                    quint64 serial);
  QCoro::Task<void> sendConfigProposal(QString account, QString document, SyncRecord proposal);
  void refreshMediaIndex();

  // Which upload of a document is its latest (QFuture has no identity comparison).
  QHash<QPair<QString, QString>, quint64> configUploadSerials_;
  quint64 configUploadSerial_ = 0;
  std::optional<QString> mediaIndexAccount_;
  qint64 mediaIndexRevision_ = -1;
  qint64 mediaIndexDataVersion_ = -1;
  bool mediaIndexValid_ = false;
  QHash<QString, OrderedJson> mediaOverrideCache_;
  QList<QString> mediaOverrideOrder_;
  QSet<QString> hiddenMediaIds_;

  // ---- space overview, devices, watch groups and watch history -----------------------------
 public:
  // Space, watch groups, devices, then (admin only) Connectors and services, each step guarded:
  // listeners are notified, then the first failure is raised; "account_changed" ends it at once.
  QCoro::Task<void> loadSpaceOverview();
  // Copies of the cached meta lists ("devices", "watch_groups", "connectors", "services");
  // empty without an account.
  std::vector<OrderedJson> devices();
  std::vector<OrderedJson> watchGroups();
  std::vector<OrderedJson> spaceConnectors();
  std::vector<OrderedJson> spaceServices();
  // The map items of meta record `id`, copied; empty when missing.
  std::vector<OrderedJson> metaItems(const QString& id);
  // Every "source_binding" record of the account.
  std::vector<OrderedJson> sourceBindings();
  // The cached device's name, else the id itself.
  QString deviceName(const QString& deviceId);
  // Revokes a device (a retry sends the same mutation id) and marks its cached entry; revoking
  // this device sets lastFailure "sync_device_revoked".
  QCoro::Task<void> revokeDevice(QString deviceId);
  // Restores this device, registers it again and starts a cycle; "sync_device_required"
  // without a cached registration.
  QCoro::Task<void> reactivateDevice();
  // Moves a device to a group, creating the group first when a name is given; reloads the
  // overview and replays progress.
  QCoro::Task<void> setDeviceWatchGroup(QString deviceId, QString watchGroupId,
                                        std::optional<QString> newGroupName = std::nullopt);
  // The platform's watch history of a resource, newest first (epoch descending, absent as -1,
  // then seq descending), cached as "checkpoint" records. Stops at a repeated cursor or after
  // 100 pages.
  QCoro::Task<std::vector<OrderedJson>> history(QString resourceUid);
  // The platform's progress of a resource, cached through cacheProgress.
  QCoro::Task<Json> currentProgress(QString resourceUid);
  // The one order of history points: epoch descending (absent as -1), then seq descending.
  static bool historyPointBefore(const OrderedJson& a, const OrderedJson& b);

 private:
  QCoro::Task<void> loadOverviewDevices(QString account);
  QCoro::Task<void> loadOverviewResources(QString account, QString kind);

  // ---- local space actions and views -------------------------------------------------------
 public:
  // "watched", "unwatched" or "clear" as a local action; RelayArgumentError for another state,
  // "space_required" without an account.
  void saveLocalState(const QString& localId, const QString& state);
  // Restores a cached checkpoint of this group as a local action; "space_required",
  // "checkpoint_not_cached".
  void restoreLocal(const QString& resourceUid, const QString& checkpointId, qint64 baseVersion);
  // Confirms a replaced resource content once (repeats keep the first generation);
  // "space_required", "resource_not_found".
  void queueReplacement(const QString& localId);
  // A subtitle rule chosen in the player, uploaded later; nothing without an account or after
  // dispose.
  void saveLocalSubtitleRule(const QString& localId, const OrderedJson& rule, bool onlyResource);
  // The pending edit's rule, else subtitleRule.
  std::optional<OrderedJson> localSubtitleRule(const QString& localId);
  // The synced rule: the resource's document, else its series'; the first non-empty values.
  std::optional<OrderedJson> subtitleRule(const QString& localId);
  // Stages a patch of a shared configuration document against its latest proposal.
  void saveConfiguration(const QString& document, const OrderedJson& patch);
  // The progress this device knows of a resource: pending action, local checkpoint, local
  // progress, synced progress, else a zero default. Never null.
  OrderedJson localProgress(const QString& resourceUid);
  // The cached checkpoints of a resource in this group, in history()'s order.
  std::vector<OrderedJson> localHistory(const QString& resourceUid);

 private:
  // Stores one "state" or "restore" action with its predecessor and applies it locally.
  void saveLocalAction(const QString& account, const QString& kind,
                       std::optional<QString> resourceUid, std::optional<QString> localId,
                       const OrderedJson& extra, const OrderedJson& progress);
  // The next action order in microseconds: now, or above the largest one stored.
  qint64 nextDataOrder(const QString& account);
  // The library progress row of an unbound resource's action (its `current`), queued.
  void queueActionProgressRow(const QString& owner, const QString& localId,
                              const OrderedJson& current);
};

}  // namespace cdl
