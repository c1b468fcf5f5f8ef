// The catalogue export through the writer worker: pages read and batches encoded on the writer
// thread, sent one at a time from here, their answers bound back there in gathered writes.
#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QSet>
#include <algorithm>
#include <deque>
#include <map>

#include "core/util/logging.h"
#include "data/library/library_write_worker.h"
#include "data/remote_access/api_contract.h"
#include "data/remote_access/relay_subscription.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/account_sync_service_catalog_parts.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_store.h"

namespace cdl {

void registerAccountSyncWorkerOperations();

namespace {

Json catalogPageArguments(const QString& token, const QString& account, const OrderedJson& binding,
                          bool pathProtocol) {
  return Json{{"token", toStd(token)},
              {"owner", toStd(account)},
              {"limit", kCatalogPageRows},
              {"binding", Json::parse(binding.dump())},
              {"paths", pathProtocol},
              {"route", toStd(SyncRoutes::data(QStringLiteral("/resources/batch")))}};
}

// A step already under way when the upload failed ends before the failure is passed on; its
// own failure is only logged.
QCoro::Task<void> settleCatalogStep(std::optional<QCoro::Task<Json>>& pending, const char* what) {
  QCoro::Task<Json> leftover = std::move(*pending);
  pending.reset();
  try {
    co_await std::move(leftover);
  } catch (const std::exception& error) {
    CDL_DEBUG("sync") << what << "after a failure failed:" << error.what();
  }
}

}  // namespace

QCoro::Task<void> AccountSyncService::catalogWorker(QString account,
                                                    std::shared_ptr<LibraryWriteWorker> worker) {
  QPointer<AccountSyncService> self(this);
  registerAccountSyncWorkerOperations();
  for (const SyncRecord& binding : store_->all(account, QStringLiteral("source_binding"))) {
    checkAccount(account);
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
    if (count.is_number_integer() && count.get<qint64>() > 0) catalogStep(0, count.get<qint64>());
    QCoro::Task<void> exporting = runCatalogExport(account, worker, &run);
    std::exception_ptr failure;
    try {
      co_await std::move(exporting);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    // The request already sent ends before a failure is passed on.
    if (run.sending) {
      QCoro::Task<void> settling = settleCatalogStep(run.sending, "Catalogue batch");
      co_await std::move(settling);
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    }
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
      if (!failure) throw;
      CDL_DEBUG("sync") << "Catalogue export cleanup failed:" << error.what();
    }
    if (failure) std::rethrow_exception(failure);
    // The cursor moves only over rows whose records are stored.
    if (!run.unmatched) catalogPutCursor(*store_, account, binding.id, cursor);
  }
}

void AccountSyncService::sendNextCatalogBatch(const QString& account, CatalogExport* run) {
  CatalogExport::Batch next = std::move(run->ready.front());
  run->ready.pop_front();
  run->sendingRows = std::move(next.rows);
  run->sending.emplace(requestWire(account, QStringLiteral("/resources/batch"), next.body));
}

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
    state->page.emplace(writer->request(QStringLiteral("catalogUploadPage"), std::move(arguments)));
  };
  askPage();
  for (;;) {
    if (!self || disposed_) throw RelayStateError(QStringLiteral("account_changed"));
    if (!run->page && !run->pagesDone && run->ready.size() < kCatalogReadyBatches) askPage();
    // A page is taken as soon as it is read, or waited for when nothing else is left to do.
    if (run->page && (run->page->isReady() || (run->ready.empty() && !run->sending))) {
      checkAccount(account);
      QCoro::Task<Json> paging = std::move(*run->page);
      run->page.reset();
      Json page = co_await std::move(paging);
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
      run->pagesDone = page.value("rows", 0) == 0;
      run->last = page.value("last", std::string());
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
    if (!run->sending) {
      if (run->page || !run->pagesDone) continue;
      break;
    }
    QCoro::Task<Json> answering = std::move(*run->sending);
    run->sending.reset();
    Json answer = co_await std::move(answering);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    Json rows = std::move(run->sendingRows);
    if (!run->ready.empty()) sendNextCatalogBatch(account, run);
    run->queued.push_back(Json{{"rows", std::move(rows)}, {"answer", std::move(answer)}});
    // A writer thread slower than the platform holds the answers here back: at most about two
    // pages of them wait.
    if (run->writing && (run->writing->isReady() || run->queued.size() >= kCatalogReadyBatches)) {
      QCoro::Task<void> done = std::move(*run->writing);
      run->writing.reset();
      co_await std::move(done);
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    }
    if (!run->writing &&
        (run->queued.size() >= kCatalogGatherBatches || !run->sinceWrite.isValid() ||
         run->sinceWrite.elapsed() >= kCatalogGatherMs)) {
      Json next = catalogTakeWrite(run->queued);
      run->sinceWrite.start();
      run->writing.emplace(bindCatalogRows(account, worker, std::move(next), run));
    }
    if (run->identify.size() >= kCatalogIdentifyRows) {
      QCoro::Task<void> identifying = identifyCatalogRows(account, worker, run);
      co_await std::move(identifying);
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    }
  }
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
  Json rows = std::move(run->identify);
  run->identify = Json::array();
  for (const Json& row : rows) {
    const OrderedJson bound = catalogOrdered(catalogField(row, "mapping"));
    QCoro::Task<OrderedJson> identifying =
        identifyResource(account, bound, catalogRowText(row, "key"), catalogRowText(row, "name"));
    const OrderedJson resource = co_await std::move(identifying);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    store_->transaction([&] { putCatalogResource(*store_, account, row, resource); });
  }
}

