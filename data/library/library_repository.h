#pragma once

#include <QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "data/library/library_database.h"
#include "data/library/library_sql.h"
#include "data/library/source_visibility.h"
#include "data/metadata/metadata_repository.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

class LibraryWriteWorker;
class LibraryQueryWorker;

// One page request of the library listing.
struct LibraryListingRequest {
  std::optional<QString> contentType;
  int limit = 20;
  int offset = 0;
  QString search;
  bool includeTotal = true;
  std::optional<QStringList> onlyGroups;
  std::optional<bool> watched;
  std::optional<int64_t> year;
  // Each row also carries its tileDetails() row as "tile_details", read in the same pass.
  bool withTileDetails = false;
};

// What changed in listings since a revision: the changed media and whether the change moves,
// adds or removes tiles (or is too large to patch).
struct LibraryListingChanges {
  QSet<QString> mediaIds;
  bool structural = false;
};

// The read-only query thread of a repository, as the repository sees it: something it closes.
class LibraryQueryClient {
 public:
  virtual ~LibraryQueryClient() = default;
  virtual void close() = 0;
};

// The SQL repository of the library over one thread's connections. Owns both connections.
class LibraryRepository {
 public:
  LibraryRepository(sql::Database library, sql::Database configuration,
                    std::function<void()> changeCallback);
  // The query thread's read-only repository: no change callback.
  static std::unique_ptr<LibraryRepository> reader(sql::Database library,
                                                   sql::Database configuration);
  ~LibraryRepository();

  sql::Database& library() { return library_; }
  sql::Database& configuration() { return configuration_; }

  template <typename F>
  auto transaction(F&& fn) -> decltype(fn()) {
    return LibraryDatabase::transaction(library_, std::forward<F>(fn));
  }

  int64_t dataVersion();
  QString databasePath();
  static QString fileOf(sql::Database& db);
  bool backgroundQueries();
  // Starts the query thread and opens its connections now, so that the first read does not wait
  // for them; nothing when reads run on the calling thread.
  void startQueryThread();

  std::shared_ptr<LibraryWriteWorker> executor() const { return executor_; }
  void setExecutor(std::shared_ptr<LibraryWriteWorker> executor) {
    executor_ = std::move(executor);
  }

  void setHiddenMediaSource(std::function<QSet<QString>()> source) {
    hiddenMedia_ = std::move(source);
  }
  QSet<QString> hiddenMedia() const { return hiddenMedia_ ? hiddenMedia_() : QSet<QString>(); }
  // The query thread's repository answers with the list its request carried.
  void setEnabledFileSources(std::optional<QStringList> ids) {
    enabledFileSources_ = std::move(ids);
  }

  // Whether a source instance is visible to the current account as the followed source manager
  // sees it; all are until one is followed.
  void setAccountVisibility(std::function<bool(const QString&)> check) {
    visible_ = std::move(check);
  }
  bool sourceVisible(const QString& instanceId) const { return !visible_ || visible_(instanceId); }

  // The account whose data the device shows: the data owner of the configuration database.
  QString activeAccount();
  // The shared-source rule of the data owner, built anew on every call.
  VisibilityPredicate sourceVisibility();
  // The enabled file sources whose connection counts for the current account, in stored order.
  QStringList enabledFileSourceIds();
  // Whether a source connection counts for the current account: the followed manager shows it,
  // it belongs to the data owner and, when bound to a remote account, to the signed-in space.
  bool connectionVisibleToAccount(const QString& instanceId);

  // The common table expressions "enabled_sources(id)" and "excluded_resources(id)" (plus the
  // helper "visibility_args") for queries to place after their "WITH ". Its one parameter,
  // `argument`, must be the statement's first.
  struct VisibilityCte {
    QString sql;
    QString argument;
  };
  VisibilityCte enabledSourcesCte();
  static QString enabledSourcesCteText();

  // Moves the media up the metadata queue, later calls ranking higher; the number of queue rows
  // changed.
  int prioritizeMetadata(const QStringList& mediaIds);
  // The metadata store on this repository's connections, raising its change callback.
  MetadataRepository& metadata();

  void setQueryClient(std::unique_ptr<LibraryQueryClient> client) { queries_ = std::move(client); }
  LibraryQueryClient* queryClient() const { return queries_.get(); }
  void closeQueries();

