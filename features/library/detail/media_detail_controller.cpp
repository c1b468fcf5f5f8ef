/*
 * Holds what a media detail page shows in an in-memory snapshot, so that getters answer without
 * waiting. Library changes, the constructor and getters that miss an id go through
 * scheduleRefresh(), refresh() and runRefresh() to checkOnce(), which sends the known keys and
 * ids, merges the answer into the snapshot, counts up the revision of each part that moved and
 * calls notify(). Coroutines can outlive the controller, so those that use members after a
 * co_await first check alive_ or a QPointer. After dispose() no change is signalled.
 */
#include "features/library/detail/media_detail_controller.h"

#include <QRegularExpression>
#include <QTimer>
#include <algorithm>

#include "core/async/detach.h"
#include "core/async/single_flight.h"
#include "data/library/library_service.h"
#include "packages/cinderlux_recognition/ecma_regex.h"

namespace cdl {

namespace {

// With the item itself a page asks for at most 51 ids, however many children it has.
constexpr int kDetailBoostChildren = 50;

// A static object, so that fields() and fieldsOf() can return a reference even when there is
// nothing to show.
const OrderedJson& emptyDetailFields() {
  static const OrderedJson empty = OrderedJson::object();
  return empty;
}

QList<MediaItem> detailItems(const Json& rows) {
  QList<MediaItem> items;
  if (!rows.is_array()) return items;
  for (const Json& row : rows) items << MediaItem::fromRow(row);
  return items;
}

QList<MediaVersion> detailVersions(const Json& rows) {
  QList<MediaVersion> list;
  if (!rows.is_array()) return list;
  for (const Json& row : rows) list << MediaVersion::fromRow(row);
  return list;
}

Json detailIdList(const QList<QString>& ids) {
  Json list = Json::array();
  for (const QString& id : ids) list.push_back(id.toStdString());
  return list;
}

// The same versions for every media: ids, names, places and sizes alike.
bool detailSameVersions(const QHash<QString, QList<MediaVersion>>& a,
                        const QHash<QString, QList<MediaVersion>>& b) {
  // With equal sizes, finding each key of a in b is enough to prove that both hold the same keys.
  // Versions are compared by position, so a new order counts as a change.
  if (a.size() != b.size()) return false;
  for (auto it = a.cbegin(); it != a.cend(); ++it) {
    const auto other = b.constFind(it.key());
    if (other == b.cend() || other->size() != it->size()) return false;
    for (qsizetype i = 0; i < it->size(); ++i) {
      const MediaVersion& x = it->at(i);
      const MediaVersion& y = other->at(i);
      if (x.id != y.id || x.name != y.name || x.ref.instance != y.ref.instance ||
          x.ref.id != y.ref.id || x.size != y.size)
        return false;
    }
  }
  return true;
}

// A field has content when it is a text that is not blank, a non-empty list or a non-empty map.
bool detailFieldHasContent(const OrderedJson& fields, const char* name) {
  auto it = fields.find(name);
  if (it == fields.end()) return false;
  if (it->is_string()) return !QString::fromStdString(it->get<std::string>()).trimmed().isEmpty();
  if (it->is_array() || it->is_object()) return !it->empty();
  return false;
}

}  // namespace

struct MediaDetailController::Keys {
  Json stored;  // the keys as the last answer gave them; null before the first
  // Differs from the 0 used when no revision callback is set, so the first check then counts as
  // moved and sends null keys.
  int64_t spaceRevision = -1;
};

// One page's data as last read. A full reload builds a new one and carries over only wanted; other
// answers are merged into the one held. A missing id makes versions() or childrenOf() ask for it,
// while an id with an empty list counts as read.
struct MediaDetailController::Snapshot {
  OrderedJson fields = OrderedJson::object();
  QHash<QString, std::string> artwork;  // what the artwork of the item and related media shows
  QHash<QString, OrderedJson> related;  // fields of children, episodes, collection members
  bool associated = false;
  bool watched = false;
  QHash<QString, QList<MediaItem>> children;
  QHash<QString, QList<MediaVersion>> versions;
  QHash<QString, std::optional<WatchProgress>> progress;  // by resource id
  QList<MediaItem> collection;
  QSet<QString> wanted;  // ids a getter asked for beyond the page's own
};

struct MediaDetailController::Flight {
  SingleFlight<int, void> refresh;
};

MediaDetailController::MediaDetailController(const Json& row, LibraryService& library,
                                             Options options, QObject* parent)
    : QObject(parent),
      item_(MediaItem::fromRow(row)),
      library_(&library),
      options_(std::move(options)),
      keys_(std::make_unique<Keys>()),
      snapshot_(std::make_unique<Snapshot>()),
      flight_(std::make_unique<Flight>()) {
  connect(&library, &LibraryService::changed, this, &MediaDetailController::scheduleRefresh);
  scheduleRefresh();
}

MediaDetailController::~MediaDetailController() { dispose(); }

// A second call does nothing, so the destructor can call it again. alive_ is shared with the
// suspended coroutines, which read the flag even after the controller is gone.
void MediaDetailController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  *alive_ = false;
  if (library_) disconnect(library_, nullptr, this, nullptr);
}

