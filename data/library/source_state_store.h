#pragma once

#include <QHash>
#include <QString>
#include <memory>
#include <optional>

#include "data/library/library_writer.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

// One row of `source_state`: which configuration revision of a source instance was asked for
// and whether it has been applied.
struct SourceStateRow {
  QString instanceId;
  int64_t desiredRevision = 0;
  std::optional<int64_t> appliedRevision;
  QString status;  // "pending", "disabled", "initialized", "ready", "failed"
  std::optional<QString> errorCode;

  bool operator==(const SourceStateRow&) const = default;
};

// The per-instance application state of sources, kept in the library file so that every
// source manager of every window sees the same rows. With a library writer attached, writes go
// through it and an overlay answers them until they have landed.
class SourceStateStore {
 public:
  // Runs on the connection's thread; creates the table when it is missing.
  explicit SourceStateStore(sql::Database* database,
                            std::shared_ptr<LibraryWriter> writer = nullptr);
  ~SourceStateStore();

  static void ensureTable(sql::Database& db);

  void setWriter(std::shared_ptr<LibraryWriter> writer);
  const std::shared_ptr<LibraryWriter>& writer() const { return writer_; }

  // A freshly saved revision: "pending" or "disabled"; the applied revision stays.
  void reset(const QString& instanceId, int64_t revision, const QString& status);
  // An application outcome; "ready" also records the revision as applied.
  void mark(const QString& instanceId, int64_t revision, const QString& status,
            const std::optional<QString>& errorCode = std::nullopt);
  void remove(const QString& instanceId);
  std::optional<SourceStateRow> get(const QString& instanceId);

  struct Overlay;

 private:
  std::optional<SourceStateRow> row(const QString& instanceId);
  void write(const QString& instanceId, std::optional<SourceStateRow> overlayRow,
             LibraryStatement statement);

  sql::Database* database_;
  std::shared_ptr<LibraryWriter> writer_;
  std::shared_ptr<Overlay> overlay_;
};

}  // namespace cdl
