#pragma once

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

#include "data/library/library_file_sources.h"
#include "data/library/library_repository.h"
#include "data/library/library_sql.h"

namespace cdl {

class LibraryScanner;
class LibraryService;

// The four shelves of the home screen, rows as the library returns them.
struct HomeShelves {
  LibraryRows resume;  // continue watching, at most 200
  LibraryRows recent;  // recently added, every kind, at most 20
  LibraryRows movies;
  LibraryRows series;

  bool empty() const {
    return resume.empty() && recent.empty() && movies.empty() && series.empty();
  }
};

// The scan state of one enabled file source: the items its running scan has seen, or after the
// scan the distinct media available in it.
struct HomeScanState {
  qint64 count = 0;
  FileSource source;
};

// How the controller reads the library; each empty slot reads the library service. Tests hold
// answers back through these.
struct HomeReads {
  std::function<QCoro::Task<LibraryRows>(LibraryListingRequest)> query;
  std::function<QCoro::Task<LibraryRows>(int limit, int offset)> continueWatching;
  // Rows {"id", "count"} of every file source.
  std::function<QCoro::Task<LibraryRows>()> counts;
  // Raises the metadata queue items of the ids, first highest.
  std::function<void(const QStringList&)> boost;
};

// The state of the home screen: its shelves and the scan states of enabled file sources, kept
// current on the library's change events, held back while the screen is hidden. Overtaken
// answers are dropped; ids new to the shelves are sent once to the metadata priority, one batch
// per event-loop turn. Reads only; lives on the UI thread.
class HomeController : public QObject {
  Q_OBJECT

 public:
  static constexpr int kShelfLimit = 20;
  static constexpr int kResumeLimit = 200;

  explicit HomeController(LibraryService& library, HomeReads reads = {}, QObject* parent = nullptr);
  ~HomeController() override;

  // Counters that move only when that part's rows differ from the ones shown before, so that the
  // screen builds again only the shelves that changed.
  struct Revisions {
    int resume = 0;
    int recent = 0;
    int movies = 0;
    int series = 0;
    int scan = 0;  // the scan states
  };

  const HomeShelves& shelves() const { return shelves_; }
  const Revisions& revisions() const { return revisions_; }
  const QList<HomeScanState>& scanStates() const { return scanStates_; }
  // The library's total of a poster shelf ("recent", "movie" or "series"): read after its rows
  // on the background path, since counting a large library takes far longer than one page. Empty
  // until it is known; the synchronous path leaves it empty and the rows carry "total".
  std::optional<qint64> shelfTotal(const QString& key) const;
  // A total of that shelf is being read and none is known yet.
  bool shelfTotalPending(const QString& key) const;
  // The tile details ("tile_details" of the listing rows) read with the poster shelves of the
  // load whose change is being announced, by media id; empty otherwise. Taking them leaves none.
  QHash<QString, LibraryRow> takeTileDetails() { return std::exchange(tileDetails_, {}); }
  // Any file source visible to the current account, enabled or not.
  bool hasFileSources();

  // Reloads now when visible, else remembers to reload once visible again.
  void refresh();
  // Reloads now; the synchronous path does not notify.
  void reload();
  // Becoming visible runs a reload that was held back.
  void setVisible(bool visible);
  bool isVisible() const { return visible_; }
  bool isDirty() const { return dirty_; }
  // Loads started (background loads and synchronous loads), for tests and diagnostics.
  int loadsStarted() const { return loadsStarted_; }
  // A background load is running.
  bool busy() const { return running_ > 0; }
  // The first load has shown its shelves or failed: until then an empty home is not yet known
  // to be empty.
  bool firstLoadEnded() const { return firstLoadEnded_; }
  // Stops following the library; loads still running discard their results.
  void dispose();

 Q_SIGNALS:
  void changed();
  // A shelf total became known or changed; the shelves' rows did not.
  void totalsChanged();

 private:
  struct Running;

  bool libraryClosed() const;
  bool background() const;
  HomeShelves loadNow();
  void loadScanStatesNow();
  QList<HomeScanState> scanStatesFrom(const LibraryRows& counts) const;
  QCoro::Task<void> loadAsync();
  QCoro::Task<void> refreshResume();
  QCoro::Task<void> loadTotals(int generation, QStringList keys);
  void startLoad();
  void setShelves(HomeShelves next);
  void endFailedFirstLoad();
  void setResume(LibraryRows resume);
  void setScanStates(QList<HomeScanState> states);
  void registerBoosts(const LibraryRows& rows);
  void boostPending();
  LibraryScanner& scanner();

  QPointer<LibraryService> library_;
  HomeReads reads_;
  HomeShelves shelves_;
  Revisions revisions_;
  QList<HomeScanState> scanStates_;
  QMetaObject::Connection subscription_;
  bool visible_ = true;
  bool dirty_ = false;
  bool disposed_ = false;
  bool firstLoadEnded_ = false;
  QSet<QString> boosted_;
  QStringList pendingBoost_;
  int generation_ = 0;
  // Every continue-watching read takes a ticket; an answer older than the one shown is dropped.
  int resumeTicket_ = 0;
  int shownResumeTicket_ = 0;
  std::optional<QString> loadedRevision_;
  std::optional<QString> inFlightRevision_;
  QHash<QString, LibraryRow> tileDetails_;
  QHash<QString, qint64> totals_;
  QSet<QString> pendingTotals_;
  int loadsStarted_ = 0;
  int running_ = 0;
};

// Whether two listing revisions differ in what they show: enabled sources, hidden items, data
// owner or the visibility rule (everything but the leading counter).
bool homeRevisionsDifferInScope(const QString& a, const QString& b);

}  // namespace cdl