void MediaDetailController::notify() {
  if (disposed_ || !library_ || library_->isClosing()) return;
  emit changed();
}

void MediaDetailController::scheduleRefresh() {
  if (disposed_ || scheduled_ || !library_ || library_->isClosing()) return;
  // Never from inside a getter or a change handler: the page may be building.
  scheduled_ = true;
  // Several requests before the event loop turns end up as one refresh. With this as context the
  // timer is dropped when the controller is destroyed.
  QTimer::singleShot(0, this, [this]() {
    scheduled_ = false;
    if (disposed_ || !library_ || library_->isClosing()) return;
    detach(refresh(), QStringLiteral("Media detail refresh"));
  });
}

QCoro::Task<void> MediaDetailController::refresh() {
  if (disposed_) co_return;
  // A change that lands while a check runs needs a check of its own after it.
  if (flight_->refresh.has(0)) again_ = true;
  auto start = [this]() { return runRefresh(); };
  QCoro::Task<void> running = flight_->refresh.run(0, start);
  co_await std::move(running);  // g++ 12: see docs/ARCHITECTURE.md
}

QCoro::Task<void> MediaDetailController::runRefresh() {
  QPointer<MediaDetailController> self(this);
  std::shared_ptr<bool> alive = alive_;
  do {
    // Cleared before the check, not after it, so that a request arriving meanwhile keeps the loop
    // going.
    again_ = false;
    QCoro::Task<void> checking = checkOnce();
    co_await std::move(checking);  // g++ 12: see docs/ARCHITECTURE.md
    // again_ is a member, so the loop condition may be read only while the controller still
    // exists.
    if (!*alive || !self) co_return;
  } while (again_);
}

