#include "features/library/home/home_controller.h"

#include <QTimer>
#include <algorithm>
#include <exception>

#include "capabilities/library/library_scanner.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/library/library_scan_store.h"
#include "data/library/library_service.h"
#include "ui/components/app_icons.h"

namespace cdl {

namespace {

QCoro::Task<LibraryRows> homeNoRows() { co_return LibraryRows{}; }

// Awaits the scan counts into `counts`; false, logged, when they could not be read.
QCoro::Task<bool> homeAwaitCounts(QCoro::Task<LibraryRows> read, LibraryRows* counts) {
  bool counted = true;
  try {
    *counts = co_await std::move(read);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception& error) {
    counted = false;
    CDL_WARN("library") << "Home scan counts not loaded:" << error.what();
  }
  co_return counted;
}

// Lets a read that nothing waits for any more finish; its failure is logged by detach.
QCoro::Task<void> homeDropRows(QCoro::Task<LibraryRows> read) { co_await std::move(read); }

LibraryListingRequest homeShelfRequest(std::optional<QString> contentType,
                                       bool includeTotal = true) {
  LibraryListingRequest request;
  request.contentType = std::move(contentType);
  request.limit = HomeController::kShelfLimit;
  request.offset = 0;
  request.includeTotal = includeTotal;
  return request;
}

// A shelf page with its tiles' details, so that the screen needs no second read to build it.
LibraryListingRequest homeShelfPage(std::optional<QString> contentType) {
  LibraryListingRequest request = homeShelfRequest(std::move(contentType), false);
  request.withTileDetails = true;
  return request;
}

std::optional<QString> homeShelfType(const QString& key) {
  if (key == QLatin1String("recent")) return std::nullopt;
  return key;
}

Json homeRevisionScope(const QString& revision) {
  Json parsed = Json::parse(revision.toStdString(), nullptr, false);
  if (!parsed.is_array() || parsed.empty()) return parsed;
  parsed.erase(parsed.begin());
  return parsed;
}

}  // namespace

// Counts a background load while its frame lives; the controller may go first.
struct HomeController::Running {
  explicit Running(HomeController* controller) : owner(controller) { ++owner->running_; }
  ~Running() {
    if (owner) --owner->running_;
  }
  QPointer<HomeController> owner;
};

bool homeRevisionsDifferInScope(const QString& a, const QString& b) {
  return homeRevisionScope(a).dump() != homeRevisionScope(b).dump();
}

HomeController::HomeController(LibraryService& library, HomeReads reads, QObject* parent)
    : QObject(parent), library_(&library), reads_(std::move(reads)) {
  QPointer<LibraryService> service(&library);
  if (!reads_.query) {
    reads_.query = [service](LibraryListingRequest request) {
      if (!service) return homeNoRows();
      return service->queryAsync(std::move(request));
    };
  }
  if (!reads_.continueWatching) {
    reads_.continueWatching = [service](int limit, int offset) {
      if (!service) return homeNoRows();
      return service->continueWatchingAsync(limit, offset);
    };
  }
  if (!reads_.counts) {
    reads_.counts = [service] {
      if (!service) return homeNoRows();
      return service->repository().homeDataAsync(QStringLiteral("counts"));
    };
  }
  if (!reads_.boost) {
    reads_.boost = [service](const QStringList& ids) {
      if (service) service->prioritizeMetadata(ids);
    };
  }
  if (background()) {
    startLoad();
  } else {
    setShelves(loadNow());
  }
  subscription_ = connect(&library, &LibraryService::changed, this, &HomeController::refresh);
}

HomeController::~HomeController() { dispose(); }

bool HomeController::libraryClosed() const {
  return !library_ || library_->isClosing() || library_->databasesClosed() ||
         library_->repository().isClosed();
}

bool HomeController::background() const {
  return library_ && !libraryClosed() && library_->repository().backgroundQueries();
}

LibraryScanner& HomeController::scanner() {
  // The shell's scanner when there is one: it is the service's child either way.
  auto* found = library_->findChild<LibraryScanner*>(QString(), Qt::FindDirectChildrenOnly);
  return found ? *found : *new LibraryScanner(*library_);
}

bool HomeController::hasFileSources() {
  if (libraryClosed()) return false;
  return !scanner().fileSources().isEmpty();
}

void HomeController::refresh() {
  if (disposed_ || libraryClosed()) return;
  if (!visible_) {
    dirty_ = true;
    return;
  }
  dirty_ = false;
  if (background()) {
    startLoad();
  } else {
    setShelves(loadNow());
    Q_EMIT changed();
  }
}

void HomeController::reload() {
  if (disposed_ || libraryClosed()) return;
  dirty_ = false;
  if (background())
    startLoad();
  else
    setShelves(loadNow());
}

void HomeController::setVisible(bool visible) {
  visible_ = visible;
  if (visible_ && dirty_) refresh();
}

void HomeController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  disconnect(subscription_);
}

