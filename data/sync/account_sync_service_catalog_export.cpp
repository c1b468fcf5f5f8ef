// The catalogue export through the writer worker: pages read on the writer thread and made into
// batches on a pool thread, sent one at a time from here, their answers made into records on a
// pool thread and stored on the writer thread in gathered writes.
#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QSet>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <deque>
#include <map>

#include "core/async/await_future.h"
#include "core/async/pool_call.h"
#include "core/util/logging.h"
#include "data/library/library_write_worker.h"
#include "data/remote_access/api_contract.h"
#include "data/remote_access/relay_subscription.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/account_sync_service_catalog_parts.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_store.h"

namespace cdl {

// catalogWorker calls this before its first request to the writer worker, whose operations are
// asked for by name: catalogStart, catalogPage, catalogBind and catalogEnd.
void registerAccountSyncWorkerOperations();

namespace {

// The part of a page request that stays the same for a whole export. runCatalogExport copies it
// for each page and adds "last", the place to read on from. The binding goes through its text
// because OrderedJson and Json are different types.
Json catalogPageArguments(const QString& token, const QString& account, const OrderedJson& binding,
                          bool pathProtocol) {
  return Json{{"token", toStd(token)},
              {"owner", toStd(account)},
              {"limit", kCatalogPageRows},
              {"binding", Json::parse(binding.dump())},
              {"paths", pathProtocol},
              {"route", toStd(SyncRoutes::data(QStringLiteral("/resources/batch")))}};
}

// A page read on the writer thread and made into its batches on a pool thread.
QCoro::Task<Json> catalogUploadPage(std::shared_ptr<LibraryWriteWorker> writer, Json arguments) {
  const Json pageArguments = arguments;  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<Json> reading = writer->request(QStringLiteral("catalogPage"), arguments);
  Json rows = co_await std::move(reading);
  // The closure owns the rows and its own copy of the arguments, so the pool thread reads nothing
  // that the writer thread or this coroutine could still change.
  auto prepare = [rows = std::move(rows), pageArguments] {
    return AccountSyncService::prepareCatalogPage(rows, pageArguments);
  };
  QCoro::Task<Json> preparing = runOnPool(std::move(prepare));
  Json page = co_await std::move(preparing);
  co_return page;
}

// Starts making an answered batch's records on a pool thread.
std::pair<QFuture<void>, std::shared_ptr<CatalogPrepared>> catalogPrepareOnPool(Json rows,
                                                                                Json answer) {
  // Both the closure and the queued batch hold this result, so it lives until the later of the two
  // lets go. The future tells only that the work has ended; records and failure are read from
  // here.
  auto prepared = std::make_shared<CatalogPrepared>();
  QFuture<void> made =
      QtConcurrent::run(QThreadPool::globalInstance(),
                        [prepared, rows = std::move(rows), answer = std::move(answer)] {
                          // The pool thread's edge: the failure goes to the write that waits for
                          // the batch.
                          try {
                            *prepared = catalogPrepareAnswer(rows, answer);
                          } catch (...) {
                            prepared->failure = std::current_exception();
                          }
                        });
  return {std::move(made), std::move(prepared)};
}

// A step already under way when the upload failed ends before the failure is passed on; its
// own failure is only logged.
QCoro::Task<void> settleCatalogStep(std::optional<QCoro::Task<Json>>& pending, const char* what) {
  // The caller must have checked that a step is pending. The slot is emptied before the wait, so
  // the export's state holds no task that was already moved from.
  QCoro::Task<Json> leftover = std::move(*pending);
  pending.reset();
  try {
    co_await std::move(leftover);
  } catch (const std::exception& error) {
    CDL_DEBUG("sync") << what << "after a failure failed:" << error.what();
  }
}

}  // namespace

// Exports the sources one after another, each between a catalogStart and a catalogEnd with the
// same token. The state of an export lives in this coroutine's frame and its steps hold pointers
// to it, so after a failure they are brought to an end here before the failure leaves the loop.
QCoro::Task<void> AccountSyncService::catalogWorker(QString account,
                                                    std::shared_ptr<LibraryWriteWorker> worker) {
  // The service can be destroyed while a step is awaited. The pointer is then null, and the check
  // after a wait throws before any member is touched.
  QPointer<AccountSyncService> self(this);
  registerAccountSyncWorkerOperations();
  for (const SyncRecord& binding : store_->all(account, QStringLiteral("source_binding"))) {
    checkAccount(account);
    // With a start of 40 and a revision of 40 the source is passed over; with a revision of 45 the
    // export asks for what lies after 40 and up to 45. The same value is given to catalogPutCursor
    // at the end, so later changes are not taken for exported.
    const CatalogCursorStart cursor = catalogCursorStart(*store_, library_, account, binding);
    if (cursor.upToDate()) continue;
    const QString source = catalogBindingSource(binding);
    CatalogExport run;
    run.token = SyncStore::newId();
    run.pageArguments = catalogPageArguments(run.token, account, binding.data,
                                             catalogPathProtocol(account, binding.data));
    QCoro::Task<Json> starting =
        worker->request(QStringLiteral("catalogStart"), Json{{"token", toStd(run.token)},
                                                             {"source", toStd(source)},
                                                             {"after", cursor.start},
                                                             {"until", cursor.revision}});
    const Json count = co_await std::move(starting);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    // The second argument raises the total and the first the number done. The total is announced
    // here, before any row is counted as done.
    if (count.is_number_integer() && count.get<qint64>() > 0) catalogStep(0, count.get<qint64>());
    QCoro::Task<void> exporting = runCatalogExport(account, worker, &run);
    std::exception_ptr failure;
    try {
      co_await std::move(exporting);
    } catch (...) {
      // A catch block cannot contain co_await, so the failure is kept and the waiting is done
      // after the block.
      failure = std::current_exception();
    }
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    // The request already sent ends before a failure is passed on.
    if (run.sending) {
      QCoro::Task<void> settling = settleCatalogStep(run.sending, "Catalogue batch");
      co_await std::move(settling);
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    }
    // After a successful export nothing is left to do in these three blocks: the last
    // identifyCatalogRows has flushed the writes, and the loop ends only with no page and no
    // request under way.
    if (!run.writesIdle()) {
      // What was answered before the failure is kept.
      QCoro::Task<void> flushing = flushCatalogWrites(account, worker, &run);
      try {
        co_await std::move(flushing);
      } catch (const std::exception& error) {
        CDL_WARN("sync") << "Catalogue bindings after a failure were not stored:" << error.what();
      }
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    }
    // The page read carries the export's token, so it must end before catalogEnd is sent for that
    // token.
    if (run.page) {
      QCoro::Task<void> settling = settleCatalogStep(run.page, "Catalogue page read");
      co_await std::move(settling);
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    }
    QCoro::Task<Json> ending =
        worker->request(QStringLiteral("catalogEnd"), Json{{"token", toStd(run.token)}});
    try {
      co_await std::move(ending);
    } catch (const std::exception& error) {
      // A failed cleanup counts as the error only when the export itself went well; otherwise the
      // first failure is the one passed on.
      if (!failure) throw;
      CDL_DEBUG("sync") << "Catalogue export cleanup failed:" << error.what();
    }
    // Leaves the loop with this source's cursor where it was, and the sources after it wait for
    // another cycle.
    if (failure) std::rethrow_exception(failure);
    // The cursor moves only over rows whose records are stored.
    if (!run.unmatched) catalogPutCursor(*store_, account, binding.id, cursor);
  }
}

// Needs a waiting batch, an empty sending slot, and the rows of the previous batch already taken,
// because sendingRows is overwritten. A QCoro task starts when it is called, so the request goes
// out here and not when it is awaited.
void AccountSyncService::sendNextCatalogBatch(const QString& account, CatalogExport* run) {
  CatalogExport::Batch next = std::move(run->ready.front());
  run->ready.pop_front();
  run->sendingRows = std::move(next.rows);
  run->sending.emplace(requestWire(account, QStringLiteral("/resources/batch"), next.body));
}

// Each pass either takes in a page or sees one batch through: sent, answered, made into records
// and queued for writing. A failure is thrown with the other steps still in the state, where
// catalogWorker finds and settles them.
QCoro::Task<void> AccountSyncService::runCatalogExport(QString account,
                                                       std::shared_ptr<LibraryWriteWorker> worker,
                                                       CatalogExport* run) {
  QPointer<AccountSyncService> self(this);
  CatalogExport* const state = run;
  const std::shared_ptr<LibraryWriteWorker> writer = worker;
  // The next page is read while the batches of about one page still wait here.
  auto askPage = [state, writer] {
    Json arguments = state->pageArguments;
    arguments["last"] = state->last;
    state->page.emplace(catalogUploadPage(writer, std::move(arguments)));
  };
  askPage();
  for (;;) {
    if (!self || disposed_) throw RelayStateError(QStringLiteral("account_changed"));
    // The limit is 2 * 1000 / 25 = 80 batches, and a page of 1000 unbound rows makes about 40. The
    // single page slot keeps it to one read at a time.
    if (!run->page && !run->pagesDone && run->ready.size() < kCatalogReadyBatches) askPage();
    // A page is taken as soon as it is read, or waited for when nothing else is left to do.
    if (run->page && (run->page->isReady() || (run->ready.empty() && !run->sending))) {
      checkAccount(account);
      // Taken out of its slot before the wait, so that a read that fails here is not settled a
      // second time by catalogWorker.
      QCoro::Task<Json> paging = std::move(*run->page);
      run->page.reset();
      Json page = co_await std::move(paging);
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
      // Only a page without rows ends the reading. A page that has rows but gives no batch,
      // because nothing in it needs sending, is followed by another.
      run->pagesDone = page.value("rows", 0) == 0;
      run->last = page.value("last", std::string());
      // These rows get no answer from the platform, so they are counted now; with 3 bound and 1
      // skipped the progress moves by 4. Rows that are sent are counted by bindCatalogRows once
      // stored.
      const qint64 counted = page.value("bound", qint64(0)) + page.value("skipped", qint64(0));
      if (counted > 0) catalogStep(counted, 0);
      if (page.contains("batches"))
        for (Json& batch : page["batches"])
          run->ready.push_back({QByteArray::fromStdString(batch["body"].get<std::string>()),
                                std::move(batch["rows"])});
      if (page.contains("identify"))
        for (Json& row : page["identify"]) run->identify.push_back(std::move(row));
      continue;
    }
    if (!run->sending && !run->ready.empty()) sendNextCatalogBatch(account, run);
    // Nothing on its way here means that nothing waits to be sent either. The next pass then asks
    // for a page or waits for the one being read, so this does not spin.
    if (!run->sending) {
      if (run->page || !run->pagesDone) continue;
      break;
    }
    QCoro::Task<Json> answering = std::move(*run->sending);
    // The slot must be free before the next batch is sent below, and a failed answer must not be
    // awaited again by catalogWorker.
    run->sending.reset();
    // While the platform is slow with this answer, the batches it answered before are stored
    // anyway, so that progress moves and a crash loses none of them.
    QTimer gathered;
    if (!answering.isReady() && !run->writing && !run->queued.empty()) {
      gathered.setSingleShot(true);
      // Runs from the event loop during the wait for the answer. With the service as context
      // object the connection ends with the service.
      QObject::connect(&gathered, &QTimer::timeout, this, [this, account, writer, state] {
        if (state->writing || state->queued.empty()) return;
        state->sinceWrite.start();
        state->writing.emplace(bindCatalogRows(account, writer, state));
      });
      // 100 ms after the last write the timer is set to 150 ms; after 400 ms the difference is
      // negative and is clamped to 0. Before the first write it is 0 too.
      const qint64 since = run->sinceWrite.isValid() ? run->sinceWrite.elapsed() : kCatalogGatherMs;
      gathered.start(int(std::clamp<qint64>(kCatalogGatherMs - since, 0, kCatalogGatherMs)));
    }
    Json answer = co_await std::move(answering);
    // Left running, it could fire during the waits below and start a write there.
    gathered.stop();
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    // Must come before the next send, which replaces sendingRows.
    Json rows = std::move(run->sendingRows);
    // Sent before this answer is worked on, so the platform is busy while the pool thread makes
    // the records.
    if (!run->ready.empty()) sendNextCatalogBatch(account, run);
    auto making = catalogPrepareOnPool(std::move(rows), std::move(answer));
    // Queued in the order of the answers, which is also the order of storing: when two answers
    // carry the same uid, the later one has to win.
    run->queued.push_back({std::move(making.first), std::move(making.second)});
    // A writer thread slower than the platform holds the answers here back: at most about two
    // pages of them wait.
    if (run->writing && (run->writing->isReady() || run->queued.size() >= kCatalogReadyBatches)) {
      // Awaiting a finished write costs no time but brings out its failure and frees the slot for
      // the next.
      QCoro::Task<void> done = std::move(*run->writing);
      run->writing.reset();
      co_await std::move(done);
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    }
    // The first answered batch is stored at once, since no write has started the clock yet. After
    // that, 8 batches, up to 200 rows, or 250 ms are enough.
    if (!run->writing &&
        (run->queued.size() >= kCatalogGatherBatches || !run->sinceWrite.isValid() ||
         run->sinceWrite.elapsed() >= kCatalogGatherMs)) {
      run->sinceWrite.start();
      run->writing.emplace(bindCatalogRows(account, worker, run));
    }
    if (run->identify.size() >= kCatalogIdentifyRows) {
      QCoro::Task<void> identifying = identifyCatalogRows(account, worker, run);
      co_await std::move(identifying);
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    }
  }
  // Needed even with no row to identify: its flush stores the batches still queued, and may itself
  // add rows to the list it then works off.
  QCoro::Task<void> identifying = identifyCatalogRows(account, worker, run);
  co_await std::move(identifying);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
}

QCoro::Task<void> AccountSyncService::identifyCatalogRows(
    QString account, std::shared_ptr<LibraryWriteWorker> worker, CatalogExport* run) {
  QPointer<AccountSyncService> self(this);
  // A binding written here must not be overtaken by an older one still on its way.
  QCoro::Task<void> flushing = flushCatalogWrites(account, worker, run);
  co_await std::move(flushing);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  // Taken only after the flush, because bindCatalogRows appends to this list. It is made an array
  // again since its content has been moved out.
  Json rows = std::move(run->identify);
  run->identify = Json::array();
  for (const Json& row : rows) {
    const OrderedJson bound = catalogOrdered(catalogField(row, "mapping"));
    QCoro::Task<OrderedJson> identifying =
        identifyResource(account, bound, catalogRowText(row, "key"), catalogRowText(row, "name"));
    const OrderedJson resource = co_await std::move(identifying);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    // One transaction per row keeps a resource and its binding together, and a failure at a later
    // row leaves the earlier ones stored.
    store_->transaction([&] { putCatalogResource(*store_, account, row, resource); });
  }
}

// Stores up to 40 queued batches, at most 1000 rows, with one request. They leave the queue before
// the first wait, so batches answered meanwhile go to the next write. The writing slot keeps two
// of these from running at once.
QCoro::Task<void> AccountSyncService::bindCatalogRows(QString account,
                                                      std::shared_ptr<LibraryWriteWorker> worker,
                                                      CatalogExport* run) {
  QPointer<AccountSyncService> self(this);
  std::vector<CatalogExport::Answered> batches;
  while (!run->queued.empty() && batches.size() < kCatalogWriteBatches) {
    batches.push_back(std::move(run->queued.front()));
    run->queued.pop_front();
  }
  qint64 done = 0;
  bool unmatched = false;
  Json resources = Json::array();
  Json bindings = Json::array();
  Json identify = Json::array();
  for (CatalogExport::Answered& batch : batches) {
    if (!batch.made.isFinished()) {
      FutureSettled making(batch.made);  // g++ 12: see docs/ARCHITECTURE.md
      co_await making;
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    }
    CatalogPrepared& prepared = *batch.prepared;
    // The records may be read now that the pool work has ended. One failed batch stops the whole
    // gathered write before the request, so none of its batches is stored.
    if (prepared.failure) std::rethrow_exception(prepared.failure);
    done += prepared.done;
    unmatched = unmatched || prepared.unmatched;
    for (Json& record : prepared.resources) resources.push_back(std::move(record));
    for (Json& record : prepared.bindings) bindings.push_back(std::move(record));
    for (Json& row : prepared.identify) identify.push_back(std::move(row));
  }
  if (!resources.empty()) {
    // The engine's counters (and listener) hear of what the writer thread stored: each row's
    // uid, and with a listener its records as stored.
    const bool records = store_->hasChangeListener();
    std::vector<QString> uids;
    uids.reserve(resources.size());
    // The uids, and the copy for a listener, are taken before the records are moved into the
    // request.
    for (const Json& record : resources) uids.push_back(fromStd(record.at(0).get<std::string>()));
    Json texts = records ? Json::array({resources, bindings}) : Json();
    Json arguments = Json::object();
    arguments["owner"] = toStd(account);
    arguments["resources"] = std::move(resources);
    arguments["bindings"] = std::move(bindings);
    QCoro::Task<Json> writing =
        worker->request(QStringLiteral("catalogBind"), std::move(arguments));
    Json result = co_await std::move(writing);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    const Json& resourceFlags = catalogField(result, "resources");
    const Json& bindingFlags = catalogField(result, "bindings");
    // A missing or short list counts as unchanged: with flags for two rows, index 2 gives false.
    auto changed = [](const Json& flags, size_t k) {
      return flags.is_array() && k < flags.size() && flags[k] == true;
    };
    const QString resourceKind = QStringLiteral("resource");
    const QString bindingKind = QStringLiteral("resource_binding");
    // Resources, bindings and flags belong together by index alone, so the three must keep the
    // same order and length.
    for (size_t k = 0; k < uids.size(); ++k) {
      const bool resourceChanged = changed(resourceFlags, k);
      const bool bindingChanged = changed(bindingFlags, k);
      if (records) {
        if (resourceChanged) {
          const OrderedJson resource = OrderedJson::parse(texts[0][k][1].get<std::string>());
          store_->noteWritten(account, resourceKind, &resource);
        }
        if (bindingChanged) {
          const OrderedJson bound = OrderedJson::parse(texts[1][k][1].get<std::string>());
          store_->noteWritten(account, bindingKind, &bound);
        }
      } else {
        if (resourceChanged) store_->noteWrittenResource(account, resourceKind, uids[k]);
        if (bindingChanged) store_->noteWrittenResource(account, bindingKind, uids[k]);
      }
    }
  }
  // Reached only after the write succeeded. The mark is set and not cleared, so one unmatched
  // batch holds the cursor for the whole export.
  if (unmatched) run->unmatched = true;
  for (Json& row : identify) run->identify.push_back(std::move(row));
  catalogStep(done, 0);
}

// Waits for the write under way, then writes what is queued until both are empty. With 80 batches
// queued that takes two more rounds of 40. A failure ends it early, with the failed write already
// out of its slot.
QCoro::Task<void> AccountSyncService::flushCatalogWrites(QString account,
                                                         std::shared_ptr<LibraryWriteWorker> worker,
                                                         CatalogExport* run) {
  QPointer<AccountSyncService> self(this);
  while (!run->writesIdle()) {
    if (!run->writing) run->writing.emplace(bindCatalogRows(account, worker, run));
    QCoro::Task<void> done = std::move(*run->writing);
    run->writing.reset();
    co_await std::move(done);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  }
}

}  // namespace cdl
