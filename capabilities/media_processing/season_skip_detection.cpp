/*
 * Finds stretches of audio that the episodes of a season share near their start and end, and
 * stores them as intro and outro segments. A batch is started, polled and cancelled by id, while a
 * detached coroutine does the work on a job object it shares with the batch table. That work
 * fingerprints two windows per episode, from the cache or through a processing task, then compares
 * the episodes pairwise on the pool, and saves only after the last comparison. Cancelling is
 * cooperative: a flag in the job is tested between steps and surfaces as an exception, which
 * becomes the final status.
 */
#include "capabilities/media_processing/season_skip_service.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <array>
#include <chrono>

#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/media_processing/season_skip_file.h"
#include "capabilities/playback/playback_launcher.h"
#include "core/async/detach.h"
#include "core/async/pool_call.h"
#include "core/async/signal_wait.h"
#include "core/util/format_error.h"
#include "core/util/logging.h"

namespace cdl {

// State of one batch, held by shared pointer from both the batch table and the running coroutine,
// so it outlives removal from the table. The status starts as running, may pass through
// cancelling, and ends as succeeded, failed or cancelled.
struct SeasonSkipService::SeasonJob {
  QString status = QStringLiteral("running");
  std::optional<QString> errorCode;
  std::optional<QString> currentTask;  // the processing task waited for; never reported
  bool cancelRequested = false;        // set once, never cleared
  // Counts episodes whose two windows have been dealt with. It reaches the total before matching
  // starts, so equality with totalEpisodes does not mean the batch is done.
  int completedEpisodes = 0;
  int totalEpisodes = 0;
  // Number of segments handed to save, not of matching pairs: three episodes with an intro each,
  // two of them also with an outro, give 5. It stays 0 until the saving phase.
  int matches = 0;
};

// What detection holds in memory for one episode. An empty head or tail means that the window was
// too short to fingerprint, and such a window takes no part in matching.
struct SeasonSkipService::EpisodeAudio {
  std::optional<AudioFingerprint> head;
  std::optional<AudioFingerprint> tail;
  qint64 durationMs = 0;
  QList<SkipSegment> detected;  // at most one per kind, in the order the kinds were found
};

// The head is the first half, at most 10 minutes; the tail is the last 5 minutes but never starts
// before the head ends, so the two cannot overlap. For 1440000 ms this gives 0 to 600000 and
// 1140000 to 1440000. For 480000 ms the tail would start at 180000, inside the head, so it is
// moved to 240000.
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
  // The key is present only for a batch that ended with an error, so its absence is normal for
  // running and succeeded batches.
  if (job.errorCode) map["error_code"] = job.errorCode->toStdString();
  return map;
}

// Turns the cancel flag into an exception that unwinds detect. It is called between steps, so a
// step already under way finishes first.
void SeasonSkipService::check(const SeasonJob& job) {
  if (job.cancelRequested) throw MediaException(MediaErrorCode::cancelled);
}

QCoro::Task<OrderedJson> SeasonSkipService::start(QList<std::pair<ResourceRef, QString>> episodes) {
  if (!service_) throw MediaException(MediaErrorCode::unavailable);
  const QList<std::pair<ResourceRef, QString>> list = episodes;
  // A set of keys exposes duplicates: three entries with two equal keys give a set of 2 against a
  // list of 3, and the request is refused.
  QSet<QString> keys;
  for (const auto& episode : list) keys.insert(key(episode.first));
  if (list.size() < 2 || list.size() > 24 || keys.size() != list.size())
    throw MediaException(MediaErrorCode::invalidArgument,
                         QStringLiteral("choose_2_to_24_distinct_episodes"));
  // Rejects a new batch while another is running. Past this loop no entry has that status, so
  // trimming the table from its oldest end cannot drop a running batch.
  for (const auto& entry : batches_) {
    if (entry.second->status == QLatin1String("running"))
      throw MediaException(MediaErrorCode::invalidArgument, QStringLiteral("season_batch_running"));
  }
  while (batches_.size() >= kBatchTableSize) batches_.removeFirst();
  const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // The counter keeps ids distinct even when two batches start within the same microsecond.
  const QString id = QStringLiteral("skip-%1-%2").arg(micros).arg(batchCounter_++);
  auto job = std::make_shared<SeasonJob>();
  job->totalEpisodes = int(list.size());
  batches_.append({id, job});
  QCoro::Task<void> body = run(job, list);
  detach(std::move(body), QStringLiteral("Season skip batch ") + id);
  // Read after the coroutine has been launched. A QCoro task runs at once up to its first
  // suspension, so the reply already shows whatever happened by then.
  OrderedJson status = statusMap(id, *job);
  co_return status;
}

std::optional<OrderedJson> SeasonSkipService::task(const QString& batchId) {
  for (const auto& entry : batches_) {
    if (entry.first == batchId) return statusMap(entry.first, *entry.second);
  }
  return std::nullopt;
}