void HomeController::startLoad() { detach(loadAsync(), QStringLiteral("home shelves")); }

// --- synchronous path --------------------------------------------------------------------------

void HomeController::loadScanStatesNow() {
  LibraryScanner& files = scanner();
  QList<HomeScanState> states;
  for (const FileSource& source : files.fileSourceList()) {
    if (!source.enabled) continue;
    HomeScanState state;
    state.source = source;
    state.count = source.status == scan_status::scanning ? files.scannedMediaCount(source.id)
                                                         : files.fileSourceMediaCount(source.id);
    states.append(state);
  }
  setScanStates(std::move(states));
}

HomeShelves HomeController::loadNow() {
  ++loadsStarted_;
  loadScanStatesNow();
  HomeShelves shelves;
  shelves.resume = library_->continueWatching(kResumeLimit);
  shelves.recent = library_->query(homeShelfRequest(std::nullopt));
  shelves.movies = library_->query(homeShelfRequest(QStringLiteral("movie")));
  shelves.series = library_->query(homeShelfRequest(QStringLiteral("series")));
  registerBoosts(shelves.recent);
  registerBoosts(shelves.movies);
  registerBoosts(shelves.series);
  return shelves;
}

// --- background path ---------------------------------------------------------------------------

QList<HomeScanState> HomeController::scanStatesFrom(const LibraryRows& counts) const {
  QHash<QString, qint64> byId;
  for (const LibraryRow& row : counts) {
    const auto count = row.find("count");
    byId.insert(rowText(row, "id"),
                count != row.end() && count->is_number() ? count->get<qint64>() : 0);
  }
  QList<HomeScanState> states;
  auto* self = const_cast<HomeController*>(this);
  for (const FileSource& source : self->scanner().fileSourceList()) {
    if (!source.enabled) continue;
    HomeScanState state;
    state.source = source;
    state.count = byId.value(source.id, 0);
    states.append(state);
  }
  return states;
}

