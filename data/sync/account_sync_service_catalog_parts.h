// The catalogue upload's shared parts: the worker export's state, its limits, and the row,
// batch and answer helpers of the inline upload, the export and the writer thread's side.
#pragma once

#include <QElapsedTimer>
#include <QFuture>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/sync/account_sync_service.h"
#include "data/sync/sync_store.h"

namespace cdl {

// An answered batch made into the records it stores, on a pool thread: each row's resource
// record and binding as [uid, text] and [local id, text] pairs, in the rows' order, with the texts
// the store keeps; the rows whose metadata key moved; the rows done, and whether the answer
// matched them (nothing of it is stored otherwise).
struct CatalogPrepared {
  qint64 done = 0;
  bool unmatched = false;
  Json resources = Json::array();
  Json bindings = Json::array();
  Json identify = Json::array();
  std::exception_ptr failure;  // the pool thread's, given to whoever waits for the batch
};

// One source's export through the worker. The writer thread reads its pages of rows, which a
// pool thread makes into encoded batches; they wait here, one on its way at a time, the next sent
// the moment its answer is in. A pool thread makes each answer into its records meanwhile, and
// the records of the batches answered while the writer thread stored the last ones go there
// together in one write, the only work left to it.
struct AccountSyncService::CatalogExport {
  struct Batch {
    QByteArray body;
    Json rows;  // [local id, media id, item id, name, metadata key or null] per item
  };
  struct Answered {
    QFuture<void> made;
    std::shared_ptr<CatalogPrepared> prepared;
  };
  QString token;
  Json pageArguments;  // the next page's, but for "last"
  std::string last;    // id of the last row read
  bool pagesDone = false;
  std::optional<QCoro::Task<Json>> page;  // read on the writer thread meanwhile
  std::deque<Batch> ready;                // prepared, not sent yet
  std::optional<QCoro::Task<Json>> sending;
  Json sendingRows;
  std::deque<Answered> queued;  // answered, not handed to the writer yet
  std::optional<QCoro::Task<void>> writing;
  QElapsedTimer sinceWrite;       // since the last write was handed to the writer
  Json identify = Json::array();  // rows whose metadata key moved
  bool unmatched = false;         // a batch bound nothing: the cursor stays
  bool writesIdle() const { return queued.empty() && !writing; }
};

inline constexpr int kCatalogBatchItems = 25;
inline constexpr qsizetype kCatalogBatchBytes = 60'000;
// Rows of one page through the worker: a page boundary waits for the writer thread, which may
// be busy with a write, so pages are long; the next one is read while this one goes out.
inline constexpr int kCatalogPageRows = 1000;
// Rows waiting for a new metadata key before they are sent, so that their list stays short.
inline constexpr size_t kCatalogIdentifyRows = 200;
// Prepared batches waiting to be sent below which the next page is asked for: two pages, so
// that a page read queued behind a long write on the writer thread is still in time.
inline constexpr size_t kCatalogReadyBatches = 2 * kCatalogPageRows / kCatalogBatchItems;
// Answered batches stored in one write on the writer thread at most.
inline constexpr size_t kCatalogWriteBatches = kCatalogPageRows / kCatalogBatchItems;
// Answered batches gathered before a write while writes follow each other closely: each commit
// rewrites the pages its rows touch, and in a large store the items of one batch touch pages of
// their own, so one batch per commit costs more per item the larger the store grows.
inline constexpr size_t kCatalogGatherBatches = 8;
// A write is handed over at once when none was this long: the progress keeps moving when the
// platform answers slowly.
inline constexpr qint64 kCatalogGatherMs = 250;

QString catalogText(const OrderedJson& object, const char* key);
// The local source a "source_binding" record names (its own id when it names none).
QString catalogBindingSource(const SyncRecord& binding);
QString catalogRowText(const Json& row, const char* key);
OrderedJson catalogOrdered(const Json& value);
// A row's member without a copy; null when missing.
const Json& catalogField(const Json& row, const char* key);
// The resource record and its binding of one registered row, as the store keeps them.
OrderedJson catalogBindingOf(const QString& localId, const QString& mediaId,
                             const OrderedJson& resource);
// Stores a registered row's resource record and its binding, in the caller's transaction.
void putCatalogResource(SyncStore& store, const QString& account, const Json& row,
                        const OrderedJson& resource);
// The metadata key of a row's association column, none without one.
std::optional<QString> catalogRowKey(const Json& row);

// The unbound rows in batches: at most 25 items, and at most 60000 bytes of items unless one
// item alone is larger. Rows outside the binding's root are left out with a log line.
struct CatalogBatchPlan {
  std::vector<size_t> rows;  // indices into the rows
  std::vector<std::string> itemIds;
  Json items = Json::array();
  qsizetype bytes = 2;  // "[]"
};

struct CatalogPlan {
  std::vector<CatalogBatchPlan> batches;
  qint64 skipped = 0;
};

CatalogPlan catalogPlan(const OrderedJson& binding, const Json& rows, bool pathProtocol);
// The encoded POST body of a batch for the platform route `route`.
QByteArray catalogBatchBody(Json items, const QString& route);
// The answered record of each item id of a batch, paired by item id; empty (with a log line)
// when the answer does not hold exactly one record for each, which binds nothing of it.
std::vector<const Json*> catalogMatchAnswer(const std::vector<std::string>& itemIds,
                                            const Json& answer);
// Makes an answered batch's records, on the caller's thread.
CatalogPrepared catalogPrepareAnswer(const Json& rows, const Json& answer);
// A row waiting for its new metadata key: {id, media_id, name, key, mapping}.
Json catalogIdentifyRow(const Json& id, const Json& mediaId, const Json& name, const QString& key,
                        Json mapping);

struct CatalogCursorStart {
  QString binding;  // canonical [binding, library instance]
  qint64 start = 0;
  qint64 revision = 0;
  bool upToDate() const { return start == revision; }
};

CatalogCursorStart catalogCursorStart(SyncStore& store, sql::Database& library,
                                      const QString& account, const SyncRecord& binding);
void catalogPutCursor(SyncStore& store, const QString& account, const QString& localId,
                      const CatalogCursorStart& cursor);

}  // namespace cdl
