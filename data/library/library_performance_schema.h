#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <vector>

#include "data/library/library_row_pages.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

// Derived tables that keep listings, title search, change tracking and the shared catalogue
// cheap, and the triggers that maintain them inside each writing transaction.
class LibraryPerformanceSchema {
 public:
  // Creates or completes the derived tables and triggers; runs inside a transaction.
  static void initialize(sql::Database& db);
  // Rebuilds the title search index from the media table.
  static void rebuildSearch(sql::Database& db);
};

// The derived-table upkeep of one scan batch, set-based: begin() stands the per-row triggers
// aside for the open transaction, the batch notes what it wrote, and finish() brings every
// derived table to what the triggers would have left (one revision step per batch instead of one
// per row) and lifts the gate before the transaction commits. Prepared once per connection.
class LibraryBatchMaintenance {
 public:
  enum MediaChange {
    changed = 1,    // a listing row of the media changed (change record, listing revision)
    inserted = 2,   // a new media row (title search)
    display = 4,    // its display row may differ
    dirty = 8,      // its metadata inputs changed
    observed = 16,  // a file source saw it: it joins the metadata queue if it is a member
  };

  explicit LibraryBatchMaintenance(sql::Database& db);

  void begin();
  void noteMedia(const QString& id, int flags);
  // A media the batch made for a new file, with no server or metadata record (every flag
  // above): while nothing else notes it, its derived rows are written from these values instead
  // of being joined from the tables. `title` and `fileSourceId` in UTF-8; `rowid` its media
  // row's, `addedAt` its membership's.
  void noteBareMedia(const QString& id, long long rowid, const QByteArray& title, long long addedAt,
                     const QByteArray& fileSourceId);
  // A resource whose catalogue entry changed.
  void noteResource(const QString& id);
  // A resource the batch made (`id` in UTF-8).
  void noteCreatedResource(const QByteArray& id);
  // Evidence of this file source changed availability.
  void noteAvailabilityChange(const QString& fileSourceId);
  void finish();
  // Lifts the gate of a batch that failed.
  void abandon();

 private:
  enum Step {
    gateOn,
    gateOff,
    bumpListing,
    changes,
    search,
    displayDelete,
    displayInsert,
    dirty_,
    queue,
    bumpProgress,
    bumpCatalog,
    catalog,
    projectionDelete,
    bumpProjection,
    clearMedia,
    clearResources,
    searchRange,
  };

  void setTriggers(bool on);
  void createTables();
  void forget();
  struct Bare;
  // The derived rows of these bare media; the file sources whose queue they joined.
  QSet<QByteArray> writeBareMedia(const std::vector<const Bare*>& media);

  sql::Database& db_;
  std::vector<sql::Statement> statements_;
  // The batch's notes, into its temporary tables in one statement each.
  LibraryRowPages mediaRows_;
  LibraryRowPages resourceRows_;
  // The bare media's derived rows, written straight from the values noted.
  LibraryRowPages bareChanges_;
  LibraryRowPages bareDisplay_;
  LibraryRowPages bareDirty_;
  LibraryRowPages bareQueue_;
  LibraryRowPages bareCatalog_;
  // In the order noted: new ids ascend, as do their rowids.
  struct Bare {
    QString id;
    long long rowid = 0;
    QByteArray title;
    long long addedAt = 0;
    QByteArray fileSource;
  };
  std::vector<Bare> bare_;
  QHash<QString, int> media_;  // every other note
  QSet<QString> resources_;
  std::vector<QByteArray> createdResources_;
  QSet<QString> invalidatedScopes_;
};

}  // namespace cdl