QCoro::Task<void> HomeController::loadAsync() {
  QPointer<HomeController> self(this);
  if (disposed_ || libraryClosed()) co_return;
  const Running running(this);
  const QString revision = library_->repository().posterRevision();
  if (inFlightRevision_ == revision) co_return;
  ++loadsStarted_;
  if (loadedRevision_ == revision) {
    QCoro::Task<void> resume = refreshResume();
    co_await std::move(resume);
    co_return;
  }
  if (loadedRevision_ && homeRevisionsDifferInScope(*loadedRevision_, revision)) {
    // Nothing of a removed source or another account stays on screen while the new load runs.
    setShelves(HomeShelves{});
    totals_.clear();
    Q_EMIT changed();
  }
  inFlightRevision_ = revision;
  const int generation = ++generation_;
  const std::optional<QString> previousRevision = loadedRevision_;
  auto settle = [self, generation] {
    if (self && self->generation_ == generation) self->inFlightRevision_.reset();
  };
  // Nothing shown yet: the shelves show once they and continue watching are in, and the scan
  // counts, which walk every file of a large library, follow them. A later load swaps shelves
  // and scan states together.
  const bool first = !loadedRevision_;

  // The pages first: their totals are read after the shelves are shown.
  QCoro::Task<LibraryRows> recentQuery = reads_.query(homeShelfPage(std::nullopt));
  QCoro::Task<LibraryRows> movieQuery = reads_.query(homeShelfPage(QStringLiteral("movie")));
  QCoro::Task<LibraryRows> seriesQuery = reads_.query(homeShelfPage(QStringLiteral("series")));
  int ticket = 0;
  QCoro::Task<LibraryRows> resumeRead = homeNoRows();
  QCoro::Task<LibraryRows> countRead = homeNoRows();
  if (first) {
    ticket = ++resumeTicket_;
    resumeRead = reads_.continueWatching(kResumeLimit, 0);
  } else {
    // Queued behind the listings at once: the query thread counts while this thread builds
    // what the listings fill, and the counts are still awaited after them.
    countRead = reads_.counts();
  }
  // While the query thread reads, this one loads the icon font at the sizes the first frame
  // paints (navigation, shelf links, placeholder posters), which took milliseconds in that paint.
  if (first) warmAppIconFont({16, 18, 20, 36});
  LibraryRows recent, movies, series;
  bool failed = false;
  // g++ 12: see docs/ARCHITECTURE.md
  try {
    recent = co_await std::move(recentQuery);
  } catch (const std::exception& error) {
    failed = true;
    CDL_WARN("library") << "Home shelf not loaded:" << error.what();
  }
  try {
    movies = co_await std::move(movieQuery);
  } catch (const std::exception& error) {
    failed = true;
    CDL_WARN("library") << "Home shelf not loaded:" << error.what();
  }
  try {
    series = co_await std::move(seriesQuery);
  } catch (const std::exception& error) {
    failed = true;
    CDL_WARN("library") << "Home shelf not loaded:" << error.what();
  }
  if (!self || disposed_ || generation_ != generation || failed || !visible_) {
    detach(homeDropRows(std::move(countRead)), QStringLiteral("home scan counts"));
    detach(homeDropRows(std::move(resumeRead)), QStringLiteral("home continue watching"));
  }
  if (!self) co_return;
  if (disposed_ || generation_ != generation) {
    settle();
    co_return;
  }
  if (failed || !visible_) {
    // Shown again once visible; the shelves on screen stay.
    dirty_ = true;
    settle();
    if (failed) endFailedFirstLoad();
    co_return;
  }
  loadedRevision_ = revision;
  if (!first) ticket = ++resumeTicket_;

  LibraryRows counts, resume;
  bool counted = false;
  if (!first) {
    QCoro::Task<bool> counting = homeAwaitCounts(std::move(countRead), &counts);
    counted = co_await std::move(counting);
    failed = !counted;
    if (!self) co_return;
    if (!failed && !disposed_ && generation_ == generation)
      resumeRead = reads_.continueWatching(kResumeLimit, 0);
  }
  if (!failed && !disposed_ && generation_ == generation) {
    try {
      resume = co_await std::move(resumeRead);
    } catch (const std::exception& error) {
      failed = true;
      CDL_WARN("library") << "Continue watching not loaded:" << error.what();
    }
    if (!self) co_return;
  }
  // An empty first screen waits for the scan states: they decide what it shows instead.
  const bool countsAfter =
      first && !(recent.empty() && movies.empty() && series.empty() && resume.empty());
  if (first && !countsAfter && !failed && !disposed_ && generation_ == generation) {
    QCoro::Task<bool> counting = homeAwaitCounts(reads_.counts(), &counts);
    counted = co_await std::move(counting);
    failed = !counted;
    if (!self) co_return;
  }
  if (disposed_ || generation_ != generation || libraryClosed()) {
    settle();
    co_return;
  }
  if (failed || !visible_) {
    // The poster lists of this revision never reached the screen (a failed read, or hidden
    // while the counts were read): the next refresh, or showing again, loads them.
    loadedRevision_ = previousRevision;
    dirty_ = true;
    settle();
    if (failed) endFailedFirstLoad();
    co_return;
  }
  // Read without a count, their "total" is 0: the shelf totals come from loadTotals. The tile
  // details are kept apart, so that the rows compare as the shelves' rows.
  QHash<QString, LibraryRow> details;
  for (LibraryRows* rows : {&recent, &movies, &series}) {
    for (LibraryRow& row : *rows) {
      if (!row.is_object()) continue;
      row.erase("total");
      const auto found = row.find("tile_details");
      if (found == row.end()) continue;
      if (found->is_object()) details.insert(rowText(row, "id"), std::move(*found));
      row.erase(found);
    }
  }
  HomeShelves next;
  next.resume = ticket > shownResumeTicket_ ? std::move(resume) : shelves_.resume;
  shownResumeTicket_ = std::max(shownResumeTicket_, ticket);
  next.recent = std::move(recent);
  next.movies = std::move(movies);
  next.series = std::move(series);
  setShelves(std::move(next));
  if (counted) setScanStates(scanStatesFrom(counts));
  registerBoosts(shelves_.recent);
  registerBoosts(shelves_.movies);
  registerBoosts(shelves_.series);
  QStringList totalKeys;
  for (const auto& [key, rows] : {std::pair{QStringLiteral("recent"), &shelves_.recent},
                                  std::pair{QStringLiteral("movie"), &shelves_.movies},
                                  std::pair{QStringLiteral("series"), &shelves_.series}}) {
    if (rows->empty()) {
      totals_.remove(key);
      pendingTotals_.remove(key);
      continue;
    }
    totalKeys << key;
    if (!totals_.contains(key)) pendingTotals_.insert(key);
  }
  tileDetails_ = std::move(details);
  Q_EMIT changed();
  tileDetails_.clear();
  if (countsAfter) {
    // Asked once the screen has asked for what it shows, so it waits for no count.
    QCoro::Task<bool> counting = homeAwaitCounts(reads_.counts(), &counts);
    counted = co_await std::move(counting);
    if (!self) co_return;
    if (disposed_ || generation_ != generation || libraryClosed()) {
      settle();
      co_return;
    }
    if (!counted || !visible_) {
      // The shelves shown are this revision's; the next refresh reads the scan states again.
      dirty_ = true;
    } else {
      const int scanRevision = revisions_.scan;
      setScanStates(scanStatesFrom(counts));
      if (revisions_.scan != scanRevision) Q_EMIT changed();
    }
  }
  settle();
  // Queued behind the reads the screen starts for what it shows now.
  if (!totalKeys.isEmpty() && self && !disposed_ && generation_ == generation)
    detach(loadTotals(generation, totalKeys), QStringLiteral("home shelf totals"));
}

