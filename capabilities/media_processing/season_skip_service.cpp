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
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return {};
  return QByteArray::number(qulonglong(st.st_ino)) + ':' +
         QByteArray::number(qlonglong(st.st_size)) + ':' +
         QByteArray::number(qlonglong(st.st_mtim.tv_sec)) + '.' +
         QByteArray::number(qlonglong(st.st_mtim.tv_nsec));
}

QList<SkipSegment> readSkipFile(const QString& path, const ResourceRef& ref) {
  QFile file(path);
  if (!file.exists()) return {};
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("unreadable segment file");
  const Json doc = parseJson(file.readAll());
  if (!doc.is_object()) throw std::invalid_argument("segment file is not an object");
  const auto revision = doc.find("revision");
  if (revision == doc.end() || !revision->is_number_integer() || revision->get<int64_t>() != 1)
    return {};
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

void writeSkipFile(const QString& path, const QByteArray& text) {
  // Written beside the file and renamed over it: readers see the old or the new file whole.
  const QString part = path + QStringLiteral(".part");
  QFile out(part);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw std::runtime_error(("Cannot write " + part).toStdString());
  if (out.write(text) != text.size() || !out.flush() || ::fsync(out.handle()) != 0) {
    out.close();
    QFile::remove(part);
    throw std::runtime_error(("Cannot write " + part).toStdString());
  }
  out.close();
  if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) != 0) {
    QFile::remove(part);
    throw std::runtime_error(("Cannot replace " + path).toStdString());
  }
}

}  // namespace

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
  segment.corrected = corrected != json.end() && corrected->is_boolean() && corrected->get<bool>();
  return segment;
}

SeasonSkipService::SeasonSkipService(MediaProcessingService* service, RootProvider root,
                                     QObject* parent)
    : QObject(parent), service_(service), root_(std::move(root)) {}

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
    QObject::connect(&service, &QObject::destroyed, [key = static_cast<const QObject*>(&service)] {
      skipStoreInstances().remove(key);
    });
  }
  return slot;
}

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
  if (self && following) self->follow(dir, resource, path, got.first);
  result = std::move(got.second);
  co_return result;
}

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
  if (!self) co_return;
  if (!added) {
    CDL_WARN("media") << "Cannot watch the skip segment folder";
    co_return;
  }
  // A file written after its read but before the watch began.
  QCoro::Task<void> looking = folderChanged();
  co_await std::move(looking);
}

