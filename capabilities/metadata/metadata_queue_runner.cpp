#include "capabilities/metadata/metadata_queue_runner.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <algorithm>

#include "capabilities/artwork/artwork_service.h"
#include "capabilities/metadata/metadata_runner_texts.h"
#include "capabilities/metadata/metadata_service.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "data/library/library_write_worker.h"
#include "data/metadata/metadata_reconciler.h"
#include "data/metadata/tmdb/tmdb_config.h"
#include "data/metadata/tmdb/tmdb_metadata_plugin.h"
#include "data/sources/config/source_kind.h"
#include "packages/cinderlux_recognition/recognition_matcher.h"

namespace cdl {

namespace {

bool runnerRetryableCode(const QString& code) {
  static const QStringList codes = {
      QStringLiteral("networkUnavailable"), QStringLiteral("timeout"),
      QStringLiteral("rateLimited"),        QStringLiteral("conflict"),
      QStringLiteral("cancelled"),          QStringLiteral("metadataFailed")};
  return codes.contains(code);
}

bool runnerAudioOnly(const QStringList& names) {
  static const QRegularExpression audio(QStringLiteral("\\.(mp3|flac|wav|ogg|m4a)$"),
                                        QRegularExpression::CaseInsensitiveOption);
  if (names.isEmpty()) return false;
  return std::all_of(names.begin(), names.end(),
                     [](const QString& name) { return audio.match(name).hasMatch(); });
}

bool runnerCompleteAnswer(const OrderedJson& input) {
  const auto next = input.find("nextPage");
  return next == input.end() || next->is_null();
}

QList<MetadataRecord> runnerRecords(const OrderedJson& list) {
  QList<MetadataRecord> records;
  if (!list.is_array()) return records;
  for (const OrderedJson& item : list) {
    try {
      records.append(MetadataRecord::fromJson(item));
    } catch (const std::exception& e) {
      CDL_WARN("metadata") << "A stored candidate is unreadable:" << e.what();
    }
  }
  return records;
}

// The default TMDB configuration: the "metadata" settings of the library's configuration
// database and the secure store, as the TMDB settings write them.
QCoro::Task<TmdbConfig> runnerSettingsConfig(LibraryService* library) {
  TmdbSettingReader reader = [library](const QString& key, const QString& fallback) {
    return library->repository().metadata().setting(key, fallback);
  };
  TmdbSettingWriter writer = [library](const QString& key, const QString& value) {
    library->repository().metadata().setSetting(key, value);
  };
  QCoro::Task<TmdbConfig> reading = TmdbConfig::fromSettings(std::move(reader), std::move(writer));
  co_return co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
}

QCoro::Task<QStringList> runnerAlternativeTitles(QPointer<MetadataService> service,
                                                 MetadataRef ref) {
  if (!service) co_return QStringList();
  QCoro::Task<QStringList> lookup = service->alternativeTitles(std::move(ref));
  co_return co_await std::move(lookup);  // g++ 12: see docs/ARCHITECTURE.md
}

// A queue write on the library's writer without a change event; the writer outlives the write
// even when the library service goes meanwhile. The steps of an item commit without waiting for
// the disk: the item's finish is durable and carries them (a crash before it redoes the item).
template <typename F>
auto runnerWrite(LibraryService& library, F fn, bool durable = true)
    -> QCoro::Task<std::invoke_result_t<F&, LibraryWriteScope&>> {
  auto keep = library.workerWriter();
  LibraryWriter* target = &library.writer();
  auto writing = durable ? target->write(std::move(fn)) : target->writeDeferred(std::move(fn));
  co_return co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
}

QCoro::Task<void> runnerReleaseLeases(LibraryService& library, QString owner) {
  const QString who = owner;
  auto releasing = [who](LibraryWriteScope& scope) {
    return MetadataQueue(scope.database()).release(who);
  };
  QCoro::Task<int> writing = runnerWrite(library, releasing);
  co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
}

}  // namespace

// How a row is finished: the queue's outcome fields besides the state.
struct MetadataQueueRunner::Finish {
  std::chrono::microseconds delay{0};
  std::optional<QString> error;
  std::optional<QString> job;
  std::optional<int> phase;
  bool retryable = false;
};

MetadataQueueRunner::MetadataQueueRunner(LibraryService& library, SourceManager& sources,
                                         MetadataQueueRunnerOptions options, QObject* parent)
    : QObject(parent), library_(library), sources_(sources), options_(std::move(options)) {
  LibraryService* lib = &library_;
  ArtworkServiceOptions artworkOptions = options_.artwork;
  artworkOptions.retainedArtwork = [lib] { return lib->repository().metadata().retainedArtwork(); };
  artworkOptions.retainedLibraryPath = library_.repository().databasePath();
  artwork_ = std::make_unique<ArtworkService>(&sources_, std::move(artworkOptions));
}

MetadataQueueRunner::~MetadataQueueRunner() { stopped_ = true; }

QString MetadataQueueRunner::newOwner() {
  const qint64 micros = QDateTime::currentMSecsSinceEpoch() * 1000;
  return QString::number(micros) + QLatin1Char('-') +
         QString::number(QRandomGenerator::system()->generate());
}

MetadataQueue MetadataQueueRunner::queue() {
  return MetadataQueue(library_.repository().library());
}

bool MetadataQueueRunner::closing() const { return library_.isClosing(); }

bool MetadataQueueRunner::leaseHeld(const QString& mediaId, const QString& owner) {
  if (closing()) return false;
  try {
    return queue().owns(mediaId, owner);
  } catch (const std::exception& e) {
    CDL_WARN("metadata") << "The queue could not be read:" << e.what();
    return false;
  }
}

bool MetadataQueueRunner::valid(const QString& mediaId, const QString& owner) {
  return !stopped_ && !closing() && leaseHeld(mediaId, owner);
}

bool MetadataQueueRunner::canApply(const QString& mediaId) {
  return !stopped_ && owner_ && currentMediaId_ == mediaId && leaseHeld(mediaId, *owner_);
}

QList<MetadataRecord> MetadataQueueRunner::candidatesOf(const QString& jobId) {
  return runnerRecords(library_.repository().metadata().job(jobId).candidates);
}

// --- matcher adapters ---------------------------------------------------------------------------

bool MetadataQueueRunner::hasTitleMatch(const MediaNameEvidence& evidence,
                                        const QList<MetadataRecord>& candidates) {
  return RecognitionMatcher::hasTitleMatch(evidence, candidates);
}

std::optional<MetadataRecord> MetadataQueueRunner::uniqueMatch(
    const MediaNameEvidence& evidence, const QList<MetadataRecord>& candidates, bool complete) {
  return RecognitionMatcher::uniqueMatch(evidence, candidates, complete);
}

QCoro::Task<std::optional<MetadataRecord>> MetadataQueueRunner::aliasMatch(
    MediaNameEvidence evidence, QList<MetadataRecord> candidates, MetadataService* service,
    bool complete) {
  QPointer<MetadataService> guarded(service);
  RecognitionMatcher::AlternativeTitles<MetadataRecord> titles =
      [guarded](const MetadataRecord& candidate) -> QCoro::Task<QStringList> {
    return runnerAlternativeTitles(guarded, candidate.ref);
  };
  QCoro::Task<std::optional<MetadataRecord>> matching = RecognitionMatcher::aliasMatch(
      std::move(evidence), std::move(candidates), std::move(titles), complete);
  co_return co_await std::move(matching);  // g++ 12: see docs/ARCHITECTURE.md
}

// --- batches ------------------------------------------------------------------------------------

QCoro::Task<std::optional<MetadataQueueItem>> MetadataQueueRunner::claim(QString owner,
                                                                         bool allowOnline) {
  const QString who = owner;
  const bool online = allowOnline;
  auto claiming = [who, online](LibraryWriteScope& scope) {
    return MetadataQueue(scope.database()).claim(who, online);
  };
  QCoro::Task<std::optional<MetadataQueueItem>> writing = runnerWrite(library_, claiming, false);
  co_return co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
}

QCoro::Task<void> MetadataQueueRunner::release(QString owner) {
  return runnerReleaseLeases(library_, std::move(owner));
}

QCoro::Task<void> MetadataQueueRunner::runBatch(bool allowOnline) {
  if (stopped_ || closing() || owner_) co_return;
  QPointer<MetadataQueueRunner> self(this);
  QPointer<LibraryService> library(&library_);
  const QString owner = newOwner();
  owner_ = owner;
  const QString token = QStringLiteral("metadata:") + owner;
  library_.beginMetadataWork(token);
  std::exception_ptr failure;
  QCoro::Task<void> looping = batchLoop(owner, allowOnline);
  try {
    co_await std::move(looping);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) {
    // The runner went mid-batch: its leases and the library's work token still end here.
    if (library) {
      if (!library->isClosing())
        detach(runnerReleaseLeases(*library, owner), QStringLiteral("metadata lease release"));
      library->endMetadataWork(token);
    }
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  if (!closing()) {
    QCoro::Task<void> releasing = release(owner);
    try {
      co_await std::move(releasing);
    } catch (const std::exception& e) {
      CDL_WARN("metadata") << "The batch's leases were not given back:" << e.what();
    }
    if (!self) co_return;
  }
  if (owner_ == owner) owner_.reset();
  currentMediaId_.reset();
  library_.endMetadataWork(token);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> MetadataQueueRunner::batchLoop(QString owner, bool allowOnline) {
  QPointer<MetadataQueueRunner> self(this);
  const auto deadline = std::chrono::steady_clock::now() + kBatchClaimWindow;
  networkDown_ = false;
  for (int taken = 0; taken < kBatchItems; ++taken) {
    if (std::chrono::steady_clock::now() >= deadline || stopped_ || closing()) break;
    QCoro::Task<std::optional<MetadataQueueItem>> claiming = claim(owner, allowOnline);
    const std::optional<MetadataQueueItem> row = co_await std::move(claiming);
    if (!self) co_return;
    if (!row) break;
    currentMediaId_ = row->mediaId;
    std::exception_ptr failed;
    QCoro::Task<void> processing = process(row->mediaId, owner, row->phase, allowOnline);
    try {
      co_await std::move(processing);
    } catch (...) {
      failed = std::current_exception();
    }
    if (!self) co_return;
    lastFailureCode_.reset();
    if (failed) {
      std::exception_ptr unhandled;
      QCoro::Task<void> handling = handleFailure(row->mediaId, owner, allowOnline, failed);
      try {
        co_await std::move(handling);
      } catch (...) {
        unhandled = std::current_exception();
      }
      if (!self) co_return;
      if (unhandled) {
        currentMediaId_.reset();
        library_.notifyChanged();
        std::rethrow_exception(unhandled);
      }
    }
    currentMediaId_.reset();
    if (lastFailureCode_ == QLatin1String("networkUnavailable")) {
      // The next items would wait for the same answer, each three times: the batch ends here
      // and every item left says what it waits for.
      networkDown_ = true;
      QCoro::Task<int> marking = runnerWrite(library_, [](LibraryWriteScope& scope) {
        return MetadataQueue(scope.database()).waitForNetwork(kNetworkRetry);
      });
      co_await std::move(marking);
      if (!self) co_return;
      library_.notifyChanged();
      break;
    }
    if (probing_) {
      probing_ = false;
      QCoro::Task<int> clearing = runnerWrite(library_, [](LibraryWriteScope& scope) {
        return MetadataQueue(scope.database()).networkReturned();
      });
      co_await std::move(clearing);
      if (!self) co_return;
    }
    library_.notifyChanged();
  }
}

QCoro::Task<void> MetadataQueueRunner::handleFailure(QString mediaId, QString owner,
                                                     bool allowOnline, std::exception_ptr error) {
  QPointer<MetadataQueueRunner> self(this);
  if (!leaseHeld(mediaId, owner)) co_return;
  QString code = QStringLiteral("metadataFailed");
  bool says = true;
  try {
    std::rethrow_exception(error);
  } catch (const PluginException& e) {
    code = e.code();
    says = e.retryable();
    CDL_INFO("metadata") << "Identification of" << mediaId << "failed:" << code;
  } catch (const std::exception& e) {
    CDL_WARN("metadata") << "Identification of" << mediaId << "failed:" << e.what() << "-"
                         << metadataRunnerText(MetadataRunnerText::backgroundFailed);
  } catch (...) {
    CDL_WARN("metadata") << "Identification of" << mediaId << "failed";
  }
  lastFailureCode_ = code;
  const bool retryable =
      code != QLatin1String("authRequired") && (says || runnerRetryableCode(code));
  if (allowOnline && !stopped_ && leaseHeld(mediaId, owner)) {
    bool isExtra = false;
    if (service_) {
      try {
        isExtra = service_->evidence(mediaId).isExtra;
      } catch (const std::exception& e) {
        CDL_WARN("metadata") << "No evidence for the cover of" << mediaId << ":" << e.what();
      }
    }
    if (!isExtra) {
      QCoro::Task<void> covering = fallbackCover(mediaId, owner, std::nullopt);
      try {
        co_await std::move(covering);
      } catch (const std::exception& e) {
        CDL_INFO("metadata") << "No video cover for" << mediaId << ":" << e.what();
      }
      if (!self) co_return;
    }
  }
  if (stopped_ || !leaseHeld(mediaId, owner)) co_return;
  Finish how;
  how.error = code;
  how.retryable = retryable;
  const QString state = code == QLatin1String("authRequired")
                            ? QStringLiteral("waitingConfiguration")
                            : (retryable ? QStringLiteral("queued") : QStringLiteral("failed"));
  QCoro::Task<bool> finishing = finish(mediaId, owner, state, how);
  co_await std::move(finishing);
}

QCoro::Task<bool> MetadataQueueRunner::finish(QString mediaId, QString owner, QString state,
                                              Finish how) {
  std::chrono::microseconds delay = how.delay;
  if (how.retryable) {
    int64_t attempts = 0;
    if (const auto row = queue().item(mediaId)) attempts = row->attempts;
    delay = std::max(delay, MetadataRetryPolicy().delay(attempts));
  }
  const QString media = mediaId;
  const QString who = owner;
  const QString outcome = state;
  const Finish fields = how;
  auto finishing = [media, who, outcome, delay, fields](LibraryWriteScope& scope) {
    return MetadataQueue(scope.database())
        .finish(media, who, outcome, delay, fields.error, fields.job, fields.phase,
                fields.retryable);
  };
  QCoro::Task<bool> writing = runnerWrite(library_, finishing);
  co_return co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
}

// --- one item -----------------------------------------------------------------------------------

QCoro::Task<void> MetadataQueueRunner::process(QString mediaId, QString owner, int phase,
                                               bool allowOnline) {
  QPointer<MetadataQueueRunner> self(this);
  sql::Database& db = library_.repository().library();
  if (!db.queryInt("SELECT 1 FROM memberships WHERE media_id=?", mediaId)) co_return;

  QStringList names;
  QStringList sourceIds;
  {
    auto rows = db.prepare("SELECT name,source FROM resources WHERE media_id=? ORDER BY id");
    rows.bindAll(mediaId);
    while (rows.step()) {
      names << rows.textAt(0);
      sourceIds << rows.textAt(1);
    }
  }
  const bool hasResources = !names.isEmpty();
  if (runnerAudioOnly(names)) {
    Finish how;
    how.error = QStringLiteral("notFilmMedia");
    QCoro::Task<bool> finishing = finish(mediaId, owner, QStringLiteral("skipped"), how);
    co_await std::move(finishing);
    co_return;
  }

  QCoro::Task<MetadataService*> building = metadata(allowOnline);
  MetadataService* service = co_await std::move(building);
  if (!self || !valid(mediaId, owner)) co_return;
  MetadataRepository& store = library_.repository().metadata();
  std::optional<MetadataRef> association = store.association(mediaId);

  if (phase != 1 && hasResources) {
    bool onSmb = false;
    if (!allowOnline) {
      const QList<SourceConfig> configs = sources_.configs();
      for (const QString& source : sourceIds) {
        for (const SourceConfig& config : configs) {
          if (config.id == source && config.kind == SourceKind::smb) onSmb = true;
        }
      }
    }
    if (onSmb) {
      Finish how;
      how.phase = 2;
      QCoro::Task<bool> finishing = finish(mediaId, owner, QStringLiteral("queued"), how);
      co_await std::move(finishing);
      co_return;
    }
    QCoro::Task<void> importing = service->importSidecars(mediaId, true);
    co_await std::move(importing);
    if (!self || !valid(mediaId, owner)) co_return;
    const std::optional<MetadataJob> latest = store.latestJob(mediaId);
    if (latest && latest->stage == QLatin1String("awaitingSelection") &&
        latest->input.is_object() && latest->input.contains("sidecars")) {
      Finish how;
      how.error = latest->errorCode;
      how.job = latest->id;
      QCoro::Task<bool> finishing =
          finish(mediaId, owner, QStringLiteral("awaitingSelection"), how);
      co_await std::move(finishing);
      co_return;
    }
    association = store.association(mediaId);
  }

  bool identified = false;
  if (association) {
    const QString& provider = association->provider;
    // A "local:" association made from artwork alone (a poster beside the film) names nothing:
    // it identifies only with local series or season records above the item.
    const bool localWithAncestors =
        provider.startsWith(QLatin1String("local:")) &&
        store.library()
            .queryInt("SELECT 1 FROM metadata_relations WHERE child_id=?", mediaId)
            .has_value();
    identified = provider.startsWith(QLatin1String("server:")) ||
                 provider.startsWith(QLatin1String("nfo:")) || localWithAncestors;
    if (!identified) {
      for (const MetadataRecord& observation : store.observations(mediaId)) {
        if (observation.ref.provider.startsWith(QLatin1String("nfo:")) &&
            MetadataRepository::compatible(observation, *association)) {
          identified = true;
          break;
        }
      }
    }
  }

  if (!identified) {
    const MediaNameEvidence evidence = service->evidence(mediaId);
    if (!association && evidence.isExtra) {
      QCoro::Task<void> attaching = extra(mediaId, owner, evidence, allowOnline);
      co_await std::move(attaching);
      co_return;
    }
    if (!allowOnline) {
      Finish how;
      how.phase = 1;
      QCoro::Task<bool> finishing = finish(mediaId, owner, QStringLiteral("queued"), how);
      co_await std::move(finishing);
      co_return;
    }
    if (!onlineReady_) {
      Finish how;
      how.phase = 1;
      how.error = QStringLiteral("authRequired");
      QCoro::Task<bool> finishing =
          finish(mediaId, owner, QStringLiteral("waitingConfiguration"), how);
      co_await std::move(finishing);
      co_return;
    }
    if (association && association->provider == QLatin1String("tmdb")) {
      QCoro::Task<void> refreshing = service->refresh(mediaId);
      co_await std::move(refreshing);
      if (!self) co_return;
      QCoro::Task<void> loading = images(mediaId, owner);
      co_await std::move(loading);
      if (!self || !valid(mediaId, owner)) co_return;
      Finish how;
      how.phase = 1;
      QCoro::Task<bool> finishing = finish(mediaId, owner, QStringLiteral("completed"), how);
      co_await std::move(finishing);
      co_return;
    }
    QCoro::Task<void> identifying = identifyOnline(mediaId, owner, evidence);
    co_await std::move(identifying);
    co_return;
  }

  // Identified: fill what the match lacks, then its artwork.
  if (association->provider.startsWith(QLatin1String("server:")) && lacksDetails(mediaId)) {
    if (!allowOnline) {
      Finish how;
      how.phase = 1;
      QCoro::Task<bool> finishing = finish(mediaId, owner, QStringLiteral("queued"), how);
      co_await std::move(finishing);
      co_return;
    }
    QCoro::Task<void> refreshing = service->refresh(mediaId);
    co_await std::move(refreshing);
    if (!self || !valid(mediaId, owner)) co_return;
  }
  bool mayLoad = allowOnline;
  if (!mayLoad) {
    const QList<SourceConfig> configs = sources_.configs();
    mayLoad = true;
    for (const ArtworkDescriptor& candidate : store.artworkCandidates(mediaId)) {
      bool network = candidate.remote.has_value();
      if (!network && candidate.source) {
        for (const SourceConfig& config : configs) {
          if (config.id == candidate.source->instance && !source_kind::browsesFiles(config.kind))
            network = true;
        }
      }
      if (network) {
        mayLoad = false;
        break;
      }
    }
  }
  if (!mayLoad) {
    Finish how;
    how.phase = 1;
    QCoro::Task<bool> finishing = finish(mediaId, owner, QStringLiteral("queued"), how);
    co_await std::move(finishing);
    co_return;
  }
  if (association->provider == QLatin1String("tmdb") && lacksDetails(mediaId)) {
    if (!allowOnline || !onlineReady_) {
      Finish how;
      how.phase = 1;
      if (allowOnline) how.error = QStringLiteral("authRequired");
      const QString state =
          allowOnline ? QStringLiteral("waitingConfiguration") : QStringLiteral("queued");
      QCoro::Task<bool> finishing = finish(mediaId, owner, state, how);
      co_await std::move(finishing);
      co_return;
    }
    QCoro::Task<void> refreshing = service->refresh(mediaId);
    co_await std::move(refreshing);
    if (!self || !valid(mediaId, owner)) co_return;
  }
  QCoro::Task<void> loading = images(mediaId, owner);
  co_await std::move(loading);
  if (!self || !valid(mediaId, owner)) co_return;
  QCoro::Task<bool> finishing = finish(mediaId, owner, QStringLiteral("completed"), Finish{});
  co_await std::move(finishing);
}

bool MetadataQueueRunner::lacksDetails(const QString& mediaId) {
  MetadataRepository& store = library_.repository().metadata();
  const OrderedJson fields = store.fields(mediaId);
  const bool noOverview =
      !fields.is_object() || !fields.contains("overview") || fields["overview"].is_null();
  return noOverview || !store.selectedArtwork(mediaId);
}

std::optional<MediaNameEvidence> MetadataQueueRunner::otherYearReading(
    const MediaNameEvidence& evidence) {
  MediaNameEvidence other = evidence;
  if (evidence.year) {
    other.title = evidence.title + u' ' + QString::number(*evidence.year);
    other.year.reset();
    return other;
  }
  // "Titans 2018": a year at the title's end, after some words of its own.
  const qsizetype space = evidence.title.lastIndexOf(u' ');
  if (space <= 0) return std::nullopt;
  const QStringView tail = QStringView(evidence.title).mid(space + 1);
  bool number = false;
  const int year = tail.toInt(&number);
  if (!number || tail.size() != 4 || year < 1900 || year > 2099) return std::nullopt;
  other.title = evidence.title.left(space).trimmed();
  if (other.title.isEmpty()) return std::nullopt;
  other.year = year;
  return other;
}

OrderedJson MetadataQueueRunner::matchNotes(std::optional<int> yearRetry) {
  OrderedJson notes = OrderedJson::object();
  notes["automaticMatchRule"] = toStd(kMatchRule);
  if (yearRetry) notes["yearRetry"] = *yearRetry;
  return notes;
}

QCoro::Task<void> MetadataQueueRunner::identifyOnline(QString mediaId, QString owner,
                                                      MediaNameEvidence evidence) {
  QPointer<MetadataQueueRunner> self(this);
  MetadataService* service = service_.get();
  const bool serial = evidence.kind == MediaKind::episode || evidence.kind == MediaKind::season;
  const MediaKind kind = serial ? MediaKind::series : evidence.kind;
  QCoro::Task<QString> searching =
      service->search(mediaId, kind, evidence.title, std::nullopt, evidence.year,
                      matchNotes(std::nullopt));
  QString jobId = co_await std::move(searching);
  if (!self || !valid(mediaId, owner)) co_return;
  QCoro::Task<std::optional<MetadataRecord>> matching = match(jobId, evidence, std::nullopt);
  std::optional<MetadataRecord> matched = co_await std::move(matching);
  if (!self || !valid(mediaId, owner)) co_return;

  if (!matched && evidence.year && !hasTitleMatch(evidence, candidatesOf(jobId))) {
    QCoro::Task<QString> again =
        service->search(mediaId, kind, evidence.title, std::nullopt, std::nullopt,
                        matchNotes(evidence.year));
    const QString retryJob = co_await std::move(again);
    if (!self || !valid(mediaId, owner)) co_return;
    QCoro::Task<std::optional<MetadataRecord>> near = match(retryJob, evidence, evidence.year);
    std::optional<MetadataRecord> retried = co_await std::move(near);
    if (!self || !valid(mediaId, owner)) co_return;
    if (retried || !candidatesOf(retryJob).isEmpty()) {
      jobId = retryJob;
      matched = retried;
    }
  }

  // A year that belongs to the title ("Space.1999.S01E01" is the series "Space: 1999"), or a title
  // that ends with the work's year: the other reading is searched before giving up.
  if (!matched) {
    if (std::optional<MediaNameEvidence> other = otherYearReading(evidence)) {
      QCoro::Task<QString> reading =
          service->search(mediaId, kind, other->title, std::nullopt, other->year,
                          matchNotes(std::nullopt));
      const QString otherJob = co_await std::move(reading);
      if (!self || !valid(mediaId, owner)) co_return;
      QCoro::Task<std::optional<MetadataRecord>> otherMatching =
          match(otherJob, *other, std::nullopt);
      std::optional<MetadataRecord> found = co_await std::move(otherMatching);
      if (!self || !valid(mediaId, owner)) co_return;
      if (found || (candidatesOf(jobId).isEmpty() && !candidatesOf(otherJob).isEmpty())) {
        jobId = otherJob;
        matched = found;
        evidence.title = other->title;
        evidence.year = other->year;
      }
    }
  }

  MetadataRepository& store = library_.repository().metadata();
  if (!matched) {
    const MetadataJob job = store.job(jobId);
    const bool none = runnerRecords(job.candidates).isEmpty() && runnerCompleteAnswer(job.input);
    QCoro::Task<void> covering = fallbackCover(mediaId, owner, jobId);
    co_await std::move(covering);
    if (!self || !valid(mediaId, owner)) co_return;
    Finish how;
    how.phase = 1;
    how.job = jobId;
    how.error = none ? QStringLiteral("noResults") : QStringLiteral("ambiguousMatch");
    const QString state = none ? QStringLiteral("unmatched") : QStringLiteral("awaitingSelection");
    QCoro::Task<bool> finishing = finish(mediaId, owner, state, how);
    co_await std::move(finishing);
    co_return;
  }

  MetadataRecord target = *matched;
  if (serial) {
    QCoro::Task<void> seasons = service->children(jobId, matched->ref);
    co_await std::move(seasons);
    if (!self || !valid(mediaId, owner)) co_return;
    std::optional<MetadataRecord> season;
    const QList<MetadataRecord> seasonList = candidatesOf(jobId);
    for (const MetadataRecord& candidate : seasonList) {
      if (evidence.season && candidate.ref.season == *evidence.season) {
        season = candidate;
        break;
      }
    }
    // An absolute episode number ("Title - 1071") counts through the regular seasons in order,
    // as far as TMDB lists their episodes; a season it does not list leaves the choice open.
    std::optional<int> absoluteEpisode;
    if (!season && !evidence.season && evidence.kind == MediaKind::episode &&
        evidence.episodes.size() == 1) {
      QList<MetadataRecord> regular;
      for (const MetadataRecord& candidate : seasonList) {
        if (candidate.ref.season && *candidate.ref.season >= 1) regular.append(candidate);
      }
      std::sort(regular.begin(), regular.end(),
                [](const MetadataRecord& a, const MetadataRecord& b) {
                  return *a.ref.season < *b.ref.season;
                });
      int remaining = evidence.episodes.front();
      for (const MetadataRecord& candidate : regular) {
        QCoro::Task<QMap<int, QString>> listing = service->episodeTitles(candidate.ref);
        const QMap<int, QString> listed = co_await std::move(listing);
        if (!self || !valid(mediaId, owner)) co_return;
        if (listed.isEmpty() || remaining < 1) break;
        if (remaining <= listed.size()) {
          season = candidate;
          absoluteEpisode = listed.keys().at(remaining - 1);
          break;
        }
        remaining -= static_cast<int>(listed.size());
      }
    }
    if (!season) {
      Finish how;
      how.phase = 1;
      how.job = jobId;
      how.error = QStringLiteral("seasonUnclear");
      QCoro::Task<bool> finishing =
          finish(mediaId, owner, QStringLiteral("awaitingSelection"), how);
      co_await std::move(finishing);
      co_return;
    }
    target = *season;
    if (evidence.kind == MediaKind::episode) {
      QCoro::Task<void> episodes = service->children(jobId, season->ref);
      co_await std::move(episodes);
      if (!self || !valid(mediaId, owner)) co_return;
      if (evidence.episodes.size() != 1) {
        Finish how;
        how.phase = 1;
        how.job = jobId;
        how.error = QStringLiteral("multipleEpisodes");
        QCoro::Task<bool> finishing =
            finish(mediaId, owner, QStringLiteral("awaitingSelection"), how);
        co_await std::move(finishing);
        co_return;
      }
      int expected = absoluteEpisode.value_or(evidence.episodes.front());
      const QList<MetadataRecord> listed = candidatesOf(jobId);
      if (evidence.episodeTitle && !listed.isEmpty()) {
        QMap<int, QStringList> titles;
        for (const MetadataRecord& episode : listed) {
          if (!episode.ref.episode) continue;
          const auto title = episode.fields.find("title");
          titles[int(*episode.ref.episode)].append(title != episode.fields.end() &&
                                                           title->is_string()
                                                       ? fromStd(title->get<std::string>())
                                                       : QString());
        }
        if (!service->language().startsWith(QLatin1String("en"))) {
          QCoro::Task<QMap<int, QString>> english = service->episodeTitles(season->ref);
          const QMap<int, QString> englishTitles = co_await std::move(english);
          if (!self || !valid(mediaId, owner)) co_return;
          for (auto it = englishTitles.begin(); it != englishTitles.end(); ++it)
            titles[it.key()].append(it.value());
        }
        if (const auto byTitle =
                RecognitionMatcher::episodeByTitle(*evidence.episodeTitle, expected, titles))
          expected = *byTitle;
      }
      std::optional<MetadataRecord> episode;
      for (const MetadataRecord& candidate : listed) {
        if (candidate.ref.episode == expected) {
          episode = candidate;
          break;
        }
      }
      if (!episode) {
        QCoro::Task<void> covering = fallbackCover(mediaId, owner, jobId);
        co_await std::move(covering);
        if (!self || !valid(mediaId, owner)) co_return;
        Finish how;
        how.phase = 1;
        how.job = jobId;
        how.error = QStringLiteral("episodeMissing");
        QCoro::Task<bool> finishing = finish(mediaId, owner, QStringLiteral("unmatched"), how);
        co_await std::move(finishing);
        co_return;
      }
      target = *episode;
    }
  }

  QCoro::Task<void> confirming = service->confirm(jobId, target.ref, false);
  co_await std::move(confirming);
  if (!self) co_return;
  QCoro::Task<void> loading = images(mediaId, owner);
  co_await std::move(loading);
  if (!self || !valid(mediaId, owner)) co_return;
  Finish how;
  how.phase = 1;
  how.job = jobId;
  QCoro::Task<bool> finishing = finish(mediaId, owner, QStringLiteral("completed"), how);
  co_await std::move(finishing);
}

QCoro::Task<std::optional<MetadataRecord>> MetadataQueueRunner::match(QString jobId,
                                                                      MediaNameEvidence evidence,
                                                                      std::optional<int> nearYear) {
  QPointer<MetadataQueueRunner> self(this);
  MetadataService* service = service_.get();
  const MetadataJob job = library_.repository().metadata().job(jobId);
  const bool complete = runnerCompleteAnswer(job.input);
  QList<MetadataRecord> candidates = runnerRecords(job.candidates);
  if (nearYear) {
    QList<MetadataRecord> near;
    for (const MetadataRecord& candidate : candidates) {
      const auto year = candidate.fields.find("year");
      if (year == candidate.fields.end() || !year->is_number_integer()) continue;
      const int64_t value = year->get<int64_t>();
      if (value >= *nearYear - 1 && value <= *nearYear + 1) near.append(candidate);
    }
    candidates = near;
    evidence.year.reset();
  }
  std::optional<MetadataRecord> matched = uniqueMatch(evidence, candidates, complete);
  if (matched) co_return matched;
  QCoro::Task<std::optional<MetadataRecord>> aliasing =
      aliasMatch(evidence, candidates, service, complete);
  matched = co_await std::move(aliasing);
  if (!self) co_return std::nullopt;
  if (matched) co_return matched;

  static const QRegularExpression latin(QStringLiteral("[A-Za-z]{2}"));
  if (!complete || candidates.isEmpty() || service->language().startsWith(QLatin1String("en")) ||
      !latin.match(evidence.title).hasMatch())
    co_return std::nullopt;
  const OrderedJson& input = job.input;
  const QString query =
      input.contains("query") && input["query"].is_string() ? fromStd(input["query"]) : QString();
  const QString kindName =
      input.contains("kind") && input["kind"].is_string() ? fromStd(input["kind"]) : QString();
  const MediaKind kind = media_kind::fromName(kindName).value_or(MediaKind::movie);
  std::optional<int> year;
  if (input.contains("year") && input["year"].is_number_integer()) year = input["year"].get<int>();
  QCoro::Task<MetadataResult> english = service->searchTitles(query, kind, year);
  const MetadataResult answer = co_await std::move(english);
  if (!self) co_return std::nullopt;
  QList<MetadataRecord> known;
  for (const MetadataRecord& result : answer.children) {
    const QString key = result.ref.key();
    if (std::any_of(candidates.begin(), candidates.end(),
                    [&](const MetadataRecord& c) { return c.ref.key() == key; }))
      known.append(result);
  }
  const auto englishMatch = uniqueMatch(evidence, known, !answer.nextPage.has_value());
  if (!englishMatch) co_return std::nullopt;
  for (const MetadataRecord& candidate : candidates) {
    if (candidate.ref.key() == englishMatch->ref.key()) co_return candidate;
  }
  co_return std::nullopt;
}

QCoro::Task<void> MetadataQueueRunner::extra(QString mediaId, QString owner,
                                             MediaNameEvidence evidence, bool allowOnline) {
  QPointer<MetadataQueueRunner> self(this);
  MetadataService* service = service_.get();
  Finish skipped;
  skipped.phase = 1;
  skipped.error = QStringLiteral("extra");
  if (const std::optional<QString> host = service->extraHost(mediaId)) {
    QCoro::Task<void> attaching = service->attachExtra(mediaId, *host);
    co_await std::move(attaching);
    if (!self) co_return;
    QCoro::Task<bool> finishing = finish(mediaId, owner, QStringLiteral("skipped"), skipped);
    co_await std::move(finishing);
    co_return;
  }
  if (allowOnline && onlineReady_) {
    QCoro::Task<QString> searching =
        service->search(mediaId, MediaKind::series, evidence.title, std::nullopt, evidence.year);
    const QString jobId = co_await std::move(searching);
    if (!self || !valid(mediaId, owner)) co_return;
    QCoro::Task<std::optional<MetadataRecord>> matching = match(jobId, evidence, std::nullopt);
    const std::optional<MetadataRecord> matched = co_await std::move(matching);
    if (!self || !valid(mediaId, owner)) co_return;
    if (matched) {
      QCoro::Task<void> attaching = service->attachExtraToSeries(jobId, matched->ref);
      co_await std::move(attaching);
      if (!self || !valid(mediaId, owner)) co_return;
      QCoro::Task<bool> finishing = finish(mediaId, owner, QStringLiteral("skipped"), skipped);
      co_await std::move(finishing);
      co_return;
    }
  }
  Finish how;
  how.phase = 1;
  QString state = QStringLiteral("queued");
  if (allowOnline) {
    if (service->extraHostPending(mediaId)) {
      how.retryable = true;
      how.delay = std::chrono::seconds(120);
    } else {
      state = QStringLiteral("unmatched");
      how.error = QStringLiteral("extraNoHost");
    }
  }
  QCoro::Task<bool> finishing = finish(mediaId, owner, state, how);
  co_await std::move(finishing);
}

QCoro::Task<void> MetadataQueueRunner::images(QString mediaId, QString owner) {
  QPointer<MetadataQueueRunner> self(this);
  MetadataRepository& store = library_.repository().metadata();
  for (const QString& type :
       {QStringLiteral("poster"), QStringLiteral("backdrop"), QStringLiteral("thumbnail")}) {
    const std::optional<ArtworkDescriptor> selected = store.selectedArtwork(mediaId, type);
    if (!selected) continue;
    if (stopped_ || !leaseHeld(mediaId, owner)) co_return;
    QCoro::Task<QString> loading = artwork_->load(*selected);
    co_await std::move(loading);
    if (!self) co_return;
  }
  const QString language = service_ ? service_->language() : store.language();
  const QList<ArtworkDescriptor> logos =
      ArtworkService::orderedLogos(store.artworkCandidates(mediaId), language);
  if (logos.isEmpty() || !valid(mediaId, owner)) co_return;
  QCoro::Task<std::optional<ArtworkDescriptor>> resolving = artwork_->resolveLogo(logos);
  co_await std::move(resolving);
}

QCoro::Task<void> MetadataQueueRunner::fallbackCover(QString mediaId, QString owner,
                                                     std::optional<QString> pendingJob) {
  QPointer<MetadataQueueRunner> self(this);
  MetadataRepository& store = library_.repository().metadata();
  if (store.displayArtwork(mediaId) || store.association(mediaId)) co_return;
  sql::Database& db = library_.repository().library();
  auto first = db.prepare("SELECT id,source,item FROM resources WHERE media_id=? ORDER BY id");
  first.bindAll(mediaId);
  if (!first.step()) co_return;
  const QString resourceId = first.textAt(0);
  ArtworkDescriptor cover;
  cover.id = kCoverPrefix + resourceId;
  cover.type = QStringLiteral("poster");
  cover.source = ResourceRef{first.textAt(1), first.textAt(2)};
  first.reset();
  const int64_t revision = store.revision(mediaId);
  QCoro::Task<QString> loading = artwork_->load(cover);
  try {
    co_await std::move(loading);
  } catch (const std::exception& e) {
    CDL_INFO("metadata") << "No video cover for" << mediaId << ":" << e.what();
    co_return;
  }
  if (!self || !valid(mediaId, owner)) co_return;
  if (library_.repository().metadata().revision(mediaId) != revision) co_return;
  const QString media = mediaId;
  const std::optional<QString> job = pendingJob;
  auto applying = [media, revision, cover, job](LibraryWriteScope& scope) {
    MetadataRepository& metadata = scope.get<LibraryService>().repository().metadata();
    MetadataRecord record;
    record.ref.provider = QStringLiteral("video-cover");
    record.ref.kind = MediaKind::movie;
    record.ref.id = media;
    record.language = QStringLiteral("und");
    record.artwork = {cover};
    const QString operation =
        QStringLiteral("video-cover:") + media + QLatin1Char(':') + QString::number(revision);
    const bool applied =
        metadata.apply(media, record, 0, revision, operation, QStringLiteral("video-cover"));
    if (applied && job) {
      scope.database().execute("UPDATE metadata_jobs SET revision=? WHERE id=? AND revision=?",
                               static_cast<long long>(metadata.revision(media)), *job,
                               static_cast<long long>(revision));
    }
    return applied;
  };
  QCoro::Task<bool> writing = library_.writeDeferred(applying);
  co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
}

// --- services -----------------------------------------------------------------------------------

QCoro::Task<TmdbConfig> MetadataQueueRunner::readConfig() {
  if (options_.readConfig) {
    QCoro::Task<TmdbConfig> reading = options_.readConfig();
    co_return co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  }
  QCoro::Task<TmdbConfig> reading = runnerSettingsConfig(&library_);
  co_return co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
}

QCoro::Task<void> MetadataQueueRunner::registerTmdb() {
  QPointer<MetadataQueueRunner> self(this);
  TmdbConfig config;
  config.cloud = false;
  QCoro::Task<TmdbConfig> reading = readConfig();
  try {
    config = co_await std::move(reading);
  } catch (const std::exception& e) {
    CDL_WARN("metadata") << "The TMDB token could not be read:" << e.what();
  }
  if (!self || onlineReady_ || stopped_) co_return;
  config.token = config.token.trimmed();
  if (!config.cloud && config.token.isEmpty()) co_return;
  auto transport = TmdbTransport::create(config, options_.tmdb);
  registry_->registerCapability(QStringLiteral("tmdb"), std::make_shared<TmdbMetadataPlugin>(
                                                            TmdbTransport::getter(transport),
                                                            TmdbTransport::closer(transport)));
  onlineReady_ = true;
}

QCoro::Task<MetadataService*> MetadataQueueRunner::metadata(bool allowOnline) {
  QPointer<MetadataQueueRunner> self(this);
  if (!service_) {
    if (!registry_) registry_ = std::make_shared<MetadataRegistry>();
    if (allowOnline) {
      QCoro::Task<void> registering = registerTmdb();
      co_await std::move(registering);
      if (!self) co_return nullptr;
    }
    if (!service_) {
      MetadataService::Options options;
      options.registry = registry_;
      options.durableWrites = false;
      options.canApply = [this](const QString& mediaId) { return canApply(mediaId); };
      service_ = std::make_unique<MetadataService>(&library_, &sources_, std::move(options));
    }
  } else if (allowOnline && !onlineReady_) {
    QCoro::Task<void> registering = registerTmdb();
    co_await std::move(registering);
    if (!self) co_return nullptr;
  }
  MetadataService* built = service_.get();
  co_return built;  // g++ 12: see docs/ARCHITECTURE.md
}

QCoro::Task<int> MetadataQueueRunner::reconcile(bool full) {
  QPointer<MetadataQueueRunner> self(this);
  QCoro::Task<void> loading = sources_.load();
  co_await std::move(loading);
  if (!self || closing() || stopped_) co_return 0;
  Json revisions = Json::object();
  QHash<QString, int64_t> revisionMap;
  for (const SourceConfig& config : sources_.configs()) {
    revisions[toStd(config.id)] = config.revision;
    revisionMap.insert(config.id, config.revision);
  }
  if (std::shared_ptr<LibraryWriteWorker> worker = library_.workerWriter()) {
    Json arguments = {{"full", full}, {"revisions", revisions}, {"rule", toStd(kReconcileRule)}};
    QCoro::Task<Json> requesting =
        worker->request(QStringLiteral("metadataReconcile"), std::move(arguments));
    const Json answer = co_await std::move(requesting);
    co_return answer.is_number_integer() ? answer.get<int>() : 0;
  }
  MetadataReconciler::Options options;
  options.full = full;
  options.revisions = revisionMap;
  options.rule = kReconcileRule;
  co_return MetadataReconciler::run(library_.repository().library(),
                                    library_.repository().configuration(), options);
}

void MetadataQueueRunner::stop() {
  stopped_ = true;
  if (service_) service_->cancelActive();
  if (owner_ && !closing()) {
    QCoro::Task<void> releasing = release(*owner_);
    detach(std::move(releasing), QStringLiteral("metadata lease release"));
  }
}

QCoro::Task<void> MetadataQueueRunner::dispose() {
  QPointer<MetadataQueueRunner> self(this);
  if (disposed_) co_return;
  disposed_ = true;
  stop();
  if (artwork_) artwork_->dispose();
  if (service_) {
    QCoro::Task<void> disposing = service_->dispose();
    co_await std::move(disposing);
  }
}

}  // namespace cdl