QCoro::Task<void> MediaDetailController::checkOnce() {
  QPointer<MediaDetailController> self(this);
  std::shared_ptr<bool> alive = alive_;
  if (!library_ || library_->isClosing()) co_return;
  Snapshot& held = *snapshot_;

  Json request = Json::object();
  request["mediaId"] = item_.id.toStdString();
  // Read before the request and stored with its answer: a space that moves from 3 to 4 during the
  // read is stored as 3, and the next check sees the difference and sends null keys to read
  // everything.
  const int64_t spaceRevision = options_.spaceMediaRevision ? options_.spaceMediaRevision() : 0;
  const bool spaceMoved = spaceRevision != keys_->spaceRevision;
  request["keys"] = spaceMoved ? Json(nullptr) : keys_->stored;
  // The watch set: the item, every cached child and version owner, every collection member.
  QSet<QString> watch{item_.id};
  for (auto it = held.children.cbegin(); it != held.children.cend(); ++it) {
    watch.insert(it.key());
    for (const MediaItem& child : it.value()) watch.insert(child.id);
  }
  for (auto it = held.versions.cbegin(); it != held.versions.cend(); ++it) watch.insert(it.key());
  for (const MediaItem& member : held.collection) watch.insert(member.id);
  request["watch"] = detailIdList(watch.values());
  QList<QString> resources;
  for (auto it = held.progress.cbegin(); it != held.progress.cend(); ++it) resources << it.key();
  request["resources"] = detailIdList(resources);
  // Ids a getter asked for: the missing ones now, the others again when everything reloads.
  QList<QString> wanted;
  QList<QString> kept;
  for (const QString& id : held.wanted) {
    if (!held.children.contains(id) || !held.versions.contains(id))
      wanted << id;
    else
      kept << id;
  }
  request["want"] = detailIdList(wanted);
  request["wantAgain"] = detailIdList(kept);

  QCoro::Task<LibraryRows> reading = library_->repository().detailAsync(std::move(request));
  LibraryRows rows;
  try {
    rows = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception& error) {
    // With the controller gone the error is dropped; otherwise the old snapshot stays and the
    // caller gets the error too.
    if (!*alive || !self) co_return;
    loadError_ = QString::fromUtf8(error.what());
    notify();
    throw;
  }
  if (!*alive || !self) co_return;
  ++counts_.checks;
  loadError_.clear();
  // Answered for an account that is no longer the data owner: read everything again next time.
  if (rows.empty()) {
    keys_->stored = Json(nullptr);
    co_return;
  }
  const Json& answer = rows.front();
  const std::string reload = answer.value("reload", std::string("none"));
  Snapshot& snapshot = *snapshot_;
  // Kept to tell which parts of the page moved.
  const Snapshot before = snapshot;
  const bool wasLoaded = loaded_;
  const Revisions seen = revisions_;
  if (reload == "full") {
    ++counts_.loads;
    // Starts empty, so that ids missing from the answer vanish; children, versions, progress and
    // watched are filled by the merge below.
    Snapshot fresh;
    fresh.wanted = snapshot.wanted;
    const std::string fieldsText = answer.value("fields", std::string("{}"));
    // Parsing with exceptions off gives a discarded value for malformed text, which is not an
    // object, so the fields stay empty.
    OrderedJson fields = OrderedJson::parse(fieldsText, nullptr, false);
    if (fields.is_object()) fresh.fields = std::move(fields);
    fresh.associated = answer.value("associated", false);
    const Json& related = answer.value("related", Json::object());
    for (auto it = related.begin(); it != related.end(); ++it) {
      if (!it.value().is_string()) continue;
      OrderedJson value = OrderedJson::parse(it.value().get<std::string>(), nullptr, false);
      if (value.is_object()) fresh.related.insert(QString::fromStdString(it.key()), value);
    }
    fresh.collection = detailItems(answer.value("collection", Json::array()));
    const Json& artwork = answer.value("artwork", Json::object());
    for (auto it = artwork.begin(); it != artwork.end(); ++it) {
      if (it.value().is_string())
        fresh.artwork.insert(QString::fromStdString(it.key()), it.value().get<std::string>());
    }
    snapshot = std::move(fresh);
  } else if (reload == "progress") {
    ++counts_.progressLoads;
  }
  const Json& children = answer.value("children", Json::object());
  // Replaces the lists of the ids in the answer and leaves the others as they are.
  for (auto it = children.begin(); it != children.end(); ++it)
    snapshot.children.insert(QString::fromStdString(it.key()), detailItems(it.value()));
  const Json& versions = answer.value("versions", Json::object());
  for (auto it = versions.begin(); it != versions.end(); ++it)
    snapshot.versions.insert(QString::fromStdString(it.key()), detailVersions(it.value()));
  auto progress = answer.find("progress");
  if (progress != answer.end() && progress->is_object()) {
    for (auto it = progress->begin(); it != progress->end(); ++it) {
      // A value that is not an object is stored as no progress, so the resource id stays in the
      // next request.
      std::optional<WatchProgress> value;
      if (it.value().is_object()) value = WatchProgress::fromRow(it.value());
      snapshot.progress.insert(QString::fromStdString(it.key()), value);
    }
  }
  auto watched = answer.find("watched");
  if (watched != answer.end() && watched->is_boolean()) snapshot.watched = watched->get<bool>();
  keys_->stored = answer.value("keys", Json(nullptr));
  keys_->spaceRevision = spaceRevision;
  loaded_ = true;

  // The sync space's shared titles and posters, source settings and the visibility reach parts
  // of the page that the snapshot does not hold: everything counts as moved then.
  const bool everything = reload == "full" && (spaceMoved || answer.value("scope", false));
  if (everything) ++revisions_.scope;
  const QString& id = item_.id;
  if (everything || before.fields != snapshot.fields || before.associated != snapshot.associated ||
      before.artwork.value(id) != snapshot.artwork.value(id))
    ++revisions_.item;
  // The item's own artwork is counted under item above; leaving it out here keeps a new poster
  // from counting the lists as moved.
  auto relatedArtwork = [&id](const Snapshot& from) {
    QHash<QString, std::string> others = from.artwork;
    others.remove(id);
    return others;
  };
  if (everything || before.children != snapshot.children ||
      !detailSameVersions(before.versions, snapshot.versions) || before.collection != snapshot.collection ||
      before.related != snapshot.related || relatedArtwork(before) != relatedArtwork(snapshot))
    ++revisions_.items;
  if (everything || before.progress != snapshot.progress || before.watched != snapshot.watched)
    ++revisions_.progress;

  if (!prioritized_ && reload == "full") {
    // The item first, then its first children: what this page shows is identified first.
    prioritized_ = true;
    QStringList boost{item_.id};
    const QList<MediaItem> first = snapshot.children.value(item_.id);
    for (int i = 0; i < first.size() && i < kDetailBoostChildren; ++i) boost << first[i].id;
    library_->prioritizeMetadata(boost);
  }
  // Comes last, so that handlers read a finished snapshot with its revisions. The first answer is
  // signalled even if it changed nothing.
  if (!wasLoaded || !(revisions_ == seen)) notify();
}