// Yields nothing for an unknown id and the unchanged status for a batch that is no longer running,
// so repeated calls do no harm.
QCoro::Task<std::optional<OrderedJson>> SeasonSkipService::cancel(QString batchId) {
  const QString id = batchId;
  std::shared_ptr<SeasonJob> job;
  for (const auto& entry : batches_) {
    if (entry.first == id) job = entry.second;
  }
  std::optional<OrderedJson> result;
  if (!job) co_return result;
  if (job->status == QLatin1String("running")) {
    // The flag is set before the wait below, so the batch can see it while the processing task is
    // still being cancelled.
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
  // Taken after the wait, during which the batch may have moved on, so the reply can already say
  // cancelled.
  result = statusMap(id, *job);
  co_return result;
}

QCoro::Task<void> SeasonSkipService::run(std::shared_ptr<SeasonJob> job,
                                         QList<std::pair<ResourceRef, QString>> episodes) {
  // After the wait below only this local pointer is used and no member, so the final status is
  // recorded even if the service object has been destroyed meanwhile.
  const std::shared_ptr<SeasonJob> state = job;
  QCoro::Task<void> detecting = detect(state, episodes);
  std::optional<QString> failure;
  try {
    co_await std::move(detecting);
  } catch (const MediaException& e) {
    // A specific reason, such as fingerprint_extraction_failed, takes precedence over the general
    // code name.
    failure = e.reason().value_or(e.codeName());
  } catch (const std::exception& e) {
    CDL_WARN("media") << "Season skip batch failed:" << e.what();
    failure = QStringLiteral("nativeFailure");
  }
  state->currentTask.reset();
  if (!failure) {
    state->status = QStringLiteral("succeeded");
  } else {
    // Once a cancel was requested, every failure counts as cancelled, whatever exception ended the
    // work. The error code still records the actual one.
    state->status = state->cancelRequested ? QStringLiteral("cancelled") : QStringLiteral("failed");
    state->errorCode = failure;
  }
}

QCoro::Task<void> SeasonSkipService::detect(std::shared_ptr<SeasonJob> job,
                                            QList<std::pair<ResourceRef, QString>> episodes) {
  // The service can be destroyed while this coroutine is suspended. The guarded pointer turns null
  // then, so it must be tested after each wait before a member is touched.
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
    // Microseconds to milliseconds, rounded down: 1439999999 becomes 1439999.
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
  // Keeps the best segment per kind for an episode. A later one replaces it only with strictly
  // higher confidence: after 0.6, a 0.8 takes over, and a second 0.8 leaves the first in place.
  // The end is clipped to the episode's duration.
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
  // Visits each unordered pair once, for both kinds. With 24 episodes that is 276 pairs and up to
  // 552 comparisons, awaited one after another.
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
        // Tested again because a cancel may have arrived while the comparison ran on the pool.
        check(*state);
        if (!match) continue;
        // One match yields a segment for both episodes, each with its own position, since the
        // shared audio need not sit at the same time in both. The positions are used as they come,
        // with no window start added here.
        keep(audio[j], kind, match->startA, match->endA, match->confidence);
        keep(audio[k], kind, match->startB, match->endB, match->confidence);
      }
    }
  }
  check(*state);

  // Saving waits until all pairs are compared, because a later pair may still replace a segment.
  // Episodes without a find are saved too, with an empty list. A cancel between two saves leaves
  // the earlier ones stored.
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

// Returns the fingerprint of one window, from the cache if its version matches and its bytes
// decode, otherwise through a new processing task. Empty means only that the window is too short;
// other failures are thrown.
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
  // The window bounds are part of the name, so the head and tail of one episode have separate
  // files, such as those ending in -0-600000.chroma and -1140000-1440000.chroma.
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
      // Computed even when no cache can be read, because the same text is later written beside the
      // new fingerprint.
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
      // The version goes first: if removal stops halfway, the remaining bytes have no version and
      // are not read.
      QFile::remove(versionPath);
      QFile::remove(base);
    };
    QCoro::Task<void> dropping = runOnPool(std::move(drop));
    co_await std::move(dropping);
    if (!self) throw std::runtime_error("The skip segment store is gone");
  }

  // Last test before a task is submitted, so a batch cancelled during the cache lookup starts no
  // new work.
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
  // Publishes the task so that cancel can reach it. A cancel during the submission above finds no
  // task here, and fingerprintTask then stops it.
  state->currentTask = taskId;
  // Every source's output is kept, but only a local file's version can vouch for it on reading.
  const std::optional<QString> cachePath = base;
  QCoro::Task<AudioFingerprint> fingerprinting =
      self->fingerprintTask(state, taskId, a, cachePath, *version);
  std::optional<AudioFingerprint> fingerprint = co_await std::move(fingerprinting);
  co_return fingerprint;
}

// Polls one processing task until it ends, decodes its output, stores a cache copy and deletes the
// artifact. It returns a fingerprint or throws; a requested cancel ends the polling.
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
  // The flag is tested once per round. A cancel that arrives after success was seen does not
  // interrupt the steps below, and the fingerprint is still returned.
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
        // The window start goes in with the bytes, just as for a cached file in extract.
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
      // The artifact can go now, as its bytes have been decoded and written to the cache.
      QCoro::Task<void> deleting = self->service_->deleteArtifact(artifactRef);
      co_await std::move(deleting);
      if (!self) throw gone();
      // The task is finished, so a later cancel must not be directed at it.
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
  // Reached only through a cancel. A failure to stop the task was merely logged above, so the
  // batch still ends as cancelled.
  throw MediaException(MediaErrorCode::cancelled);
}

}  // namespace cdl