  // --- Visibility fragments of the listings ---
  // The data owner, or its watch-group partition: where progress rows live.
  QString progressOwner();
  // The shared-source rule with its rules bound, for cache keys and revisions.
  LibrarySql sourceVisibilitySql();
  // enabledSourcesCte in the form the listings compose: the same two tables, with the rule
  // folded away by the planner when the account has no shared-source rules.
  LibrarySql visibleSourcesCte();
  // The visible-media test of an SQL column holding a media id (needs enabledSourcesCte).
  LibrarySql visibleMedia(const std::string& column);
  // The visible-container test written for the id column idColumn (needs enabledSourcesCte).
  static std::string visibleContainer(const std::string& idColumn);
  // "(SELECT resource_id,... FROM account_progress WHERE account_id=?)" for the progress owner.
  LibrarySql progressRelation();
  static LibrarySql progressRelation(const QString& owner);

  // --- Listing ---
  // One page of the library: one tile per version group, newest first.
  LibraryRows query(const LibraryListingRequest& request);
  // The same on the read-only query thread when both databases are files (no search, watched
  // or year filters); an empty list when the data owner changed meanwhile.
  QCoro::Task<LibraryRows> queryAsync(LibraryListingRequest request);
  // The versions of each media item, one item after another on the query thread: one row
  // {"media_id", "versions": [the rows of versions()]} per id, in the order given.
  QCoro::Task<LibraryRows> versionsAsync(QStringList mediaIds);

  // --- Home, children, collections, files for web playback ---
  LibraryRows continueWatching(int limit, int offset = 0);
  LibraryRows sourceCounts();
  // Per file source of the list ({"id", "revision" (of its metadata progress, as last read),
  // "scanning"}): {"id", "revision", "done", "total", "waiting"} (the three counts left out when
  // the revision is the one given) and, for a scanning one, "scanned" (scannedMediaCount).
  LibraryRows fileSourceCounts(const Json& sources);
  // The same on the query thread when it may be used.
  QCoro::Task<LibraryRows> fileSourceCountsAsync(Json sources);
  // "resume" or "counts", on the query thread when it may be used.
  QCoro::Task<LibraryRows> homeDataAsync(QString operation, int limit = 200, int offset = 0);
  LibraryRows children(const QString& mediaId, int limit);
  LibraryRows collectionMembers(const QString& collectionId);
  // The files of shared, enabled file sources (dot-files left out), by title, or the one
  // `resource`; each row has "display_title" (the projected title) and "position" (its resume
  // point, 0 without one).
  // A page starts after `after` (its rows' "title" and "id" in that order: the last row of the
  // page before) when given, `offset` rows further.
  struct WebPageKey {
    QString title;
    QString id;
  };
  LibraryRows webResources(const QSet<QString>& sharedFileSources, int limit = 48, int offset = 0,
                           const std::optional<QString>& resource = std::nullopt,
                           const QString& search = QString(),
                           const std::optional<WebPageKey>& after = std::nullopt);
  // One page of webResources on the query thread when it may be used; an empty list when the
  // data owner changed meanwhile.
  QCoro::Task<LibraryRows> webResourcesAsync(QSet<QString> sharedFileSources, int limit, int offset,
                                             QString search,
                                             std::optional<WebPageKey> after = std::nullopt);
  // The one shared resource of that id (webResources with `resource`), read the same way.
  QCoro::Task<LibraryRows> webResourceAsync(QSet<QString> sharedFileSources, QString resource);
  // A sample of the listing's order: of the next `limit` rows after `after`, the key ("title",
  // "id", and "at", its place from 0) of every `every`-th one, then of the last one read when
  // that is not one of them. Fewer than `limit` read: the listing ends there.
  LibraryRows webPageKeys(const QSet<QString>& sharedFileSources, const QString& search,
                          const std::optional<WebPageKey>& after, int limit, int every);
  // webPageKeys on the query thread when it may be used.
  QCoro::Task<LibraryRows> webPageKeysAsync(QSet<QString> sharedFileSources, QString search,
                                            std::optional<WebPageKey> after, int limit, int every);

  // --- Detail pages ---
  // The library members of the media's projected collection (itself among them), or none.
  LibraryRows collectionOf(const QString& mediaId);
  // The files playable under the media, its children and grandchildren, depth first.
  QStringList playableResources(const QString& mediaId);
  // Every file of playableResources is completed; false when there is none.
  bool isWatched(const QString& mediaId);
  // What the detail page of one media shows, read against the staleness keys its caller holds;
  // the request and the answer are described in library_detail_reads.cpp.
  LibraryRow detailRead(const Json& request);
  // detailRead on the query thread when it may be used; an empty list when the data owner
  // changed meanwhile.
  QCoro::Task<LibraryRows> detailAsync(Json request);