QCoro::Task<void> HomeController::loadTotals(int generation, QStringList keys) {
  QPointer<HomeController> self(this);
  const Running running(this);
  for (const QString& key : keys) {
    LibraryListingRequest request = homeShelfRequest(homeShelfType(key));
    request.limit = 1;
    qint64 total = 0;
    bool counted = false;
    LibraryRows rows;
    QCoro::Task<LibraryRows> reading = reads_.query(std::move(request));
    // g++ 12: see docs/ARCHITECTURE.md
    try {
      rows = co_await std::move(reading);
    } catch (const std::exception& error) {
      CDL_WARN("library") << "Home shelf total not loaded:" << error.what();
    }
    if (!self || disposed_) co_return;
    if (!rows.empty()) {
      const auto found = rows.front().find("total");
      if (found != rows.front().end() && found->is_number_integer()) {
        total = found->get<qint64>();
        counted = true;
      }
    }
    // A newer load reads its own totals; what it shows until then stays.
    if (generation_ != generation) co_return;
    pendingTotals_.remove(key);
    const bool changed = !counted || !totals_.contains(key) || totals_.value(key) != total;
    if (counted)
      totals_.insert(key, total);
    else
      totals_.remove(key);
    if (changed) Q_EMIT totalsChanged();
  }
}

