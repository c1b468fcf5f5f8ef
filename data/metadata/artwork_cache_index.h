#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>

#include "core/capabilities/metadata_types.h"
#include "core/util/json.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

// Keeps the artwork cache directory under its quota and moves new files into place through a
// journal of pending moves, in an index database beside the directory that serialises every
// publisher of every window. Nothing stays in memory between operations.
//
// The message: "directory" and "quota" (required), "operation" ("publish", "trim", "clear"),
// "reconcile", "key" with "temporary", "length", "retained", "retainedLibrary", "revisions".
// Answers "ok", "needsRetained" or "quotaExceeded".
class ArtworkCacheIndex {
 public:
  // Runs apply on a short-lived worker of its own.
  static QCoro::Task<QString> runArtworkCacheOperation(Json message);
  // The operation itself, on the calling thread.
  static QString apply(const Json& message);
  // Completes the pending moves; rows that do not name a cache key and a temporary file of
  // this directory are dropped untouched.
  static void recover(sql::Database& index, const QString& directory);
  // The cache key of a descriptor: the artwork service's key for the same revisions.
  static QString key(const ArtworkDescriptor& artwork, const QHash<QString, int64_t>& revisions);
  // The index database's path for a cache directory.
  static QString indexPath(const QString& directory);
};

}  // namespace cdl
