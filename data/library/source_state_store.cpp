/*
 * Keeps one status row per source instance in SQLite and answers reads first from an in-memory map
 * of writes still on their way. reset and mark read the current row, work out the next one and
 * stop when the two are equal; otherwise they pass both the new row and its SQL to write. Without
 * a writer, write runs the SQL on the store's own connection. With one, it records the row in the
 * overlay, and sendStateWrite takes the entry out again once that write has ended, so a caller
 * reads back its own change at once.
 */
#include "data/library/source_state_store.h"

#include "core/util/logging.h"

namespace cdl {

// Pending rows by instance; each entry carries the serial of the write that set it, so an
// earlier completion never removes a later pending row. An entry without a row is a pending
// delete.
struct SourceStateStore::Overlay {
  struct Entry {
    uint64_t serial;
    std::optional<SourceStateRow> row;
  };
  QHash<QString, Entry> entries;
  uint64_t nextSerial = 1;
};

namespace {

Json optionalNumber(const std::optional<int64_t>& value) { return value ? Json(*value) : Json(); }

Json nullableText(const std::optional<QString>& value) {
  return value ? Json(value->toStdString()) : Json();
}

// The parameters are taken by value because the coroutine outlives the call that starts it: its
// frame keeps the writer and the overlay alive even if the store is destroyed or given another
// writer meanwhile.
QCoro::Task<void> sendStateWrite(std::shared_ptr<LibraryWriter> writer,
                                 std::shared_ptr<SourceStateStore::Overlay> overlay,
                                 QString instanceId, uint64_t serial, LibraryStatement statement) {
  const LibraryStatement sent = statement;
  auto execute = [sent](LibraryWriteScope& scope) { LibraryStatements::execute(scope, sent); };
  QCoro::Task<void> writing = writer->write(std::move(execute));
  try {
    co_await std::move(writing);
  } catch (const std::exception& error) {
    CDL_DEBUG("sources") << "Source state not recorded:" << error.what();
  }
  // Reached after a failure too, so a refused write gives up its overlay entry and reads show what
  // the table really holds.
  auto it = overlay->entries.find(instanceId);
  // With two marks pending as serials 1 and 2, the entry holds 2: the end of write 1 leaves it in
  // place, the end of write 2 erases it.
  if (it != overlay->entries.end() && it->serial == serial) overlay->entries.erase(it);
}

}  // namespace

SourceStateStore::SourceStateStore(sql::Database* database, std::shared_ptr<LibraryWriter> writer)
    : database_(database), writer_(std::move(writer)), overlay_(std::make_shared<Overlay>()) {
  if (!database_->queryInt(
          "SELECT 1 FROM sqlite_master WHERE type='table' AND name='source_state'")) {
    ensureTable(*database_);
  }
}

SourceStateStore::~SourceStateStore() = default;

void SourceStateStore::ensureTable(sql::Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS source_state(instance_id TEXT PRIMARY KEY,"
      "desired_revision INTEGER NOT NULL,applied_revision INTEGER,status TEXT NOT NULL,"
      "error_code TEXT)");
}

// Writes already sent hold their own reference to the former writer and still finish through it;
// the change applies from the next write on.
void SourceStateStore::setWriter(std::shared_ptr<LibraryWriter> writer) {
  writer_ = std::move(writer);
}

void SourceStateStore::reset(const QString& instanceId, int64_t revision, const QString& status) {
  const auto current = row(instanceId);
  // This must equal the row the upsert below will leave, since reads are answered with it until
  // the write lands. From revision 3, applied 3, reset(5, "disabled") gives revision 5, applied 3
  // and no error.
  SourceStateRow next{instanceId, revision, current ? current->appliedRevision : std::nullopt,
                      status, std::nullopt};
  if (current == next) return;
  // On a conflict applied_revision is missing from the SET list, which is what preserves it; a new
  // row starts with NULL. The values are positional and follow the column order in ensureTable.
  write(instanceId, next,
        {"INSERT INTO source_state VALUES (?,?,NULL,?,NULL) ON CONFLICT(instance_id) DO UPDATE SET "
         "desired_revision=excluded.desired_revision,status=excluded.status,error_code=NULL",
         Json::array({instanceId.toStdString(), revision, status.toStdString()})});
}

void SourceStateStore::mark(const QString& instanceId, int64_t revision, const QString& status,
                            const std::optional<QString>& errorCode) {
  const bool ready = status == QLatin1String("ready");
  const auto current = row(instanceId);
  SourceStateRow next{instanceId, revision,
                      ready ? std::optional<int64_t>(revision)
                            : (current ? current->appliedRevision : std::nullopt),
                      status, errorCode};
  // Every successful call marks its source ready: a row that already says so is not written
  // again (a scan would otherwise write, and wait for the writer, once per listed page).
  if (current == next) return;
  // A status other than "ready" binds NULL for the applied revision, and the CASE then keeps the
  // value the table has when the statement runs. After applied 3, mark(4, "failed") stores
  // revision 4 and still applied 3.
  write(instanceId, next,
        {"INSERT INTO source_state VALUES (?,?,?,?,?) ON CONFLICT(instance_id) DO UPDATE SET "
         "desired_revision=excluded.desired_revision,status=excluded.status,"
         "error_code=excluded.error_code,applied_revision=CASE WHEN excluded.status='ready' "
         "THEN excluded.applied_revision ELSE source_state.applied_revision END",
         Json::array({instanceId.toStdString(), revision,
                      optionalNumber(ready ? std::optional<int64_t>(revision) : std::nullopt),
                      status.toStdString(), nullableText(errorCode)})});
}

void SourceStateStore::remove(const QString& instanceId) {
  // The empty row records a pending delete. There is no comparison with the current row here, so a
  // delete is sent even for an unknown instance.
  write(instanceId, std::nullopt,
        {"DELETE FROM source_state WHERE instance_id=?", Json::array({instanceId.toStdString()})});
}

std::optional<SourceStateRow> SourceStateStore::get(const QString& instanceId) {
  return row(instanceId);
}

std::optional<SourceStateRow> SourceStateStore::row(const QString& instanceId) {
  auto it = overlay_->entries.find(instanceId);
  // An entry without a row ends the lookup as well: falling through to the table would bring back
  // a row whose delete is still pending.
  if (it != overlay_->entries.end()) return it->row;
  auto statement = database_->prepare("SELECT * FROM source_state WHERE instance_id=?");
  statement.bindAll(instanceId);
  if (!statement.step()) return std::nullopt;
  return SourceStateRow{statement.textAt(0), statement.int64At(1), statement.optInt64At(2),
                        statement.textAt(3), statement.optTextAt(4)};
}

void SourceStateStore::write(const QString& instanceId, std::optional<SourceStateRow> overlayRow,
                             LibraryStatement statement) {
  if (!writer_) {
    auto prepared = database_->prepare(statement.sql);
    LibraryStatements::bindJson(prepared, statement.arguments);
    prepared.execute();
    return;
  }
  // The entry has to be in the map before the write is sent, because a QCoro task starts running
  // at the call. If the writer finished at once, an entry inserted afterwards would have nothing
  // left to erase it.
  const uint64_t serial = overlay_->nextSerial++;
  overlay_->entries.insert(instanceId, {serial, std::move(overlayRow)});
  sendStateWrite(writer_, overlay_, instanceId, serial, std::move(statement));
}

}  // namespace cdl
