// The progress partition and the per-file-source counts of the home screen.
#include "data/configuration/configuration_database.h"
#include "data/library/library_file_sources.h"
#include "data/library/library_repository.h"

namespace cdl {

QString LibraryRepository::progressOwner() {
  return ConfigurationDatabase::progressOwner(configuration_);
}

// One row per file source the current account sees, in listing order.
LibraryRows LibraryRepository::sourceCounts() {
  LibraryRows rows;
  for (const Json& source : LibraryFileSourceStore::fileSources(*this)) {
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

}  // namespace cdl
