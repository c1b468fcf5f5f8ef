#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/capabilities/contract_types.h"
#include "core/util/json.h"
#include "data/sources/config/source_config.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

class LibraryBatchMaintenance;
class LibraryRepository;

// Listing records as they travel to the writer thread.
Json sourceEntryToJson(const SourceEntry& entry);
SourceEntry sourceEntryFromJson(const Json& json);

// One slice of a scanned page: at most 200 entries, ingested in one transaction.
struct ScanSlice {
  QList<SourceEntry> entries;
  SourceConfig config;
  QString root;          // the connection's root path
  QString fileSourceId;  // "scope"
  QString batch;
  QStringList extensions;
  // The per-row triggers keep the derived tables instead of the set-based batch upkeep (the
  // reference the batch path is tested against).
  bool rowTriggers = false;
  // Folders go to the scan queue here; false for a caller that queues them itself (and keeps
  // them in memory as well).
  bool queueFolders = true;

  // The arguments of the writer's "scanBatch" operation.
  Json toJson() const;
  static ScanSlice fromJson(const Json& arguments);
};

// Whether a scan takes the entry in at all (a folder: lists it): not excluded by the connection
// and visible under the space's rules (`rules` as SourceVisibility::rules gives them).
bool scanTakesEntry(const SourceConfig& config, const QString& root, const Json& rules,
                    const SourceEntry& entry);

// Refuses a scan's write whose file source is gone, disabled or no longer visible, or whose
// connection moved to another revision or was switched off (LibraryStateError).
void checkScanMayWrite(LibraryRepository& repository, const QString& fileSourceId,
                       const QString& instance, qint64 revision);

// Thrown by a batch ingested with newFilesOnly, before it writes anything else, when one of
// its entries needs more than the rows of a file new to the library: the caller rolls the batch
// back and takes it in again without that restriction.
struct ScanNeedsCheckedWrites : std::exception {
  const char* what() const noexcept override { return "The scan batch needs checked writes"; }
};

// Turns listed source entries into library rows: media, resources and their locators, local
// identities, media-server mappings, evidence, media evidence, memberships and metadata queue
// entries. Runs on the writer's connections; statements are prepared once per instance.
class LibraryIngest {
 public:
  explicit LibraryIngest(LibraryRepository& repository);
  ~LibraryIngest();

  // The number of files taken in. A foreign entry fails the whole slice. `taken` gets one item
  // per entry: the resource id of a file taken in, else empty. With newFilesOnly the batch
  // writes only the rows of files new to the library, each parent row before the rows that
  // refer to it, or throws ScanNeedsCheckedWrites.
  int ingestScanBatch(const ScanSlice& slice, QStringList* taken = nullptr,
                      bool newFilesOnly = false);

  // The media id of the entry, registering it when it is new.
  QString registerEntry(const SourceEntry& entry,
                        const std::optional<QString>& localPath = std::nullopt);
  // Registration without a local path, then the file source vouches for the media.
  void observeEntry(const QString& fileSourceId, const SourceEntry& entry);
  // Media evidence, membership (unless ignored) and the metadata queue, in that order.
  void observe(const QString& fileSourceId, const QString& mediaId);

  // The resource (id, media_id, source, item, name) under a locator, with the leading-slash
  // fallback of the path-based network kinds.
  std::optional<Json> resourceFor(const QString& source, const QString& item);
  // The visible resources of a media item (id, media_id, source, item, name, size), one row per
  // locator, ordered by resource id, locator source and item.
  QList<Json> resources(const QString& mediaId);

 private:
  // The media id and the resource id (empty for a folder) of the entry.
  // `created` is set when the resource is new.
  std::pair<QString, QString> registerResource(const SourceEntry& entry,
                                               const std::optional<QString>& localPath,
                                               bool* created = nullptr);
  sql::Statement& statement(const char* sql);
  QString content(const SourceEntry& entry);
  // The media server's own description of the entry, applied to the media unless it is bound to
  // another work; it outranks scraped metadata, the user's edits outrank it.
  void serverMetadata(const QString& mediaId, const SourceEntry& entry);
  static constexpr int kServerAuthority = 300;
  void enqueueScanNode(const QString& fileSourceId, const QString& node);
  QString pluginOf(const QString& source);
  void observeEvidence(const QString& fileSourceId, const QString& resourceId,
                       const QString& mediaId, const QString& batch, bool fresh);
  void note(const QString& mediaId, int changes);
  void noteResource(const QString& resourceId, const QString& mediaId);
  // Files new to the library, taken in a page of rows per statement (set-based batches only).
  struct NewFiles;
  // The keys (see newFileKey) of the slice's entries that the library may already know: under
  // a locator or a local identity, in any form resourceFor and the local path would look for.
  QSet<QByteArray> knownFileKeys(const ScanSlice& slice, bool local, bool loose);
  // The rows of a file that is new to the library (`item` its id in UTF-8), gathered for
  // writeNewFiles; its resource id.
  QString addNewFile(const ScanSlice& slice, const SourceEntry& entry, const QByteArray& item,
                     bool local);
  void writeNewFiles();

  LibraryRepository& repository_;
  std::unordered_map<const char*, sql::Statement> statements_;
  QHash<QString, QString> plugins_;
  std::unique_ptr<LibraryBatchMaintenance> maintenance_;
  std::unique_ptr<NewFiles> newFiles_;
  LibraryBatchMaintenance* batch_ = nullptr;  // set while a batch ingests set-based
};

}  // namespace cdl