std::optional<qint64> HomeController::shelfTotal(const QString& key) const {
  const auto found = totals_.constFind(key);
  if (found == totals_.cend()) return std::nullopt;
  return *found;
}

bool HomeController::shelfTotalPending(const QString& key) const {
  return pendingTotals_.contains(key) && !totals_.contains(key);
}

QCoro::Task<void> HomeController::refreshResume() {
  QPointer<HomeController> self(this);
  const Running running(this);
  const int generation = generation_;
  const int ticket = ++resumeTicket_;
  LibraryRows counts, resume;
  QCoro::Task<LibraryRows> countRead = reads_.counts();
  // g++ 12: see docs/ARCHITECTURE.md
  try {
    counts = co_await std::move(countRead);
  } catch (const std::exception& error) {
    CDL_WARN("library") << "Home scan counts not loaded:" << error.what();
    co_return;
  }
  if (!self || disposed_ || libraryClosed()) co_return;
  QCoro::Task<LibraryRows> resumeRead = reads_.continueWatching(kResumeLimit, 0);
  try {
    resume = co_await std::move(resumeRead);
  } catch (const std::exception& error) {
    CDL_WARN("library") << "Continue watching not loaded:" << error.what();
    co_return;
  }
  if (!self || disposed_ || libraryClosed()) co_return;
  // A load of a newer revision started, or a newer answer is on screen: this one is overtaken.
  if (generation_ != generation || ticket < shownResumeTicket_) co_return;
  shownResumeTicket_ = ticket;
  setScanStates(scanStatesFrom(counts));
  setResume(std::move(resume));
  Q_EMIT changed();
}

// --- what changed ------------------------------------------------------------------------------

void HomeController::endFailedFirstLoad() {
  if (firstLoadEnded_) return;
  // The page shows what an empty library shows instead of waiting for a reload.
  firstLoadEnded_ = true;
  Q_EMIT changed();
}

void HomeController::setShelves(HomeShelves next) {
  firstLoadEnded_ = true;
  if (next.recent != shelves_.recent) ++revisions_.recent;
  if (next.movies != shelves_.movies) ++revisions_.movies;
  if (next.series != shelves_.series) ++revisions_.series;
  shelves_.recent = std::move(next.recent);
  shelves_.movies = std::move(next.movies);
  shelves_.series = std::move(next.series);
  setResume(std::move(next.resume));
}

void HomeController::setResume(LibraryRows resume) {
  if (resume == shelves_.resume) return;
  ++revisions_.resume;
  shelves_.resume = std::move(resume);
}

void HomeController::setScanStates(QList<HomeScanState> states) {
  auto same = [](const HomeScanState& a, const HomeScanState& b) {
    const FileSource& x = a.source;
    const FileSource& y = b.source;
    return a.count == b.count && x.id == y.id && x.source == y.source && x.enabled == y.enabled &&
           x.name == y.name && x.root == y.root && x.status == y.status && x.error == y.error;
  };
  const bool equal = states.size() == scanStates_.size() &&
                     std::equal(states.cbegin(), states.cend(), scanStates_.cbegin(), same);
  if (!equal) ++revisions_.scan;
  scanStates_ = std::move(states);
}

// --- metadata boost ----------------------------------------------------------------------------

void HomeController::registerBoosts(const LibraryRows& rows) {
  for (const LibraryRow& row : rows) {
    const QString id = rowText(row, "id");
    if (id.isEmpty() || boosted_.contains(id)) continue;
    boosted_.insert(id);
    if (pendingBoost_.isEmpty()) {
      // After the frame that shows the shelves: one batch per turn of the event loop.
      QTimer::singleShot(0, this, &HomeController::boostPending);
    }
    pendingBoost_.append(id);
  }
}

void HomeController::boostPending() {
  const QStringList batch = pendingBoost_;
  pendingBoost_.clear();
  if (disposed_ || batch.isEmpty()) return;
  try {
    reads_.boost(batch);
  } catch (const std::exception& error) {
    CDL_DEBUG("library") << "Metadata boost ignored:" << error.what();
  }
}

}  // namespace cdl