QCoro::Task<void> SeasonSkipService::folderChanged() {
  // One look at a time; changes meanwhile ask for one more.
  if (rescanning_) {
    rescanAgain_ = true;
    co_return;
  }
  QPointer<SeasonSkipService> self(this);
  rescanning_ = true;
  do {
    rescanAgain_ = false;
    const QList<QString> paths = followOrder_;
    QList<int> generations;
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
      auto it = followed_.find(paths[i]);
      if (it == followed_.end() || it->writing || it->generation != generations[i] ||
          it->stamp == stamps[i])
        continue;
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

QFuture<void> SeasonSkipService::updateSegments(const ResourceRef& ref, Transform transform) {
  const QString k = key(ref);
  QFuture<void> previous = pending_.value(k).second;
  const int serial = ++serial_;
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  QFuture<void> mine = promise->future();
  pending_.insert(k, {serial, mine});
  QPointer<SeasonSkipService> self(this);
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
    return following ? skipFileStamp(path) : QByteArray();
  };
  QCoro::Task<QByteArray> writing = runOnPool(std::move(write));
  QByteArray stamp;
  std::exception_ptr failure;
  try {
    stamp = co_await std::move(writing);
  } catch (...) {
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
  Q_EMIT self->changed(resource);
}

struct SeasonSkipService::SeasonJob {
  QString status = QStringLiteral("running");
  std::optional<QString> errorCode;
  std::optional<QString> currentTask;  // the processing task waited for; never reported
  bool cancelRequested = false;        // set once, never cleared
  int completedEpisodes = 0;
  int totalEpisodes = 0;
  int matches = 0;
};

struct SeasonSkipService::EpisodeAudio {
  std::optional<AudioFingerprint> head;
  std::optional<AudioFingerprint> tail;
  qint64 durationMs = 0;
  QList<SkipSegment> detected;  // at most one per kind, in the order the kinds were found
};

std::pair<SkipWindow, SkipWindow> SeasonSkipService::windowsFor(qint64 durationMs) {
  const SkipWindow head{0, std::min<qint64>(durationMs / 2, 600000)};
  const SkipWindow tail{std::max<qint64>(head.end, durationMs - 300000), durationMs};
  return {head, tail};
}

OrderedJson SeasonSkipService::statusMap(const QString& batchId, const SeasonJob& job) {
  OrderedJson map = OrderedJson::object();
  map["task_id"] = batchId.toStdString();
  map["status"] = job.status.toStdString();
  map["completed_episodes"] = job.completedEpisodes;
  map["total_episodes"] = job.totalEpisodes;
  map["matches"] = job.matches;
  if (job.errorCode) map["error_code"] = job.errorCode->toStdString();
  return map;
}

void SeasonSkipService::check(const SeasonJob& job) {
  if (job.cancelRequested) throw MediaException(MediaErrorCode::cancelled);
}

QCoro::Task<OrderedJson> SeasonSkipService::start(QList<std::pair<ResourceRef, QString>> episodes) {
  if (!service_) throw MediaException(MediaErrorCode::unavailable);
  const QList<std::pair<ResourceRef, QString>> list = episodes;
  QSet<QString> keys;
  for (const auto& episode : list) keys.insert(key(episode.first));
  if (list.size() < 2 || list.size() > 24 || keys.size() != list.size())
    throw MediaException(MediaErrorCode::invalidArgument,
                         QStringLiteral("choose_2_to_24_distinct_episodes"));
  for (const auto& entry : batches_) {
    if (entry.second->status == QLatin1String("running"))
      throw MediaException(MediaErrorCode::invalidArgument, QStringLiteral("season_batch_running"));
  }
  while (batches_.size() >= kBatchTableSize) batches_.removeFirst();
  const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const QString id = QStringLiteral("skip-%1-%2").arg(micros).arg(batchCounter_++);
  auto job = std::make_shared<SeasonJob>();
  job->totalEpisodes = int(list.size());
  batches_.append({id, job});
  QCoro::Task<void> body = run(job, list);
  detach(std::move(body), QStringLiteral("Season skip batch ") + id);
  OrderedJson status = statusMap(id, *job);
  co_return status;
}

std::optional<OrderedJson> SeasonSkipService::task(const QString& batchId) {
  for (const auto& entry : batches_) {
    if (entry.first == batchId) return statusMap(entry.first, *entry.second);
  }
  return std::nullopt;
}

QCoro::Task<std::optional<OrderedJson>> SeasonSkipService::cancel(QString batchId) {
  const QString id = batchId;
  std::shared_ptr<SeasonJob> job;
  for (const auto& entry : batches_) {
    if (entry.first == id) job = entry.second;
  }
  std::optional<OrderedJson> result;
  if (!job) co_return result;
  if (job->status == QLatin1String("running")) {
    job->cancelRequested = true;
    job->status = QStringLiteral("cancelling");
    if (job->currentTask && service_) {
      QCoro::Task<OrderedJson> cancelling = service_->cancel(*job->currentTask);
      try {
        co_await std::move(cancelling);
      } catch (const MediaException& e) {
        // The batch still stops at its next check.
        CDL_WARN("media") << "Cannot cancel the fingerprint task of" << id << ":" << e.codeName();
      }
    }
  }
  result = statusMap(id, *job);
  co_return result;
}

QCoro::Task<void> SeasonSkipService::run(std::shared_ptr<SeasonJob> job,
                                         QList<std::pair<ResourceRef, QString>> episodes) {
  const std::shared_ptr<SeasonJob> state = job;
  QCoro::Task<void> detecting = detect(state, episodes);
  std::optional<QString> failure;
  try {
    co_await std::move(detecting);
  } catch (const MediaException& e) {
    failure = e.reason().value_or(e.codeName());
  } catch (const std::exception& e) {
    CDL_WARN("media") << "Season skip batch failed:" << e.what();
    failure = QStringLiteral("nativeFailure");
  }
  state->currentTask.reset();
  if (!failure) {
    state->status = QStringLiteral("succeeded");
  } else {
    state->status = state->cancelRequested ? QStringLiteral("cancelled") : QStringLiteral("failed");
    state->errorCode = failure;
  }
}

QCoro::Task<void> SeasonSkipService::detect(std::shared_ptr<SeasonJob> job,
                                            QList<std::pair<ResourceRef, QString>> episodes) {
  QPointer<SeasonSkipService> self(this);
  const std::shared_ptr<SeasonJob> state = job;
  const QList<std::pair<ResourceRef, QString>> list = episodes;
  auto gone = [] { return std::runtime_error("The skip segment store is gone"); };
  std::vector<EpisodeAudio> audio;
  for (qsizetype i = 0; i < list.size(); ++i) {
    const ResourceRef ref = list[i].first;
    const QString name = list[i].second;
    check(*state);
    if (!self->service_) throw MediaException(MediaErrorCode::unavailable);
    QCoro::Task<MediaProbe> probing = self->service_->probe(ref);
    const MediaProbe probe = co_await std::move(probing);
    if (!self) throw gone();
    EpisodeAudio episode;
    episode.durationMs = probe.durationUs / 1000;
    const std::pair<SkipWindow, SkipWindow> windows = windowsFor(episode.durationMs);
    const SkipWindow head = windows.first;
    const SkipWindow tail = windows.second;
    QCoro::Task<std::optional<AudioFingerprint>> heading =
        self->extract(state, ref, name, probe, head.start, head.end);
    episode.head = co_await std::move(heading);
    if (!self) throw gone();
    QCoro::Task<std::optional<AudioFingerprint>> tailing =
        self->extract(state, ref, name, probe, tail.start, tail.end);
    episode.tail = co_await std::move(tailing);
    if (!self) throw gone();
    audio.push_back(std::move(episode));
    ++state->completedEpisodes;
  }

  const std::array<QString, 2> kinds = {QStringLiteral("intro"), QStringLiteral("outro")};
  auto keep = [](EpisodeAudio& episode, const QString& kind, qint64 start, qint64 end,
                 double confidence) {
    const SkipSegment found{kind, start, std::min(end, episode.durationMs), confidence, false};
    for (SkipSegment& held : episode.detected) {
      if (held.kind != kind) continue;
      if (held.confidence < confidence) held = found;
      return;
    }
    episode.detected << found;
  };
  const int n = int(audio.size());
  for (int j = 0; j < n; ++j) {
    for (int k = j + 1; k < n; ++k) {
      for (const QString& kind : kinds) {
        const bool intro = kind == kinds[0];
        const std::optional<AudioFingerprint>& first = intro ? audio[j].head : audio[j].tail;
        const std::optional<AudioFingerprint>& second = intro ? audio[k].head : audio[k].tail;
        if (!first || !second) continue;
        check(*state);
        // The worker gets its own copies: nothing it reads changes under it.
        auto matching = [a = *first, b = *second] { return AudioFingerprintMatcher::match(a, b); };
        QCoro::Task<std::optional<FingerprintMatch>> waiting = runOnPool(std::move(matching));
        const std::optional<FingerprintMatch> match = co_await std::move(waiting);
        if (!self) throw gone();
        check(*state);
        if (!match) continue;
        keep(audio[j], kind, match->startA, match->endA, match->confidence);
        keep(audio[k], kind, match->startB, match->endB, match->confidence);
      }
    }
  }
  check(*state);

  for (int i = 0; i < n; ++i) {
    check(*state);
    const QList<SkipSegment> detected = audio[i].detected;
    QCoro::Task<void> saving = self->save(list[i].first, detected);
    co_await std::move(saving);
    if (!self) throw gone();
    state->matches += int(detected.size());
  }
}

namespace {

// [1, duration µs, bit rate, primary audio index, size, mtime ms, start, end]; size and mtime
// only for local files.
QByteArray skipCacheVersion(const MediaProbe& probe, std::optional<QFileInfo> local, qint64 start,
                            qint64 end) {
  Json version = Json::array();
  version.push_back(1);
  version.push_back(probe.durationUs);
  version.push_back(probe.bitRate);
  const std::optional<MediaStreamInfo> audio = probe.primaryAudio();
  version.push_back(audio ? Json(audio->index) : Json());
  version.push_back(local ? Json(local->size()) : Json());
  version.push_back(local ? Json(local->lastModified().toMSecsSinceEpoch()) : Json());
  version.push_back(start);
  version.push_back(end);
  return QByteArray::fromStdString(version.dump());
}

QByteArray readSkipCacheFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("unreadable fingerprint");
  // One byte past the largest fingerprint is enough to refuse a larger file.
  return file.read(AudioFingerprint::kMaxBytes + 1);
}

}  // namespace

QCoro::Task<std::optional<AudioFingerprint>> SeasonSkipService::extract(
    std::shared_ptr<SeasonJob> job, ResourceRef ref, QString name, MediaProbe probe, qint64 start,
    qint64 end) {
  QPointer<SeasonSkipService> self(this);
  const std::shared_ptr<SeasonJob> state = job;
  const ResourceRef resource = ref;
  const QString resourceName = name;
  const MediaProbe probed = probe;
  const qint64 a = start;
  const qint64 b = end;
  std::optional<AudioFingerprint> none;
  if (b - a < kShortestWindowMs) co_return none;
  QCoro::Task<QString> finding = directory();
  const QString dir = co_await std::move(finding);
  if (!self) throw std::runtime_error("The skip segment store is gone");
  const bool local = resource.instance == kLocalMediaInstance;
  const QString base = QStringLiteral("%1/%2-%3-%4.chroma").arg(dir, key(resource)).arg(a).arg(b);
  const QString versionPath = base + QStringLiteral(".version");

  std::optional<QByteArray> version;
  std::optional<QByteArray> cached;
  {
    // Stat and cache read off the UI thread; only a local file's cache is ever read.
    auto look = [resource, local, probed, a, b, base, versionPath] {
      std::optional<QFileInfo> info;
      if (local) {
        info = QFileInfo(resource.id);
        if (!info->exists()) throw MediaException(MediaErrorCode::inputUnavailable);
      }
      const QByteArray text = skipCacheVersion(probed, info, a, b);
      std::optional<QByteArray> bytes;
      if (local && QFile::exists(base) && QFile::exists(versionPath)) {
        QFile stored(versionPath);
        if (stored.open(QIODevice::ReadOnly) && stored.read(4096) == text)
          bytes = readSkipCacheFile(base);
      }
      return std::make_pair(text, bytes);
    };
    QCoro::Task<std::pair<QByteArray, std::optional<QByteArray>>> looking =
        runOnPool(std::move(look));
    auto found = co_await std::move(looking);
    if (!self) throw std::runtime_error("The skip segment store is gone");
    version = found.first;
    cached = found.second;
  }
  if (cached) {
    std::optional<AudioFingerprint> fingerprint;
    try {
      fingerprint = AudioFingerprint::fromBytes(*cached, a);
    } catch (const FormatError& e) {
      // A cut or damaged cache file: dropped and taken anew, never read again.
      CDL_WARN("media") << "Dropping a fingerprint cache file:" << e.message();
    }
    if (fingerprint) co_return fingerprint;
    auto drop = [base, versionPath] {
      QFile::remove(versionPath);
      QFile::remove(base);
    };
    QCoro::Task<void> dropping = runOnPool(std::move(drop));
    co_await std::move(dropping);
    if (!self) throw std::runtime_error("The skip segment store is gone");
  }

  check(*state);
  if (!self->service_) throw MediaException(MediaErrorCode::unavailable);
  PlanRequest request;
  request.start = std::chrono::milliseconds(a);
  request.end = std::chrono::milliseconds(b);
  request.hardware = HardwarePreference::automatic;
  QCoro::Task<OrderedJson> submitting =
      self->service_->submit(MediaOperation::extractAudio, QStringLiteral("audio.fingerprint"), 1,
                             resource, request, resourceName);
  const OrderedJson submitted = co_await std::move(submitting);
  if (!self) throw std::runtime_error("The skip segment store is gone");
  const QString taskId = QString::fromStdString(submitted.value("task_id", std::string()));
  state->currentTask = taskId;
  // Every source's output is kept, but only a local file's version can vouch for it on reading.
  const std::optional<QString> cachePath = base;
  QCoro::Task<AudioFingerprint> fingerprinting =
      self->fingerprintTask(state, taskId, a, cachePath, *version);
  std::optional<AudioFingerprint> fingerprint = co_await std::move(fingerprinting);
  co_return fingerprint;
}

QCoro::Task<AudioFingerprint> SeasonSkipService::fingerprintTask(std::shared_ptr<SeasonJob> job,
                                                                 QString taskId, qint64 start,
                                                                 std::optional<QString> cachePath,
                                                                 QByteArray version) {
  QPointer<SeasonSkipService> self(this);
  const std::shared_ptr<SeasonJob> state = job;
  const QString id = taskId;
  const qint64 offset = start;
  const std::optional<QString> cache = cachePath;
  const QByteArray versionText = version;
  auto failed = [] {
    return MediaException(MediaErrorCode::nativeFailure,
                          QStringLiteral("fingerprint_extraction_failed"));
  };
  auto gone = [] { return std::runtime_error("The skip segment store is gone"); };
  // The finished fingerprint stays until it has been read, whatever needs room meanwhile.
  struct OutputKept {
    QPointer<MediaProcessingService> service;
    QString task;
    ~OutputKept() {
      if (service) service->releaseOutput(task);
    }
  };
  std::optional<OutputKept> kept;
  if (self && self->service_) {
    self->service_->keepOutput(id);
    kept.emplace(self->service_, id);
  }
  while (!state->cancelRequested) {
    if (!self) throw gone();
    MediaProcessingService* service = self->service_.data();
    if (!service) throw MediaException(MediaErrorCode::unavailable);
    const std::optional<OrderedJson> map = service->task(id);
    if (!map) throw failed();
    const std::string status = map->value("status", std::string());
    if (status == "succeeded") {
      const auto artifact = map->find("artifact");
      if (artifact == map->end() || !artifact->contains("artifact_ref")) throw failed();
      const QString artifactRef =
          QString::fromStdString((*artifact)["artifact_ref"].get<std::string>());
      const std::optional<QString> path = service->artifactPath(artifactRef);
      if (!path) throw failed();
      auto read = [file = *path] { return readSkipCacheFile(file); };
      QCoro::Task<QByteArray> reading = runOnPool(std::move(read));
      const QByteArray bytes = co_await std::move(reading);
      if (!self) throw gone();
      std::optional<AudioFingerprint> fingerprint;
      try {
        fingerprint = AudioFingerprint::fromBytes(bytes, offset);
      } catch (const FormatError& e) {
        CDL_WARN("media") << "Unreadable fingerprint of task" << id << ":" << e.message();
      }
      if (!fingerprint) {
        // Nobody else wants this output: it goes, and the batch fails.
        if (!self->service_) throw MediaException(MediaErrorCode::unavailable);
        QCoro::Task<void> dropping = self->service_->deleteArtifact(artifactRef);
        co_await std::move(dropping);
        throw failed();
      }
      if (cache) {
        // Bytes first, then the version that vouches for them, each whole through a rename.
        auto write = [file = *cache, bytes, versionText] {
          writeSkipFile(file, bytes);
          writeSkipFile(file + QStringLiteral(".version"), versionText);
        };
        QCoro::Task<void> writing = runOnPool(std::move(write));
        co_await std::move(writing);
        if (!self) throw gone();
      }
      if (!self->service_) throw MediaException(MediaErrorCode::unavailable);
      QCoro::Task<void> deleting = self->service_->deleteArtifact(artifactRef);
      co_await std::move(deleting);
      if (!self) throw gone();
      state->currentTask.reset();
      AudioFingerprint result = *fingerprint;
      co_return result;
    }
    if (status == "failed" || status == "cancelled" || status == "interrupted") throw failed();
    // Woken by the task's next change, or after 200 ms at the latest.
    QCoro::Task<bool> waiting =
        waitForSignal(service, &MediaProcessingService::changed, std::chrono::milliseconds(200));
    co_await std::move(waiting);
  }
  // A cancel that came before the task was known to the batch still stops the task.
  if (self && self->service_ && state->currentTask) {
    QCoro::Task<OrderedJson> cancelling = self->service_->cancel(id);
    try {
      co_await std::move(cancelling);
    } catch (const MediaException& e) {
      CDL_WARN("media") << "Cannot cancel fingerprint task" << id << ":" << e.codeName();
    }
  }
  throw MediaException(MediaErrorCode::cancelled);
}

}  // namespace cdl
