#pragma once

#include <QList>
#include <QLocale>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/capabilities/metadata_types.h"
#include "core/util/json.h"
#include "data/metadata/metadata_queue.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

// A metadata store call that cannot run in this state (no such media, no settings database).
class MetadataStateError : public std::runtime_error {
 public:
  explicit MetadataStateError(const QString& message)
      : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// One row of metadata_jobs.
struct MetadataJob {
  QString id;
  QString mediaId;
  QString stage;
  int64_t revision = 0;
  OrderedJson input = OrderedJson::object();
  OrderedJson candidates = OrderedJson::array();
  std::optional<QString> errorCode;
  int64_t updatedAt = 0;
};

// A series or season record above a media, with the scope text that names its container.
struct MetadataAncestor {
  MetadataRecord record;
  QString scope;
};

// The metadata store over one library connection: observations, the merged projection with the
// user's overrides, associations, jobs and history, artwork selections, containers and
// maintenance, plus the "metadata" settings. Holds no state of its own besides its connections,
// so any number may exist over one database; not shared between threads. Its writes run inside
// the caller's transaction on the library writer's connection.
class MetadataRepository {
 public:
  // The sync account's overrides of a media (an object, or null).
  using SharedOverrides = std::function<OrderedJson(const QString& mediaId)>;

  explicit MetadataRepository(sql::Database& library, sql::Database* configuration = nullptr,
                              std::function<void()> changed = {}, MetadataClock clock = {});

  void bindSharedOverrides(SharedOverrides lookup) { sharedOverrides_ = std::move(lookup); }
  // While set, projection rebuilds raise no change notification.
  void setQuiet(bool quiet) { quiet_ = quiet; }
  bool quiet() const { return quiet_; }
  sql::Database& library() { return db_; }

  // --- Schema and settings ---
  // The metadata tables and indexes, then a state row for every media that has none.
  void migrate();
  // The two halves of migrate: the tables alone, and the state rows (two counts of 100 000-row
  // tables on a large library, which a start that opens the window may run after its first read).
  void migrateTables();
  void repairStates();
  // Jobs left working by a stopped process become "cancelled" ("interrupted"), unless their
  // media's queue item is still leased by a live runner.
  void recover();
  QString setting(const QString& key, const QString& fallback = {});
  void setSetting(const QString& key, const QString& value);
  // The TMDB request language: the stored UI language, else the current locale's.
  QString language();
  // "en-US", "zh-CN" or "zh-TW" for a BCP 47 tag or a locale.
  static QString tmdbLanguageFor(const QString& localeTag);
  static QString tmdbLanguageFor(const QLocale& locale);
  // Stores the locale's TMDB language as "uiLanguage" when it differs from the stored one.
  void followUiLanguage(const QLocale& locale);
  void followUiLanguage(const QString& localeTag);

  // --- Reads ---
  std::optional<MetadataRef> association(const QString& mediaId);
  int64_t revision(const QString& mediaId);
  bool confirmed(const QString& mediaId);
  static bool compatible(const MetadataRecord& record, const MetadataRef& ref);
  // Highest authority first, then the most recently fetched.
  QList<MetadataRecord> observations(const QString& mediaId);
  OrderedJson fields(const QString& mediaId);
  OrderedJson applySharedFields(const QString& mediaId, OrderedJson fields);
  QSet<QString> lockedFields(const QString& mediaId);
  OrderedJson provenance(const QString& mediaId);
  MetadataJob job(const QString& jobId);
  // The job with its candidates left unread (an empty list): for the checks of its input and
  // revision, which a search's list of candidates would only slow down.
  MetadataJob jobWithoutCandidates(const QString& jobId);
  std::optional<MetadataJob> latestJob(const QString& mediaId);

  // --- Writes ---
  void ensure(const QString& mediaId);
  // Fails with the conflict code unless the media's revision is the expected one.
  void check(const QString& mediaId, int64_t expectedRevision);
  // Writes one observation; false when the operation id was used before or nothing changes.
  bool apply(const QString& mediaId, const MetadataRecord& record, int authority,
             int64_t expectedRevision, const QString& operationId, const QString& sourceKey,
             bool select = false, const std::optional<MetadataRef>& selectedRef = std::nullopt,
             bool userConfirmed = false);
  void rebuild(const QString& mediaId);
  // Sets (or with none, removes) the user's locked value of a field.
  void overrideField(const QString& mediaId, const QString& field,
                     const std::optional<OrderedJson>& value, int64_t expectedRevision);
  // Forgets the media's identification; false when the operation id was used before.
  bool reset(const QString& mediaId, int64_t expectedRevision, const QString& operationId);
  QString createJob(const QString& mediaId, const OrderedJson& input);
  void stage(const QString& jobId, const QString& stage,
             const std::optional<QList<MetadataRecord>>& candidates = std::nullopt,
             const std::optional<QString>& error = std::nullopt);

  // --- Artwork ---
  QList<ArtworkDescriptor> artworkCandidates(const QString& mediaId);
  void selectArtwork(const QString& mediaId, const ArtworkDescriptor& artwork,
                     int64_t expectedRevision);
  bool artworkLocked(const QString& mediaId, const QString& type = QStringLiteral("poster"));
  std::optional<ArtworkDescriptor> selectedArtwork(
      const QString& mediaId, const QString& type = QStringLiteral("poster"),
      bool fromSnapshot = false, const std::optional<QString>& snapshot = std::nullopt);
  std::optional<ArtworkDescriptor> displayArtwork(const QString& mediaId);
  // Every locked selection; the artwork cache keeps their files.
  QList<ArtworkDescriptor> retainedArtwork();

  // --- Hierarchy ---
  static QString containerId(const QString& scope);
  // Makes or reuses the containers (outermost first) and links the media below the last.
  void attachHierarchy(const QString& mediaId, const QList<MetadataAncestor>& ancestors,
                       const QString& operationId);

  // --- Maintenance ---
  // (bytes, media count) of what providers other than media servers stored.
  std::pair<int64_t, int64_t> scrapedStats();
  // Deletes the scraped metadata, keeping media-server rows; projections are stale afterwards.
  void clearScrapedRows();
  // Rebuilds the next 500 projections after the cursor; the next cursor or none.
  std::optional<QString> rebuildBatch(const QString& cursor);
  void vacuum();

 private:
  struct State {
    int64_t revision = 0;
    std::optional<MetadataRef> association;
    bool confirmed = false;
  };
  State state(const QString& mediaId);
  void bump(const QString& mediaId);
  bool historyHas(const QString& operationId);
  void history(const QString& operationId, const QString& mediaId,
               const std::optional<MetadataRef>& previous,
               const std::optional<MetadataRef>& current);
  void selectAutomaticArtwork(const QString& mediaId);
  void notify();
  sql::Database& configuration();

  sql::Database& db_;
  sql::Database* configuration_;
  std::function<void()> changed_;
  MetadataClock clock_;
  SharedOverrides sharedOverrides_;
  bool quiet_ = false;
};

}  // namespace cdl