const MediaDetailController::Snapshot& MediaDetailController::data() const { return *snapshot_; }

const OrderedJson& MediaDetailController::fields() const {
  return snapshot_ ? snapshot_->fields : emptyDetailFields();
}

// The reference points into the snapshot: do not keep it past a refresh, which may replace the
// whole map.
const OrderedJson& MediaDetailController::fieldsOf(const QString& mediaId) const {
  if (mediaId == item_.id) return fields();
  auto found = data().related.constFind(mediaId);
  return found == data().related.cend() ? emptyDetailFields() : found.value();
}

QString MediaDetailController::title() const {
  auto it = fields().find("title");
  if (it != fields().end() && it->is_string())
    return QString::fromStdString(it->get<std::string>());
  return item_.title;
}

// The kind field decides when it has one of the four known values; otherwise an item with children
// counts as a series.
bool MediaDetailController::series() const {
  auto it = fields().find("kind");
  if (it != fields().end() && it->is_string()) {
    const std::string kind = it->get<std::string>();
    if (kind == "series" || kind == "season") return true;
    if (kind == "movie" || kind == "episode") return false;
  }
  return !data().children.value(item_.id).isEmpty();
}

bool MediaDetailController::playable() const {
  // nextEpisode() is not const because versions() may note a wanted id and schedule a refresh on
  // the way.
  auto* self = const_cast<MediaDetailController*>(this);
  if (series()) return self->nextEpisode().has_value();
  return !data().versions.value(item_.id).isEmpty();
}

