/*
 * Keeps each resource's skip segments in a JSON file of its own and signals when one changes. A
 * read parses the file on the pool and turns an exception into an empty list. Corrections and
 * detection results become transforms queued per resource key, so each reads what the one before
 * it wrote and then replaces the file. A store over a root alone also remembers stamps of the
 * files it read and compares them when the folder changes. Coroutines that need the store after a
 * wait recheck it through a QPointer.
 */
#include "capabilities/media_processing/season_skip_service.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QPromise>
#include <QSet>

#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/media_processing/season_skip_file.h"
#include "capabilities/playback/playback_launcher.h"
#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/async/pool_call.h"
#include "core/async/signal_wait.h"
#include "core/async/worker.h"
#include "core/util/format_error.h"
#include "core/util/logging.h"

namespace cdl {

namespace {

// The thread the folder watchers of every store over a root alone live on, for the process's
// lifetime: the application's destructor ends it, once the watchers handed to it are deleted.
Worker& skipFolderWatchThread() {
  // The routine clears the pointer as well, so a later application object in the same process gets
  // a new worker and registers the routine again.
  static Worker* worker = nullptr;
  if (!worker) {
    worker = new Worker(QStringLiteral("skip folder watch"));
    qAddPostRoutine([] {
      delete worker;
      worker = nullptr;
    });
  }
  return *worker;
}

QHash<const QObject*, QPointer<SeasonSkipService>>& skipStoreInstances() {
  static QHash<const QObject*, QPointer<SeasonSkipService>> instances;
  return instances;
}

void appendCompactJsonText(QByteArray& out, const QString& text) {
  static const char* hex = "0123456789abcdef";
  auto escapeUnit = [&out](char16_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xf];
  };
  out += '"';
  const int n = text.size();
  for (int i = 0; i < n; ++i) {
    const char16_t c = text.at(i).unicode();
    switch (c) {
      case u'"':
        out += "\\\"";
        continue;
      case u'\\':
        out += "\\\\";
        continue;
      case u'\b':
        out += "\\b";
        continue;
      case u'\t':
        out += "\\t";
        continue;
      case u'\n':
        out += "\\n";
        continue;
      case u'\f':
        out += "\\f";
        continue;
      case u'\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      escapeUnit(c);
    } else if (QChar::isHighSurrogate(c) && i + 1 < n &&
               QChar::isLowSurrogate(text.at(i + 1).unicode())) {
      // The two halves are converted together, as neither has a UTF-8 form alone; the extra step
      // skips the low half.
      out += text.mid(i, 2).toUtf8();
      ++i;
    } else if (QChar::isSurrogate(c)) {
      escapeUnit(c);  // unpaired: UTF-8 cannot carry it
    } else {
      out += QString(QChar(c)).toUtf8();
    }
  }
  out += '"';
}

// "<size>:<mtime ms>" of a local file, or none when it cannot be read.
std::optional<QString> skipLocalVersion(const ResourceRef& ref) {
  if (ref.instance != kLocalMediaInstance) return std::nullopt;
  QFileInfo info(ref.id);
  // Thrown rather than returned as none: a read then gives no segments, and a write fails instead
  // of storing a local file's segments without a version.
  if (!info.exists()) throw std::runtime_error("The local file is gone");
  const qint64 modified = info.lastModified().toMSecsSinceEpoch();
  return QString::number(info.size()) + QLatin1Char(':') + QString::number(modified);
}

QCoro::Task<std::optional<QString>> fixedSkipRoot(QString root) {
  std::optional<QString> given = std::move(root);
  co_return given;
}

// "<inode>:<size>:<mtime ns>" of a segment file, empty when there is none: a file written
// through a rename always has a new one.
QByteArray skipFileStamp(const QString& path) {
  struct stat st {};
  // Any failure of stat counts as no file. The time is seconds, a dot and unpadded nanoseconds, so
  // 5 s and 7 ns give "5.7"; stamps are only compared for equality.
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return {};
  return QByteArray::number(qulonglong(st.st_ino)) + ':' +
         QByteArray::number(qlonglong(st.st_size)) + ':' +
         QByteArray::number(qlonglong(st.st_mtim.tv_sec)) + '.' +
         QByteArray::number(qlonglong(st.st_mtim.tv_nsec));
}

// A missing file, another revision or a changed local file gives an empty list; malformed content
// throws, which segments() also turns into an empty list. One malformed segment discards the whole
// file, while a well-formed one with an invalid interval is merely left out.
QList<SkipSegment> readSkipFile(const QString& path, const ResourceRef& ref) {
  QFile file(path);
  if (!file.exists()) return {};
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("unreadable segment file");
  const Json doc = parseJson(file.readAll());
  if (!doc.is_object()) throw std::invalid_argument("segment file is not an object");
  const auto revision = doc.find("revision");
  if (revision == doc.end() || !revision->is_number_integer() || revision->get<int64_t>() != 1)
    return {};
  // A local file can get new content under the same path, so the stored size and time must match
  // the present ones: segments stored under "4:1000" are ignored once the file gives "5:2000". For
  // this instance skipLocalVersion() returns a value or throws, so now can be dereferenced.
  if (ref.instance == kLocalMediaInstance) {
    const auto stored = doc.find("source_version");
    const std::optional<QString> now = skipLocalVersion(ref);
    if (stored == doc.end() || !stored->is_string() ||
        QString::fromStdString(stored->get<std::string>()) != *now)
      return {};
  }
  const auto list = doc.find("segments");
  if (list == doc.end() || !list->is_array()) throw std::invalid_argument("no segment list");
  QList<SkipSegment> segments;
  for (const Json& item : *list) {
    const SkipSegment segment = SkipSegment::fromJson(item);
    if (segment.valid()) segments << segment;
  }
  return segments;
}

}  // namespace

