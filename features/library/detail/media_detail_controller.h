#pragma once

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/util/json.h"
#include "data/library/media_models.h"

namespace cdl {

class LibraryService;

// Everything the detail page of one library item shows, read through the library's query thread
// and kept until the library, the sync space or the source settings move on. One per open detail
// page; the page and its sections read it and rebuild on changed().
//
// The getters are synchronous and never touch SQLite: they answer from what the last load
// brought. Until the first load has landed (loaded() is false) they answer as for an item
// without fields, children or versions. A change event of the library starts a staleness check
// on the query thread; changed() follows it only when something this item shows differs (see
// revisions()), after the caches were dropped and reloaded where a watched media changed.
class MediaDetailController : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // The sync space's media revision, a counter that moves whenever the sync store writes
    // resource bindings, media configurations or configuration records: one of the staleness
    // keys. Sync off (a constant) when unset.
    std::function<int64_t()> spaceMediaRevision;
  };

  // One group of playableEpisodes(): the episodes that have a version, under their season (none
  // for a series whose episodes hang directly below it).
  struct EpisodeGroup {
    QList<MediaItem> episodes;
    std::optional<MediaItem> season;
  };

  // Counters that move only when what they cover changed, so that a page rebuilds only the parts
  // that show it. A library change that touches nothing of this item moves none of them and sends
  // no changed().
  struct Revisions {
    int item = 0;      // the item's fields, association and artwork
    int items = 0;     // children, versions, collection, and the fields and artwork of those
    int progress = 0;  // playback progress and the watched state
    int season = 0;    // the selected season
    int busy = 0;      // the busy flag
    // Source settings or the visibility moved: labels of versions and sources may differ too.
    int scope = 0;
    bool operator==(const Revisions&) const = default;
  };

  // What the controller has read, for tests and benchmarks.
  struct ReadCounts {
    int checks = 0;         // staleness checks answered by the query thread
    int loads = 0;          // full reloads of the item's data after the caches were dropped
    int progressLoads = 0;  // progress-only reloads (a play moved on, nothing else did)
  };

  // row: the media row the page was opened with ("id", "title", "kind", "season", "episode").
  // The library service is the shell's and outlives the controller. The first load starts as
  // soon as the event loop runs; once it lands, the item and its first 50 children move up the
  // metadata queue.
  MediaDetailController(const Json& row, LibraryService& library, Options options,
                        QObject* parent = nullptr);
  MediaDetailController(const Json& row, LibraryService& library, QObject* parent = nullptr)
      : MediaDetailController(row, library, Options{}, parent) {}
  ~MediaDetailController() override;

  const MediaItem& item() const { return item_; }
  LibraryService& library() const { return *library_; }

  // --- Loading ---
  // Runs the staleness check on the query thread and reloads what it dropped; changed() follows.
  // Calls while one runs share it. Read failures reach the caller. Library change events start
  // one; a page calls it when it is shown again, since saved playback progress, source settings
  // and the sync space raise no library change event.
  QCoro::Task<void> refresh();
  // True once a load has landed.
  bool loaded() const { return loaded_; }
  // The failure of the last load, empty when it succeeded.
  const QString& loadError() const { return loadError_; }
  const ReadCounts& readCounts() const { return counts_; }
  const Revisions& revisions() const { return revisions_; }

  // --- State ---
  // The item's projected fields (a map, empty when none).
  const OrderedJson& fields() const;
  // The projected fields of the item, its children, its seasons' episodes and its collection
  // members, as the last load read them (an empty map for any other id), so that sections need
  // no reads of their own.
  const OrderedJson& fieldsOf(const QString& mediaId) const;
  // fields()["title"] when it is a text, else the item's own title.
  QString title() const;
  // Shown as a series: kind "series" or "season"; never for "movie" or "episode"; otherwise when
  // the item has children.
  bool series() const;
  // Play has something to start: for a series a next episode, else a version of the item.
  bool playable() const;
  // Every playable file of the item and its descendants (two levels) is completed.
  bool watched() const;
  // The playable files of a media's version group, largest first. An id the last load did not
  // cover answers empty and is loaded; changed() follows.
  QList<MediaVersion> versions(const QString& mediaId);
  // The visible children of a media, ordered by season, episode, id. An id not yet covered
  // answers empty and is loaded; changed() follows.
  QList<MediaItem> childrenOf(const QString& mediaId);
  QList<MediaItem> children() { return childrenOf(item_.id); }
  // The season children, by season number (missing counts as 0).
  QList<MediaItem> seasons();
  // The selected season when it is in the list, else the first; none for an empty list.
  std::optional<MediaItem> selectedSeason(const QList<MediaItem>& seasons) const;
  const std::optional<QString>& selectedSeasonId() const { return selectedSeasonId_; }
  // Remembers the season across reloads; changed() follows.
  void selectSeason(const QString& mediaId);
  // The episodes of a season, or with none the item's own seasons and episodes, by episode
  // number (missing counts as 0).
  QList<MediaItem> episodesOf(const std::optional<MediaItem>& season);
  // Per season (or one group without a season when there are no seasons): the episodes with at
  // least one version; empty groups left out.
  QList<EpisodeGroup> playableEpisodes();
  // The episode Play starts: the first one begun and not finished, else the first not finished,
  // else the first. Progress counts over every version of an episode.
  std::optional<QString> nextEpisode();
  // The most recently updated progress among the versions of a media (the earlier version on a
  // tie), or none.
  std::optional<WatchProgress> latestProgress(const QString& mediaId);
  // The children that are neither seasons nor episodes, in library order.
  QList<MediaItem> extras();
  // A display title for an extra from its file name: "Season 1 Extras - Making of.mkv" gives
  // "Making of"; a name that is only the prefix keeps it.
  static QString extraTitle(const QString& name);
  // The library members of the item's collection, the item among them; empty when none.
  QList<MediaItem> collection() const;
  // The page shows the plain file view: not a series, no work association and none of
  // "overview", "ratings", "genres", "cast", "directors" has content.
  bool usesFileDetails() const;
  // The media whose versions the debug tools open: the next episode of a series, else the item.
  std::optional<QString> snapshotMedia();
  bool debuggable();

  // --- Playback ---
  // True while a playback request runs; every play, version, episode, watch-history and debug
  // action is disabled meanwhile.
  bool busy() const { return busy_; }
  // Runs one playback request under the busy flag; while one runs, a further call returns at
  // once without running its action. The action's failure reaches the caller with the flag
  // cleared.
  QCoro::Task<void> play(std::function<QCoro::Task<void>()> action);

  // Stops the controller: no load lands and no changed() is sent afterwards.
  void dispose();
  bool disposed() const { return disposed_; }

 signals:
  void changed();

 private:
  struct Keys;
  struct Snapshot;
  struct Flight;
  QCoro::Task<void> runRefresh();
  QCoro::Task<void> checkOnce();
  void scheduleRefresh();
  void notify();
  const Snapshot& data() const;

  MediaItem item_;
  QPointer<LibraryService> library_;
  Options options_;
  std::unique_ptr<Keys> keys_;
  std::unique_ptr<Snapshot> snapshot_;
  std::optional<QString> selectedSeasonId_;
  QString loadError_;
  ReadCounts counts_;
  Revisions revisions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<Flight> flight_;
  bool loaded_ = false;
  bool again_ = false;
  bool busy_ = false;
  bool disposed_ = false;
  bool prioritized_ = false;
  bool scheduled_ = false;
};

}  // namespace cdl