bool MediaDetailController::watched() const { return data().watched; }

// A miss returns an empty list now and asks for the id once; the versions can follow with a later
// changed(). The test of wanted keeps a page that is rebuilt over and over from scheduling a
// refresh each time. Before the first load nothing is noted.
QList<MediaVersion> MediaDetailController::versions(const QString& mediaId) {
  auto found = snapshot_->versions.constFind(mediaId);
  if (found != snapshot_->versions.cend()) return found.value();
  if (loaded_ && !snapshot_->wanted.contains(mediaId)) {
    snapshot_->wanted.insert(mediaId);
    scheduleRefresh();
  }
  return {};
}

// Works like versions() and shares its wanted set, so a miss in either one asks for both children
// and versions of the id.
QList<MediaItem> MediaDetailController::childrenOf(const QString& mediaId) {
  auto found = snapshot_->children.constFind(mediaId);
  if (found != snapshot_->children.cend()) return found.value();
  if (loaded_ && !snapshot_->wanted.contains(mediaId)) {
    snapshot_->wanted.insert(mediaId);
    scheduleRefresh();
  }
  return {};
}

QList<MediaItem> MediaDetailController::seasons() {
  QList<MediaItem> list;
  for (const MediaItem& child : children()) {
    if (child.isSeason()) list << child;
  }
  // A season without a number counts as 0: 2, none, 1 becomes none, 1, 2. The sort is stable, so
  // equal numbers keep the order they came in.
  std::stable_sort(list.begin(), list.end(), [](const MediaItem& a, const MediaItem& b) {
    return a.season.value_or(0) < b.season.value_or(0);
  });
  return list;
}

std::optional<MediaItem> MediaDetailController::selectedSeason(
    const QList<MediaItem>& seasons) const {
  if (seasons.isEmpty()) return std::nullopt;
  if (selectedSeasonId_) {
    for (const MediaItem& season : seasons) {
      if (season.id == *selectedSeasonId_) return season;
    }
  }
  return seasons.first();
}

void MediaDetailController::selectSeason(const QString& mediaId) {
  selectedSeasonId_ = mediaId;
  ++revisions_.season;
  notify();
}

// Without a season, the item's own children are the episodes, less the extras.
QList<MediaItem> MediaDetailController::episodesOf(const std::optional<MediaItem>& season) {
  QList<MediaItem> list;
  if (season) {
    list = childrenOf(season->id);
  } else {
    for (const MediaItem& child : children()) {
      if (!child.isExtra()) list << child;
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const MediaItem& a, const MediaItem& b) {
    return a.episode.value_or(0) < b.episode.value_or(0);
  });
  return list;
}

QList<MediaDetailController::EpisodeGroup> MediaDetailController::playableEpisodes() {
  QList<std::optional<MediaItem>> passes;
  for (const MediaItem& season : seasons()) passes << season;
  // An item without seasons gets one pass with no season, so its direct children are still looked
  // at.
  if (passes.isEmpty()) passes << std::nullopt;
  QList<EpisodeGroup> groups;
  for (const auto& season : passes) {
    EpisodeGroup group;
    group.season = season;
    for (const MediaItem& episode : episodesOf(season)) {
      // Episodes whose versions are not cached are left out for now; once the page has loaded,
      // versions() asks for them and they can join after a refresh.
      if (!versions(episode.id).isEmpty()) group.episodes << episode;
    }
    if (!group.episodes.isEmpty()) groups << std::move(group);
  }
  return groups;
}