// ordered_json writes members in insertion order, where plain json would sort them by name.
// confidence is a double, so a whole value is written as 1.0.
nlohmann::ordered_json SkipSegment::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["kind"] = kind.toStdString();
  json["start_ms"] = start;
  json["end_ms"] = end;
  json["confidence"] = confidence;
  json["corrected"] = corrected;
  return json;
}

SkipSegment SkipSegment::fromJson(const Json& json) {
  if (!json.is_object()) throw std::invalid_argument("segment is not an object");
  auto member = [&json](const char* name) -> const Json& {
    const auto it = json.find(name);
    if (it == json.end()) throw std::invalid_argument(std::string("missing ") + name);
    return *it;
  };
  const Json& kind = member("kind");
  const Json& start = member("start_ms");
  const Json& end = member("end_ms");
  const Json& confidence = member("confidence");
  if (!kind.is_string() || !start.is_number_integer() || !end.is_number_integer() ||
      !confidence.is_number())
    throw std::invalid_argument("segment member of the wrong type");
  SkipSegment segment;
  segment.kind = QString::fromStdString(kind.get<std::string>());
  segment.start = start.get<int64_t>();
  segment.end = end.get<int64_t>();
  segment.confidence = confidence.get<double>();
  const auto corrected = json.find("corrected");
  // A missing or non-boolean flag reads as false, so the segment counts as detected and the next
  // save() drops it.
  segment.corrected = corrected != json.end() && corrected->is_boolean() && corrected->get<bool>();
  return segment;
}

SeasonSkipService::SeasonSkipService(MediaProcessingService* service, RootProvider root,
                                     QObject* parent)
    : QObject(parent), service_(service), root_(std::move(root)) {}

// watcher_ is still null if watchFolder() has not received the watcher yet; that coroutine then
// deletes it itself.
SeasonSkipService::~SeasonSkipService() {
  // Deleted behind whatever this store already asked of it there.
  if (watcher_) skipFolderWatchThread().post([watcher = watcher_] { delete watcher; });
}

