#pragma once

#include <QHash>
#include <QString>
#include <functional>
#include <optional>

#include "data/metadata/metadata_queue.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

// Keeps the metadata queue in step with the library: walks the dirty marks (or, in a full pass,
// every member) in batches of 200, computes each member's input key and lets the queue requeue
// what changed.
class MetadataReconciler {
 public:
  static constexpr int kBatch = 200;

  struct Options {
    // Source instance id -> revision of its stored configuration.
    QHash<QString, int64_t> revisions;
    QString rule;
    bool full = false;
    // Runs between batches so that other work of the thread gets its turn; returning false
    // ends the run with what was counted so far.
    std::function<bool()> yieldBatch;
    MetadataClock clock;
  };

  // The number of queue items queued or requeued.
  static int run(sql::Database& library, sql::Database& configuration, const Options& options);

  // The input key of a member from its resource rows and the two settings.
  static QString inputKey(sql::Database& library, const QString& mediaId,
                          const QHash<QString, int64_t>& revisions, const QString& language,
                          const QString& tmdbRevision);
};

}  // namespace cdl
