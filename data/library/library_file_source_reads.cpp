// The progress partition and the per-file-source counts of the home screen.
#include "data/configuration/configuration_database.h"
#include "data/library/library_file_sources.h"
#include "data/library/library_query_worker.h"
#include "data/library/library_repository.h"
#include "data/library/library_scan_store.h"
#include "data/library/library_sql.h"
#include "data/metadata/metadata_queue.h"

namespace cdl {

QString LibraryRepository::progressOwner() {
  return ConfigurationDatabase::progressOwner(configuration_);
}

// One row per file source the current account sees, in listing order.
LibraryRows LibraryRepository::sourceCounts() {
  LibraryRows rows;
  for (const Json& source : LibraryFileSourceStore::fileSources(*this)) {
    // Sources on a connection hidden from the account get no row at all, not a zero count.
    if (!connectionVisibleToAccount(rowText(source, "source"))) continue;
    const QString id = rowText(source, "id");
    int64_t count = 0;
    if (rowText(source, "status") == QStringLiteral("扫描中")) {
      // A running scan shows how far it got, not the library total.
      count =
          library_
              .queryInt(
                  "SELECT COUNT(*) AS n FROM evidence e JOIN scan_tasks t ON "
                  "t.file_source_id=e.file_source_id AND t.batch=e.seen WHERE e.file_source_id=?",
                  id)
              .value_or(0);
    } else {
      count = LibraryFileSourceStore::fileSourceMediaCount(library_, id);
    }
    rows.push_back(Json{{"id", id.toStdString()}, {"count", count}});
  }
  return rows;
}

namespace {
// Wraps finished rows as a task, so that both paths of fileSourceCountsAsync return the same type.
// Taking them by value keeps them in the coroutine's own frame.
QCoro::Task<LibraryRows> readyCountRows(LibraryRows rows) { co_return rows; }
}  // namespace

// Entries without a text id are skipped, so the caller has to match rows by id and not by
// position.
LibraryRows LibraryRepository::fileSourceCounts(const Json& sources) {
  LibraryRows rows;
  if (!sources.is_array()) return rows;
  auto revisions =
      library_.prepare("SELECT revision FROM metadata_progress_revision WHERE file_source_id=?");
  MetadataQueue queue(library_);
  for (const Json& source : sources) {
    if (!source.is_object() || !source.contains("id") || !source["id"].is_string()) continue;
    const QString id = QString::fromStdString(source["id"].get<std::string>());
    Json row = Json{{"id", source["id"]}};
    const auto known = source.find("revision");
    // -1 stands for no known revision. A source without a revision row reads as 0 below, so a
    // first request still differs and loads the progress, while a caller that sends 0 back gets
    // only the id and the revision until a row appears.
    const int64_t knownRevision =
        known != source.end() && known->is_number_integer() ? known->get<int64_t>() : -1;
    // The statement is shared by all sources, so it must be reset before the next id is bound.
    revisions.reset();
    revisions.bindAll(id);
    const int64_t revision = revisions.step() ? revisions.int64At(0) : 0;
    row["revision"] = revision;
    // An unchanged revision keeps the caller's progress: the aggregate is the costly part.
    if (revision != knownRevision) {
      const MetadataProgress progress = queue.progressDetailFor(id);
      row["done"] = progress.done;
      row["total"] = progress.total;
      row["waiting"] = progress.waitingForNetwork;
    }
    const auto scanning = source.find("scanning");
    if (scanning != source.end() && scanning->is_boolean() && scanning->get<bool>())
      row["scanned"] = LibraryScanStore::scannedMediaCount(library_, id);
    rows.push_back(std::move(row));
  }
  return rows;
}

QCoro::Task<LibraryRows> LibraryRepository::fileSourceCountsAsync(Json sources) {
  // Without background queries the counts are read here and now on this repository's own
  // connection; otherwise the same request travels to the worker as a message.
  if (!backgroundQueries()) return readyCountRows(fileSourceCounts(sources));
  Json message = Json::object();
  message["operation"] = "fileSourceCounts";
  message["fileSources"] = std::move(sources);
  queryWorker();
  return askWorker(this, alive_, queryWorker_, std::move(message), activeAccount(), QString());
}

}  // namespace cdl