std::unique_ptr<SeasonSkipService> SeasonSkipService::overRoot(RootProvider storageRoot) {
  return std::unique_ptr<SeasonSkipService>(
      new SeasonSkipService(nullptr, std::move(storageRoot), nullptr));
}

std::unique_ptr<SeasonSkipService> SeasonSkipService::overRoot(QString storageRoot) {
  return overRoot([storageRoot] { return fixedSkipRoot(storageRoot); });
}

SeasonSkipService* SeasonSkipService::of(MediaProcessingService& service) {
  auto& instances = skipStoreInstances();
  QPointer<SeasonSkipService>& slot = instances[&service];
  if (!slot) {
    // Parented to the service: it lives as long as the service and keeps nothing alive.
    slot = new SeasonSkipService(&service, RootProvider(), &service);
    // The service is already being destroyed when this runs, so the key serves as an address and
    // is not dereferenced.
    QObject::connect(&service, &QObject::destroyed, [key = static_cast<const QObject*>(&service)] {
      skipStoreInstances().remove(key);
    });
  }
  return slot;
}

// Gives ["a","b"] for a and b. Because quotes inside the texts are escaped, two different pairs
// cannot run together into the same bytes.
QByteArray SeasonSkipService::compactPair(const QString& first, const QString& second) {
  QByteArray text("[");
  appendCompactJsonText(text, first);
  text += ',';
  appendCompactJsonText(text, second);
  text += ']';
  return text;
}

QString SeasonSkipService::key(const ResourceRef& ref) {
  return QString::fromLatin1(
      QCryptographicHash::hash(compactPair(ref.instance, ref.id), QCryptographicHash::Sha256)
          .toHex());
}

// Asks for the root on each call and creates the folder on the pool, as that touches the disk.
// Throws unavailable without a root, and runtime_error if the store goes during the wait for it.
QCoro::Task<QString> SeasonSkipService::directory() {
  QString root;
  QPointer<SeasonSkipService> self(this);
  if (root_) {
    QCoro::Task<std::optional<QString>> asking = root_();
    root = (co_await std::move(asking)).value_or(QString());
    if (!self) throw std::runtime_error("The skip segment store is gone");
  } else {
    if (!service_) throw MediaException(MediaErrorCode::unavailable);
    QCoro::Task<QString> asking = service_->storageRoot();
    root = co_await std::move(asking);
    if (!self) throw std::runtime_error("The skip segment store is gone");
  }
  if (root.isEmpty()) throw MediaException(MediaErrorCode::unavailable);
  const QString path = QDir(root).filePath(QStringLiteral("skip_segments"));
  auto make = [path] {
    if (!QDir().mkpath(path)) throw std::runtime_error(("Cannot create " + path).toStdString());
  };
  QCoro::Task<void> making = runOnPool(std::move(make));
  co_await std::move(making);
  co_return path;
}

QCoro::Task<QList<SkipSegment>> SeasonSkipService::segments(ResourceRef ref) {
  QPointer<SeasonSkipService> self(this);
  const ResourceRef resource = ref;
  QList<SkipSegment> result;
  QCoro::Task<QString> finding = directory();
  QString dir;
  try {
    dir = co_await std::move(finding);
  } catch (const std::exception&) {
    co_return result;
  }
  const QString path = QDir(dir).filePath(key(resource) + QStringLiteral(".json"));
  // Copied here because the lambda runs on a pool thread and must not touch members.
  const bool following = bool(root_);
  auto read = [path, resource, following] {
    // The stamp before the read: a file replaced meanwhile shows as changed later.
    std::pair<QByteArray, QList<SkipSegment>> out;
    if (following) out.first = skipFileStamp(path);
    try {
      out.second = readSkipFile(path, resource);
    } catch (const std::exception&) {
      out.second.clear();
    }
    return out;
  };
  QCoro::Task<std::pair<QByteArray, QList<SkipSegment>>> reading = runOnPool(std::move(read));
  std::pair<QByteArray, QList<SkipSegment>> got;
  try {
    got = co_await std::move(reading);
  } catch (const std::exception&) {
    co_return result;
  }
  // A missing file is followed too, with an empty stamp, so its later creation counts as a change.
  if (self && following) self->follow(dir, resource, path, got.first);
  result = std::move(got.second);
  co_return result;
}