// Picks the first started but unfinished episode, then the first not completed, then the first of
// all. With 1 completed, 2 untouched and 3 half watched it gives 3; if 3 were untouched it would
// give 2; with all completed, 1.
std::optional<QString> MediaDetailController::nextEpisode() {
  QList<MediaItem> episodes;
  for (const EpisodeGroup& group : playableEpisodes()) episodes << group.episodes;
  if (episodes.isEmpty()) return std::nullopt;
  // Progress counts over every version: finishing an episode through its second file counts.
  QList<std::optional<WatchProgress>> progress;
  for (const MediaItem& episode : episodes) progress << latestProgress(episode.id);
  for (int i = 0; i < episodes.size(); ++i) {
    if (progress[i] && !progress[i]->completed && progress[i]->position.count() > 0)
      return episodes[i].id;
  }
  for (int i = 0; i < episodes.size(); ++i) {
    if (!progress[i] || !progress[i]->completed) return episodes[i].id;
  }
  return episodes.first().id;
}

std::optional<WatchProgress> MediaDetailController::latestProgress(const QString& mediaId) {
  std::optional<WatchProgress> latest;
  for (const MediaVersion& version : versions(mediaId)) {
    const auto found = snapshot_->progress.constFind(version.id);
    if (found == snapshot_->progress.cend() || !found.value()) continue;
    // The newest update wins, even over an older completed one; on a tie the earlier version in
    // the list stays.
    if (!latest || found.value()->updatedAt > latest->updatedAt) latest = found.value();
  }
  return latest;
}

QList<MediaItem> MediaDetailController::extras() {
  QList<MediaItem> list;
  for (const MediaItem& child : children()) {
    if (child.isExtra()) list << child;
  }
  return list;
}

// Shortens a file name to the title of the extra: Show S01 Extras - Interview.mkv loses its
// extension and everything up to the dash, leaving Interview. S01 Extras.mkv would leave nothing,
// so it keeps S01 Extras. A name without such a prefix only loses its extension.
QString MediaDetailController::extraTitle(const QString& name) {
  static const QRegularExpression extension =
      ecmaRegex(u"\\.[a-z0-9]{2,5}$", EcmaCase::insensitive);
  static const QRegularExpression prefix =
      ecmaRegex(u"^.*?\\b(?:S|Season\\s*)\\d{1,2}\\s*Extras?\\b[\\s\\d]*[-\u2013:]?\\s*",
                EcmaCase::insensitive);
  QString base = name;
  const QRegularExpressionMatch ending = extension.match(base);
  if (ending.hasMatch()) base.remove(ending.capturedStart(), ending.capturedLength());
  const QRegularExpressionMatch match = prefix.match(base);
  if (!match.hasMatch()) return base;
  const QString rest = ecmaTrimmed(QStringView(base).mid(match.capturedEnd()));
  return rest.isEmpty() ? base : rest;
}

QList<MediaItem> MediaDetailController::collection() const { return data().collection; }

// True only when nothing describes the item: not a series, not associated, and all five fields
// blank or missing.
bool MediaDetailController::usesFileDetails() const {
  if (series()) return false;
  if (data().associated) return false;
  for (const char* name : {"overview", "ratings", "genres", "cast", "directors"}) {
    if (detailFieldHasContent(fields(), name)) return false;
  }
  return true;
}

std::optional<QString> MediaDetailController::snapshotMedia() {
  if (series()) return nextEpisode();
  return item_.id;
}

bool MediaDetailController::debuggable() {
  const auto media = snapshotMedia();
  return media && !versions(*media).isEmpty();
}

// Runs one action at a time: a call while busy_ is set returns without running its own.
QCoro::Task<void> MediaDetailController::play(std::function<QCoro::Task<void>()> action) {
  if (busy_) co_return;
  QPointer<MediaDetailController> self(this);
  busy_ = true;
  ++revisions_.busy;
  notify();
  QCoro::Task<void> running = action();
  try {
    co_await std::move(running);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    // busy_ is cleared before the error goes on, or later actions would be turned away for good. A
    // deleted controller is left alone, and the caller still gets the error.
    if (self) {
      busy_ = false;
      ++revisions_.busy;
      notify();
    }
    throw;
  }
  if (!self) co_return;
  busy_ = false;
  ++revisions_.busy;
  notify();
}

}  // namespace cdl
