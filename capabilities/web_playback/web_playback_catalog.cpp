/*
 * Answers which library items the shared folders hold, lists them page by page, opens their
 * streams and stores their playback progress. Listing and lookup rows come from the library's
 * repository, and mediaOfRow turns them into WebMedia. Earlier answers are kept in three caches:
 * single membership checks, the starts of pages already served, and a sample of sort keys for
 * jumping deep into a listing. The checks and the sample carry a CheckStamp of both databases and
 * are trusted only while a fresh stamp equals it. Coroutines hold the library in a QPointer,
 * because it may be destroyed while they wait.
 */
#include "capabilities/web_playback/web_playback_catalog.h"

#include <QPointer>
#include <QUrl>
#include <algorithm>
#include <mutex>

#include "capabilities/sources/source_manager.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_file_sources.h"
#include "data/library/library_repository.h"
#include "data/library/library_service.h"
#include "data/metadata/metadata_repository.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

namespace {

const QString kWebPlaybackNamespace = QStringLiteral("web_playback");
const QString kWebSharedScopesKey = QStringLiteral("shared_scopes");

// Which page of which listing: the shared folders, the search and where the page starts.
QString webPageStart(const QSet<QString>& shared, const QString& search, int offset) {
  // A QSet has no fixed order, so the ids are sorted: the same folders must give the same key each
  // time. Folders b and a, search "x" and offset 50 become "a", newline, "b", NUL, "x", NUL, "50".
  QStringList ids(shared.begin(), shared.end());
  ids.sort();
  return ids.join(QLatin1Char('\n')) + QLatin1Char('\0') + search + QLatin1Char('\0') +
         QString::number(offset);
}

// A missing column, a null and a value that is not a string all come back as an empty string, so
// callers need no check of their own.
QString webRowText(const Json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

// The source reference in ref is left out; the id is what identifies the item in this JSON.
Json WebMedia::toJson() const {
  return Json{{"id", id.toStdString()},
              {"title", title.toStdString()},
              {"name", name.toStdString()},
              {"positionMs", positionMs},
              {"completed", completed}};
}

// Any file URI passes. An http URI passes only with the literal loopback address as its host, on
// any port, and without a query or user info; https and the name "localhost" are turned down.
// open() releases a stream that fails here.
bool webServableStream(const QUrl& uri) {
  if (uri.scheme() == QLatin1String("file")) return true;
  return uri.scheme() == QLatin1String("http") && uri.host() == QLatin1String("127.0.0.1") &&
         !uri.hasQuery() && uri.userInfo().isEmpty();
}

// Two connections of its own on the library's files that only ever read their data version,
// which moves with every commit of any other connection, of this process or another. The
// server's threads take marks here while the window's thread uses the library.
class LibraryWebPlaybackCatalog::LibraryCheckMarks : public WebCheckMarks {
 public:
  LibraryCheckMarks(QString library, QString configuration,
                    std::shared_ptr<std::atomic<quint64>> changes)
      : libraryPath_(std::move(library)),
        configurationPath_(std::move(configuration)),
        changes_(std::move(changes)) {}

  // Returns nothing when another thread holds the lock, after close(), or when SQLite fails. A
  // mark joins the change counter with the data versions of both files, so a move in any of the
  // three makes it differ from an earlier one.
  std::optional<WebCheckMark> take() override {
    // Another thread's read (which a busy database may hold up) is never waited for: without a
    // mark the request goes the owner's way.
    const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || closed_) return std::nullopt;
    try {
      // The connections are opened by the first take, not by the constructor. Testing library_
      // alone is enough, because a failure below closes both.
      if (!library_.isOpen()) {
        library_ = sql::Database::open(libraryPath_, sql::OpenMode::ReadWrite);
        configuration_ = sql::Database::open(configurationPath_, sql::OpenMode::ReadWrite);
      }
      WebCheckMark mark;
      mark.changes = changes_->load();
      mark.library = library_.dataVersion();
      mark.configuration = configuration_.dataVersion();
      return mark;
    } catch (const sql::SqliteError& e) {
      CDL_DEBUG("web") << "The library's version could not be read:" << e.what();
      // If only the second open failed, library_ would stay open and the test above would skip
      // opening configuration_. Closing both lets the next take start over.
      library_.close();
      configuration_.close();
      return std::nullopt;
    }
  }

  // The library closes: its files are let go and no mark is taken again.
  void close() {
    // Unlike take(), this waits for the lock, so a read in progress ends before its connections
    // are closed. It can run more than once: two signals and the catalog's destructor call it.
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    library_.close();
    configuration_.close();
  }

 private:
  const QString libraryPath_;
  const QString configurationPath_;
  // Shared with the catalog, whose signal handler raises it while take() may be reading it on
  // another thread, hence the atomic.
  const std::shared_ptr<std::atomic<quint64>> changes_;
  // Guards closed_ and both connections.
  std::mutex mutex_;
  bool closed_ = false;
  sql::Database library_;
  sql::Database configuration_;
};

LibraryWebPlaybackCatalog::LibraryWebPlaybackCatalog(LibraryService* library,
                                                     SourceManager* sources)
    : library_(library), sources_(sources) {
  // Without a library there are no watches and no marks, and checkMarks() returns null.
  if (!library_) return;
  // The handler captures the shared counter and not the catalog, so it touches no catalog member
  // when it runs.
  changesWatch_ =
      QObject::connect(library_, &LibraryService::changed, [changes = changes_] { ++*changes; });
  LibraryRepository& repository = library_->repository();
  const QString libraryFile = LibraryRepository::fileOf(repository.library());
  const QString configurationFile = LibraryRepository::fileOf(repository.configuration());
  // Marks need files that a second connection can open. If either database has no file name,
  // marks_ stays null.
  if (libraryFile.isEmpty() || configurationFile.isEmpty()) return;
  marks_ = std::make_shared<LibraryCheckMarks>(libraryFile, configurationFile, changes_);
  // A library destroyed without close() lets its files go too.
  closingWatch_ =
      QObject::connect(library_, &LibraryService::closing, [marks = marks_] { marks->close(); });
  destroyedWatch_ =
      QObject::connect(library_, &QObject::destroyed, [marks = marks_] { marks->close(); });
}

LibraryWebPlaybackCatalog::~LibraryWebPlaybackCatalog() {
  QObject::disconnect(changesWatch_);
  QObject::disconnect(closingWatch_);
  QObject::disconnect(destroyedWatch_);
  // Others may still hold the marks through checkMarks(), so they are closed here and not merely
  // dropped. In the same way a key sample still being read is told to stop, since its coroutine
  // owns a share of it.
  if (marks_) marks_->close();
  if (sample_) sample_->stopped = true;
}

std::shared_ptr<WebCheckMarks> LibraryWebPlaybackCatalog::checkMarks() { return marks_; }

// True when at least `keys` sample keys can be used now. A sample still being read is good enough,
// as its keys are added in listing order and the early ones do not change.
bool LibraryWebPlaybackCatalog::sampledUpTo(const QSet<QString>& shared, int keys) {
  return sample_ && !sample_->stopped && sample_->shared == shared &&
         sample_->keys.size() >= keys && sample_->at == checkStamp();
}

// Stricter than sampledUpTo(): the sample must have been read to its end.
bool LibraryWebPlaybackCatalog::offsetsSampled(const QSet<QString>& shared) {
  return sample_ && sample_->complete && !sample_->stopped && sample_->shared == shared &&
         sample_->at == checkStamp();
}

LibraryWebPlaybackCatalog::CheckStamp LibraryWebPlaybackCatalog::checkStamp() {
  return stampOf(library_, *changes_);
}

LibraryWebPlaybackCatalog::CheckStamp LibraryWebPlaybackCatalog::stampOf(LibraryService* library,
                                                                         quint64 changes) {
  LibraryRepository& repository = library->repository();
  // Both kinds of counter are needed. A connection's data version moves with commits made by other
  // connections, while its total of changes moves with its own writes; either alone would miss
  // some.
  CheckStamp stamp;
  stamp.library = repository.library().dataVersion();
  stamp.libraryChanges = repository.library().totalChanges();
  stamp.configuration = repository.configuration().dataVersion();
  stamp.configurationChanges = repository.configuration().totalChanges();
  stamp.changes = changes;
  return stamp;
}

// No value means "not known, read it", which differs from a remembered false. All remembered
// answers belong to one set of folders and one stamp, so a mismatch in either rules out the whole
// cache.
std::optional<bool> LibraryWebPlaybackCatalog::checked(const QSet<QString>& shared,
                                                       const QString& id) {
  if (shared != checkedShared_ || checkStamp() != checkedAt_) return std::nullopt;
  const auto it = checks_.constFind(id);
  if (it == checks_.constEnd()) return std::nullopt;
  return *it;
}

void LibraryWebPlaybackCatalog::rememberCheck(const QSet<QString>& shared, const QString& id,
                                              bool found, CheckStamp at) {
  // Whatever moved since `at` makes the next check read again.
  if (shared != checkedShared_ || at != checkedAt_ || checks_.size() >= 256) {
    // Clearing at 256 entries bounds the memory used by requests for many different ids; the entry
    // inserted below then starts a new cache of one.
    checks_.clear();
    checkedShared_ = shared;
    checkedAt_ = at;
  }
  checks_.insert(id, found);
}

QSet<QString> LibraryWebPlaybackCatalog::loadSharedScopes() {
  const Json value = ConfigurationDatabase::readSetting(library_->repository().configuration(),
                                                        kWebPlaybackNamespace, kWebSharedScopesKey);
  // A setting that is not an array means that nothing is shared, and elements that are not strings
  // are skipped.
  QSet<QString> ids;
  if (!value.is_array()) return ids;
  for (const Json& element : value)
    if (element.is_string()) ids.insert(QString::fromStdString(element.get<std::string>()));
  return ids;
}

void LibraryWebPlaybackCatalog::saveSharedScopes(const QSet<QString>& ids) {
  // Sorted so that the same set is stored as the same value whatever order the QSet yields.
  QStringList sorted(ids.begin(), ids.end());
  sorted.sort();
  Json value = Json::array();
  for (const QString& id : sorted) value.push_back(id.toStdString());
  ConfigurationDatabase::writeSetting(library_->repository().configuration(), kWebPlaybackNamespace,
                                      kWebSharedScopesKey, value);
}

QList<WebShareScope> LibraryWebPlaybackCatalog::scopes() {
  LibraryRepository& repository = library_->repository();
  const QStringList enabledIds = repository.enabledFileSourceIds();
  const QSet<QString> enabled(enabledIds.begin(), enabledIds.end());
  const QList<SourceConfig> configs = sources_ ? sources_->configs() : QList<SourceConfig>{};
  QList<WebShareScope> out;
  for (const Json& row : LibraryFileSourceStore::fileSources(repository)) {
    const FileSource source = FileSource::fromRow(row);
    // A folder must be enabled in its own row and also be among the repository's enabled ids.
    if (!source.enabled || !enabled.contains(source.id)) continue;
    QString name = source.name.value_or(QString());
    // The name is the folder's own, else that of the source it belongs to, else its id, so a scope
    // is not left nameless while it has an id.
    if (name.isEmpty()) {
      const auto config = std::find_if(configs.begin(), configs.end(), [&](const SourceConfig& c) {
        return c.id == source.source;
      });
      if (config != configs.end()) name = config->name;
    }
    if (name.isEmpty()) name = source.id;
    out.append({source.id, name});
  }
  return out;
}

WebMedia LibraryWebPlaybackCatalog::mediaOfRow(const Json& row) {
  WebMedia media;
  // The row carries the projected title and the resume point (LibraryRepository::webResources).
  OrderedJson fields = OrderedJson::object();
  fields["title"] = webRowText(row, "display_title").toStdString();
  fields = library_->repository().metadata().applySharedFields(webRowText(row, "media_id"),
                                                               std::move(fields));
  // The projected title is put in first and the shared metadata may replace it. The row's plain
  // title serves only when no string title comes back.
  const auto title = fields.find("title");
  media.title = title != fields.end() && title->is_string()
                    ? QString::fromStdString(title->get<std::string>())
                    : webRowText(row, "title");
  media.id = webRowText(row, "id");
  media.name = webRowText(row, "name");
  media.ref = ResourceRef{webRowText(row, "source"), webRowText(row, "item")};
  // An item without a stored position keeps the default of WebMedia. The completed flag arrives as
  // an integer, where any value but 0 means finished.
  const auto position = row.find("position");
  if (position != row.end() && position->is_number_integer())
    media.positionMs = position->get<qint64>();
  const auto completed = row.find("completed");
  media.completed = completed != row.end() && completed->is_number_integer() &&
                    completed->get<qint64>() != 0;
  return media;
}

std::optional<WebMedia> LibraryWebPlaybackCatalog::find(const QSet<QString>& shared,
                                                        const QString& id) {
  // Asks for one row at offset 0 narrowed to this id, within the shared folders. An item outside
  // them is therefore not found, even if the library has it.
  const LibraryRows rows = library_->repository().webResources(shared, 1, 0, id);
  if (rows.empty()) return std::nullopt;
  return mediaOfRow(rows.front());
}

bool LibraryWebPlaybackCatalog::contains(const QSet<QString>& shared, const QString& id) {
  if (const std::optional<bool> known = checked(shared, id)) return *known;
  // The stamp is taken before the read. If a write lands in between, the answer is stored under
  // the older stamp and the next check reads again; a stamp taken afterwards could make an
  // outdated answer look current.
  const CheckStamp at = checkStamp();
  const bool found = !library_->repository().webResources(shared, 1, 0, id).empty();
  rememberCheck(shared, id, found, at);
  return found;
}

QCoro::Task<bool> LibraryWebPlaybackCatalog::containsAsync(QSet<QString> shared, QString id) {
  if (const std::optional<bool> known = checked(shared, id)) co_return *known;
  const CheckStamp at = checkStamp();
  QPointer<LibraryService> library(library_);
  QCoro::Task<LibraryRows> reading = library_->repository().webResourceAsync(shared, id);
  const LibraryRows rows = co_await std::move(reading);
  const bool found = !rows.empty();
  // When the library has gone during the wait, the answer is still returned but not remembered.
  if (library) rememberCheck(shared, id, found, at);
  co_return found;
}

QCoro::Task<QList<WebMedia>> LibraryWebPlaybackCatalog::list(QSet<QString> shared, int offset,
                                                             QString search) {
  QPointer<LibraryService> library(library_);
  // A browser asks for the pages one after another: each starts after the last item served
  // before it, read on the title index instead of counting every item ahead of it.
  std::optional<LibraryRepository::WebPageKey> after;
  // The number of items to pass over, counted from the start of the listing, or from `after` when
  // a key is found below.
  int skip = offset;
  if (offset > 0) {
    const auto known = pageStarts_.constFind(webPageStart(shared, search, offset));
    if (known != pageStarts_.constEnd()) {
      after = *known;
      skip = 0;
    } else if (const int step = offset / kSampleEvery;
               search.isEmpty() && step > 0 && sampledUpTo(shared, step)) {
      // keys[0] belongs to item number kSampleEvery, so starting after keys[step - 1] equals an
      // offset of step * kSampleEvery. For an offset of 2 * kSampleEvery + 3, step is 2, the read
      // starts after keys[1] and skips 3.
      after = sample_->keys[step - 1];
      skip = offset - step * kSampleEvery;
    }
  }
  QCoro::Task<LibraryRows> reading =
      library_->repository().webResourcesAsync(shared, kPageSize, skip, search, after);
  const LibraryRows rows = co_await std::move(reading);
  QList<WebMedia> out;
  // mediaOfRow() reads metadata from the repository, so without the library the page is returned
  // empty.
  if (!library) co_return out;
  // The sample is read without a search, so its positions fit only the unsearched listing.
  if (search.isEmpty()) sampleKeys(shared);
  for (const Json& row : rows) out.append(mediaOfRow(row));
  // Only a full page can have a successor. Its last row is stored as the start of offset +
  // kPageSize, with the row's plain title and not the projected one, matching the keys of the
  // sample. These entries carry no stamp: the next page goes on after the same item even if others
  // were added before it.
  if (rows.size() == size_t(kPageSize)) {
    if (pageStarts_.size() >= 256) pageStarts_.clear();
    pageStarts_.insert(webPageStart(shared, search, offset + kPageSize),
                       {webRowText(rows.back(), "title"), webRowText(rows.back(), "id")});
  }
  co_return out;
}

void LibraryWebPlaybackCatalog::sampleKeys(const QSet<QString>& shared) {
  // A sample still being read is kept without comparing stamps, because readKeySample() does that
  // after each step. A complete one has nobody watching it any more, so its stamp is compared
  // here.
  if (sample_ && sample_->shared == shared && !sample_->stopped &&
      (!sample_->complete || sample_->at == checkStamp()))
    return;
  // The old coroutine holds its own share of the old sample and sees this flag when it resumes.
  if (sample_) sample_->stopped = true;
  sample_ = std::make_shared<KeySample>();
  sample_->shared = shared;
  sample_->at = checkStamp();
  // The returned task is not awaited: a QCoro task starts at once and runs on after its handle is
  // dropped, so the page being served does not wait for the sample.
  readKeySample(QPointer<LibraryService>(library_), changes_, sample_);
}

// Works only on its arguments and touches no catalog member, so it can outlive the catalog;
// `stopped` is how the catalog ends it.
QCoro::Task<void> LibraryWebPlaybackCatalog::readKeySample(
    QPointer<LibraryService> library, std::shared_ptr<std::atomic<quint64>> changes,
    std::shared_ptr<KeySample> sample) {
  // Steps of a few thousand items, so that a page asked meanwhile waits at most for one.
  constexpr int kStep = 5 * kSampleEvery;
  // Bounds the memory of the sample. For an offset beyond the last key, sampledUpTo() is false and
  // list() skips from the start of the listing.
  constexpr int kMostKeys = 100000;
  std::optional<LibraryRepository::WebPageKey> after;
  while (library && !sample->stopped && sample->keys.size() < kMostKeys) {
    QCoro::Task<LibraryRows> reading = library->repository().webPageKeysAsync(
        sample->shared, QString(), after, kStep, kSampleEvery);
    const LibraryRows keys = co_await std::move(reading);
    if (!library || sample->stopped) co_return;
    // Compared before any key of this step is added, so that keys from two states of the library
    // never mix: a single inserted item would shift every later position.
    if (stampOf(library, *changes) != sample->at) {
      sample->stopped = true;
      co_return;
    }
    int read = 0;
    for (const Json& key : keys) {
      const LibraryRepository::WebPageKey at{webRowText(key, "title"), webRowText(key, "id")};
      // "at" counts from 0 within the step, so "at" = kSampleEvery - 1 gives read = kSampleEvery
      // and the key is kept. A row off the grid only moves `after` and `read`.
      read = key.value("at", 0) + 1;
      if (read % kSampleEvery == 0) sample->keys.append(at);
      after = at;
    }
    // A step that ends short of kStep, or returns no rows and leaves read at 0, has reached the
    // end of the listing.
    if (read < kStep) break;
  }
  sample->complete = true;
}

QCoro::Task<std::shared_ptr<PlayableStream>> LibraryWebPlaybackCatalog::open(WebMedia media) {
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<std::shared_ptr<PlayableStream>> resolving = sources_->resolve(media.ref);
  std::shared_ptr<PlayableStream> stream = co_await std::move(resolving);
  if (stream && webServableStream(stream->uri())) co_return stream;
  if (stream) {
    // A stream that cannot be served is released before the error is thrown, since the caller
    // never receives it and could not do so.
    QCoro::Task<void> releasing = stream->release();
    co_await std::move(releasing);
  }
  throw WebPlaybackError("source_requires_gateway");
}

QCoro::Task<QString> LibraryWebPlaybackCatalog::beginProgress(WebMedia media) {
  // The id returned here is what saveProgress() takes as progressSessionId.
  QCoro::Task<QString> beginning = library_->beginSessionAsync(media.id);
  QString id = co_await std::move(beginning);
  co_return id;
}

QCoro::Task<void> LibraryWebPlaybackCatalog::saveProgress(WebMedia media, QString progressSessionId,
                                                          qint64 positionMs, qint64 durationMs,
                                                          bool completed) {
  QPointer<LibraryService> library(library_);
  QCoro::Task<void> saving = library_->saveProgressAsync(
      media.id, progressSessionId, std::chrono::milliseconds(positionMs),
      std::chrono::milliseconds(durationMs), completed);
  co_await std::move(saving);
  // Reached only after the save has succeeded; an exception from it passes to the caller without a
  // notification.
  if (library) library->notifyChanged();
}

}  // namespace cdl