// followOrder_ holds the same paths as followed_, least recently read first. Reading a known path
// again moves it to the end; with 16 known, a new path pushes out the first. The watch starts here
// because directory() has created the folder by then.
void SeasonSkipService::follow(const QString& dir, const ResourceRef& ref, const QString& path,
                               const QByteArray& stamp) {
  if (!watching_) {
    watching_ = true;
    detach(watchFolder(dir), QStringLiteral("skip segment folder"));
  }
  if (followed_.contains(path)) {
    followOrder_.removeOne(path);
  } else if (followOrder_.size() >= kFollowedFiles) {
    followed_.remove(followOrder_.takeFirst());
  }
  followOrder_.append(path);
  Followed& entry = followed_[path];
  entry.ref = ref;
  entry.stamp = stamp;
  ++entry.generation;
}

// The watcher is made on its own thread, connected, and only then given the folder, so no
// notification can be sent before the store listens.
QCoro::Task<void> SeasonSkipService::watchFolder(QString dir) {
  QPointer<SeasonSkipService> self(this);
  Worker& thread = skipFolderWatchThread();
  QCoro::Task<QFileSystemWatcher*> making = thread.call([] { return new QFileSystemWatcher(); });
  QFileSystemWatcher* watcher = co_await std::move(making);
  if (!self) {
    thread.post([watcher] { delete watcher; });
    co_return;
  }
  watcher_ = watcher;
  // Queued to this store's thread.
  connect(watcher, &QFileSystemWatcher::directoryChanged, this,
          [this] { detach(folderChanged(), QStringLiteral("skip segment folder")); });
  const QString path = dir;
  QCoro::Task<bool> adding = thread.call([watcher, path] { return watcher->addPath(path); });
  const bool added = co_await std::move(adding);
  // No deletion here: watcher_ was set before this wait, so the destructor has already posted it.
  if (!self) co_return;
  if (!added) {
    CDL_WARN("media") << "Cannot watch the skip segment folder";
    co_return;
  }
  // A file written after its read but before the watch began.
  QCoro::Task<void> looking = folderChanged();
  co_await std::move(looking);
}

// A notification names the folder and not the file, so the stamps of all followed files are taken
// and compared.
QCoro::Task<void> SeasonSkipService::folderChanged() {
  // One look at a time; changes meanwhile ask for one more.
  if (rescanning_) {
    rescanAgain_ = true;
    co_return;
  }
  QPointer<SeasonSkipService> self(this);
  rescanning_ = true;
  do {
    // Cleared before the snapshot: notifications during the wait set it again and together cause
    // one more round.
    rescanAgain_ = false;
    const QList<QString> paths = followOrder_;
    QList<int> generations;
    // paths, generations and stamps share their indexes; followed_ may change during the wait, so
    // entries are looked up again by path.
    for (const QString& path : paths) generations << followed_.value(path).generation;
    auto look = [paths] {
      QList<QByteArray> stamps;
      for (const QString& path : paths) stamps << skipFileStamp(path);
      return stamps;
    };
    QCoro::Task<QList<QByteArray>> looking = runOnPool(std::move(look));
    QList<QByteArray> stamps;
    try {
      stamps = co_await std::move(looking);
    } catch (const std::exception&) {
      stamps.clear();
    }
    if (!self) co_return;
    for (qsizetype i = 0; i < stamps.size(); ++i) {
      // Skips an entry that was pushed out, is being written by this store, or was read or written
      // since the snapshot: with generation 3 then and 4 now, the stamp taken here may be the
      // older one. A deleted file's stamp turns empty, which differs and is announced.
      auto it = followed_.find(paths[i]);
      if (it == followed_.end() || it->writing || it->generation != generations[i] ||
          it->stamp == stamps[i])
        continue;
      // Stamp and reference are dealt with before the signal, since a listener may read again,
      // which alters followed_, or delete the store.
      it->stamp = stamps[i];
      const ResourceRef changedRef = it->ref;
      Q_EMIT changed(changedRef);
      if (!self) co_return;
    }
  } while (rescanAgain_);
  rescanning_ = false;
}