QCoro::Task<void> AccountSyncService::bindCatalogRows(QString account,
                                                      std::shared_ptr<LibraryWriteWorker> worker,
                                                      Json batches, CatalogExport* run) {
  QPointer<AccountSyncService> self(this);
  const bool records = store_->hasChangeListener();
  Json arguments = Json::object();
  arguments["owner"] = toStd(account);
  arguments["batches"] = std::move(batches);
  arguments["records"] = records;
  QCoro::Task<Json> writing = worker->request(QStringLiteral("catalogBind"), std::move(arguments));
  Json result = co_await std::move(writing);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  // The engine's counters (and listener) hear of what the writer thread stored.
  if (records) {
    for (const Json& pair : result.value("records", Json::array())) {
      if (!pair.is_array() || pair.size() != 2) continue;
      if (pair[0].is_object()) {
        const OrderedJson resource = catalogOrdered(pair[0]);
        store_->noteWritten(account, QStringLiteral("resource"), &resource);
      }
      if (pair[1].is_object()) {
        const OrderedJson bound = catalogOrdered(pair[1]);
        store_->noteWritten(account, QStringLiteral("resource_binding"), &bound);
      }
    }
  } else {
    for (const Json& flags : result.value("written", Json::array())) {
      if (!flags.is_array() || flags.size() != 3) continue;
      const QString uid = fromStd(flags[0].get<std::string>());
      if (flags[1] == true) store_->noteWrittenResource(account, QStringLiteral("resource"), uid);
      if (flags[2] == true)
        store_->noteWrittenResource(account, QStringLiteral("resource_binding"), uid);
    }
  }
  if (result.value("unmatched", false)) run->unmatched = true;
  if (result.contains("identify"))
    for (Json& row : result["identify"]) run->identify.push_back(std::move(row));
  catalogStep(result.value("done", qint64(0)), 0);
}

QCoro::Task<void> AccountSyncService::flushCatalogWrites(QString account,
                                                         std::shared_ptr<LibraryWriteWorker> worker,
                                                         CatalogExport* run) {
  QPointer<AccountSyncService> self(this);
  while (!run->writesIdle()) {
    if (!run->writing) {
      Json next = catalogTakeWrite(run->queued);
      run->writing.emplace(bindCatalogRows(account, worker, std::move(next), run));
    }
    QCoro::Task<void> done = std::move(*run->writing);
    run->writing.reset();
    co_await std::move(done);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  }
}

}  // namespace cdl