  // --- Versions ---
  QStringList versionGroup(const QString& mediaId);
  LibraryRows versions(const QString& mediaId);
  LibraryRows versionsOf(const QStringList& mediaIds);

  // --- Progress, sessions, subtitle choices ---
  void beginSession(const QString& resourceId, const QString& sessionId, int64_t nowMs);
  // A finished file played again stays finished, at its old position, until an unfinished
  // checkpoint reaches this far: a glance at its start is no reason to resume it.
  static constexpr int64_t kResumeThresholdMs = 60000;
  // Changes only the row this session owns; answers the rows changed.
  int saveProgress(int64_t positionMs, int64_t durationMs, int64_t nowMs, bool completed,
                   const QString& resourceId, const QString& sessionId);
  std::optional<LibraryRow> checkpoint(const QString& resourceId);
  void saveSubtitleChoice(const QString& resourceId, const QString& choice, int64_t nowMs);
  std::optional<QString> subtitleChoice(const QString& resourceId);
  QList<int64_t> resourceObservations(const QString& resourceId);

  // --- Listing change tracking ---
  int64_t progressRevision();
  QString posterRevision();
  LibraryListingChanges listingChangesSince(int64_t revision);
  QSet<QString> affectedListingIds(const QSet<QString>& mediaIds);
  QSet<QString> groupKeys(const QSet<QString>& mediaIds);
  LibraryRows tileSnapshots(const QSet<QString>& mediaIds);
  // What tiles show of each media besides its listing row, one row per found id in the order
  // given: "id", "title", "metadata_fields" (the projected fields as JSON text, {"title"} before
  // a projection exists), "poster_artwork", "thumbnail_artwork", "backdrop_artwork" (selection
  // descriptors), "child_count" (visible children, at most 200; 0 for movies and episodes) and
  // "season_count" (how many of those are seasons).
  LibraryRows tileDetails(const QStringList& mediaIds);
  // The same on the query thread when it may be used.
  QCoro::Task<LibraryRows> tileDetailsAsync(QStringList mediaIds);

  // Cache sizes, for tests.
  int cachedTotals() const { return static_cast<int>(totals_.size()); }
  int cachedCursors() const { return static_cast<int>(cursors_.size()); }
  // A new library identifier (media, resources, file sources, scan batches).
  static QString newBatchId();

  // Closes the query thread, releases the writer reference, closes both connections.
  void close();
  bool isClosed() const { return closed_; }

 private:
  QCoro::Task<LibraryRows> askWebResources(QSet<QString> sharedFileSources, int limit, int offset,
                                           std::optional<QString> resource, QString search,
                                           std::optional<WebPageKey> after, int every = 0);
  // The shared file sources that are enabled, each with its connection ("id", "source").
  Json webSharedSources(const QSet<QString>& sharedFileSources);
  LibrarySql webPageSql(const Json& shared, const char* columns, int limit, int offset,
                        const QString& search, const std::optional<WebPageKey>& after);
  sql::Database library_;
  sql::Database configuration_;
  std::function<void()> changeCallback_;
  std::unique_ptr<MetadataRepository> metadata_;
  std::function<QSet<QString>()> hiddenMedia_;
  std::optional<QStringList> enabledFileSources_;
  std::unique_ptr<LibraryQueryClient> queries_;
  std::shared_ptr<LibraryWriteWorker> executor_;
  std::function<bool(const QString&)> visible_;
  bool closed_ = false;
  // The enabled file sources as the configuration database holds them (before the followed
  // manager's view), kept until that database changes.
  struct EnabledSource {
    QString id;
    QString connection;
  };
  struct EnabledSourceCache {
    const void* handle = nullptr;
    int64_t dataVersion = 0;
    int64_t changes = 0;
    QList<EnabledSource> sources;
  };
  std::optional<EnabledSourceCache> enabledCache_;
  const QList<EnabledSource>& storedEnabledSources();
  bool connectionStoredForAccount(const QString& instanceId, const QString& owner);

  struct Cursor {
    int64_t addedAt = 0;
    QString id;
  };
  LibraryQueryWorker& queryWorker();
  int64_t revisionOf(const char* domain);
  void rememberCursor(const QString& key, Cursor cursor);
  static QCoro::Task<LibraryRows> askWorker(LibraryRepository* self, std::shared_ptr<bool> alive,
                                            std::shared_ptr<LibraryQueryWorker> worker,
                                            Json request, QString owner, QString progressOwner);
  QHash<QString, int64_t> totals_;
  QHash<QString, Cursor> cursors_;
  std::deque<QString> cursorOrder_;
  std::shared_ptr<LibraryQueryWorker> queryWorker_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace cdl