QCoro::Task<void> SeasonSkipService::correct(ResourceRef ref, SkipSegment segment) {
  const bool known =
      segment.kind == QStringLiteral("intro") || segment.kind == QStringLiteral("outro");
  if (!known || !segment.valid()) throw std::invalid_argument("Invalid skip interval");
  const SkipSegment given = segment;
  // Removes every segment of the kind and appends the new one, so the corrected kind moves to the
  // end: intro, outro with a new intro becomes outro, intro. The caller's confidence and flag are
  // ignored.
  Transform transform = [given](QList<SkipSegment> current) {
    QList<SkipSegment> next;
    for (const SkipSegment& s : current) {
      if (s.kind != given.kind) next << s;
    }
    next << SkipSegment{given.kind, given.start, given.end, 1.0, true};
    return next;
  };
  const ResourceRef resource = ref;
  QFuture<void> update = updateSegments(resource, std::move(transform));
  QCoro::Task<void> waiting = awaitFuture(update);
  co_await std::move(waiting);
}

QCoro::Task<void> SeasonSkipService::save(ResourceRef ref, QList<SkipSegment> detected) {
  const QList<SkipSegment> found = detected;
  // User-set segments come first in stored order, then the found ones of other kinds. With a
  // corrected intro stored, a found intro is dropped and a found outro added; earlier detected
  // segments go even if nothing replaces them.
  Transform transform = [found](QList<SkipSegment> current) {
    QList<SkipSegment> next;
    QSet<QString> userKinds;
    for (const SkipSegment& s : current) {
      if (!s.corrected) continue;
      next << s;
      userKinds.insert(s.kind);
    }
    for (const SkipSegment& s : found) {
      if (!userKinds.contains(s.kind)) next << s;
    }
    return next;
  };
  const ResourceRef resource = ref;
  QFuture<void> update = updateSegments(resource, std::move(transform));
  QCoro::Task<void> waiting = awaitFuture(update);
  co_await std::move(waiting);
}

// Chains updates of one key by handing each the future of the one before; different keys do not
// wait for each other. The new future enters pending_ before the coroutine starts, so the next
// caller finds it.
QFuture<void> SeasonSkipService::updateSegments(const ResourceRef& ref, Transform transform) {
  const QString k = key(ref);
  QFuture<void> previous = pending_.value(k).second;
  const int serial = ++serial_;
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  QFuture<void> mine = promise->future();
  pending_.insert(k, {serial, mine});
  QPointer<SeasonSkipService> self(this);
  // Captures nothing: a coroutine would reach captures through the lambda object, which is gone
  // once this function returns, while parameters are kept in the coroutine's own frame.
  auto run = [](QPointer<SeasonSkipService> store, ResourceRef resource, Transform change,
                QFuture<void> before, std::shared_ptr<QPromise<void>> done, QString entry,
                int number) -> QCoro::Task<void> {
    if (!store) {
      done->setException(
          std::make_exception_ptr(std::runtime_error("The skip segment store is gone")));
      done->finish();
      co_return;
    }
    QCoro::Task<void> updating = store->runUpdate(resource, change, before);
    try {
      co_await std::move(updating);
    } catch (...) {
      done->setException(std::current_exception());
    }
    done->finish();
    // Only the latest update clears the entry. If 1 ends while 2 is queued, the entry holds serial
    // 2 and must stay, or a third update would not wait for 2.
    if (store && store->pending_.value(entry).first == number) store->pending_.remove(entry);
  };
  // Started at once; the update runs behind the one before it.
  QCoro::Task<void> started = run(self, ref, std::move(transform), previous, promise, k, serial);
  detach(std::move(started), QStringLiteral("Skip segment update"));
  return mine;
}

QCoro::Task<void> SeasonSkipService::runUpdate(ResourceRef ref, Transform transform,
                                               QFuture<void> previous) {
  QPointer<SeasonSkipService> self(this);
  const ResourceRef resource = ref;
  const Transform change = transform;
  if (previous.isValid() && !previous.isFinished()) {
    QFuture<void> before = previous;  // g++ 12: see docs/ARCHITECTURE.md
    FutureSettled beforeSettled(before);
    co_await beforeSettled;  // its failure is not this update's
  }
  if (!self) throw std::runtime_error("The skip segment store is gone");
  // Read only after the previous update has ended, or that one's change would be overwritten. For
  // a local file that has changed this gives an empty list, so old segments are not written back
  // under the new version.
  QCoro::Task<QList<SkipSegment>> reading = self->segments(resource);
  QList<SkipSegment> current = co_await std::move(reading);
  if (!self) throw std::runtime_error("The skip segment store is gone");
  QList<SkipSegment> next = change(std::move(current));
  QCoro::Task<void> writing = self->persist(resource, std::move(next));
  co_await std::move(writing);
}

QCoro::Task<void> SeasonSkipService::persist(ResourceRef ref, QList<SkipSegment> list) {
  QPointer<SeasonSkipService> self(this);
  const ResourceRef resource = ref;
  const QList<SkipSegment> segments = list;
  QCoro::Task<QString> finding = directory();
  const QString dir = co_await std::move(finding);
  if (!self) throw std::runtime_error("The skip segment store is gone");
  const QString path = QDir(dir).filePath(key(resource) + QStringLiteral(".json"));
  const bool following = bool(root_);
  // Keeps folderChanged() from announcing this write: the flag covers looks that end during it,
  // and the raised generation outdates a snapshot taken before it. The second raise below does the
  // same for a snapshot taken meanwhile.
  if (auto it = followed_.find(path); it != followed_.end()) {
    it->writing = true;
    ++it->generation;
  }
  auto write = [path, resource, segments, following] {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["revision"] = 1;
    const std::optional<QString> version = skipLocalVersion(resource);
    doc["source_version"] =
        version ? nlohmann::ordered_json(version->toStdString()) : nlohmann::ordered_json();
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const SkipSegment& s : segments) items.push_back(s.toJson());
    doc["segments"] = std::move(items);
    writeSkipFile(path, QByteArray::fromStdString(doc.dump()));
    // Taken after the rename, so it describes the new file.
    return following ? skipFileStamp(path) : QByteArray();
  };
  QCoro::Task<QByteArray> writing = runOnPool(std::move(write));
  QByteArray stamp;
  std::exception_ptr failure;
  try {
    stamp = co_await std::move(writing);
  } catch (...) {
    // Held until the entry is reset: leaving at once would keep writing set and silence later
    // changes of this file.
    failure = std::current_exception();
  }
  if (!self) co_return;
  // Its own write is announced here, not again by the folder's watcher.
  if (auto it = self->followed_.find(path); it != self->followed_.end()) {
    it->writing = false;
    ++it->generation;
    if (!failure) it->stamp = stamp;
  }
  if (failure) std::rethrow_exception(failure);
  // Comes last, because a listener may delete the store.
  Q_EMIT self->changed(resource);
}

}  // namespace cdl
