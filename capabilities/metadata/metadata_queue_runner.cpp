/*
 * Works through the queue of media items whose metadata is still to be found, in batches that hold
 * their items under one owner string. runBatch sets up the owner and cleans up, batchLoop claims
 * items one after another, process decides what an item needs, handleFailure turns an exception
 * into a queue state, and finish writes the outcome. The members owner_, currentMediaId_,
 * claimNext_, nextItem_ and lastFailureCode_ carry the running batch's state between these
 * coroutines. A co_await may outlast the runner or the lease, so code that goes on to use members
 * checks a QPointer to itself first, and often the lease too.
 */
#include "capabilities/metadata/metadata_queue_runner.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <algorithm>
#include <utility>

#include "capabilities/artwork/artwork_service.h"
#include "capabilities/metadata/metadata_queue_runner_parts.h"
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

// Codes that handleFailure retries even when the exception itself says that it is not retryable.
bool runnerRetryableCode(const QString& code) {
  static const QStringList codes = {
      QStringLiteral("networkUnavailable"), QStringLiteral("timeout"),
      QStringLiteral("rateLimited"),        QStringLiteral("conflict"),
      QStringLiteral("cancelled"),          QStringLiteral("metadataFailed")};
  return codes.contains(code);
}

// True when there is at least one name and all of them end in an audio extension, in upper or
// lower case: "a.mp3" with "b.FLAC" passes, "a.mp3" with "b.mkv" does not. The empty list needs
// its own test because all_of is true for it, and process would then skip items that have no
// resources.
bool runnerAudioOnly(const QStringList& names) {
  static const QRegularExpression audio(QStringLiteral("\\.(mp3|flac|wav|ogg|m4a)$"),
                                        QRegularExpression::CaseInsensitiveOption);
  if (names.isEmpty()) return false;
  return std::all_of(names.begin(), names.end(),
                     [](const QString& name) { return audio.match(name).hasMatch(); });
}

// The default TMDB configuration: the "metadata" settings of the library's configuration
// database and the secure store, as the TMDB settings write them.
QCoro::Task<TmdbConfig> runnerSettingsConfig(LibraryService* library) {
  // Both callbacks hold the bare library pointer, so the library has to stay alive until the
  // configuration has been read.
  TmdbSettingReader reader = [library](const QString& key, const QString& fallback) {
    return library->repository().metadata().setting(key, fallback);
  };
  TmdbSettingWriter writer = [library](const QString& key, const QString& value) {
    library->repository().metadata().setSetting(key, value);
  };
  QCoro::Task<TmdbConfig> reading = TmdbConfig::fromSettings(std::move(reader), std::move(writer));
  co_return co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
}

// Answers with an empty list when the service is already gone. The reference is taken by value so
// that it lives in this coroutine's frame while the lookup is suspended.
QCoro::Task<QStringList> runnerAlternativeTitles(QPointer<MetadataService> service,
                                                 MetadataRef ref) {
  if (!service) co_return QStringList();
  QCoro::Task<QStringList> lookup = service->alternativeTitles(std::move(ref));
  co_return co_await std::move(lookup);  // g++ 12: see docs/ARCHITECTURE.md
}

// A free function that takes the library and not the runner, so runBatch can still give the leases
// back after the runner has been destroyed. The owner is passed by value for the same reason; the
// library must outlive the write.
QCoro::Task<void> runnerReleaseLeases(LibraryService& library, QString owner) {
  const QString who = owner;
  auto releasing = [who](LibraryWriteScope& scope) {
    return MetadataQueue(scope.database()).release(who);
  };
  QCoro::Task<int> writing = runnerWrite(library, releasing);
  co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
}

}  // namespace

MetadataQueueRunner::MetadataQueueRunner(LibraryService& library, SourceManager& sources,
                                         MetadataQueueRunnerOptions options, QObject* parent)
    : QObject(parent), library_(library), sources_(sources), options_(std::move(options)) {
  // The callback captures the library pointer and not this, and asks for the retained artwork at
  // each call instead of fixing the list at construction.
  LibraryService* lib = &library_;
  ArtworkServiceOptions artworkOptions = options_.artwork;
  artworkOptions.retainedArtwork = [lib] { return lib->repository().metadata().retainedArtwork(); };
  artworkOptions.retainedLibraryPath = library_.repository().databasePath();
  artwork_ = std::make_unique<ArtworkService>(&sources_, std::move(artworkOptions));
}

MetadataQueueRunner::~MetadataQueueRunner() { stopped_ = true; }

// Joins the current time in milliseconds times 1000 with a random number: at 1700000000000 ms the
// owner starts with "1700000000000000-". The random part keeps two owners made in the same
// millisecond apart.
QString MetadataQueueRunner::newOwner() {
  const qint64 micros = QDateTime::currentMSecsSinceEpoch() * 1000;
  return QString::number(micros) + QLatin1Char('-') +
         QString::number(QRandomGenerator::system()->generate());
}

MetadataQueue MetadataQueueRunner::queue() {
  return MetadataQueue(library_.repository().library());
}

bool MetadataQueueRunner::closing() const { return library_.isClosing(); }

// A queue that cannot be read counts as a lease that is not held, so callers drop the item instead
// of writing to it without knowing who owns it.
bool MetadataQueueRunner::leaseHeld(const QString& mediaId, const QString& owner) {
  if (closing()) return false;
  try {
    return queue().owns(mediaId, owner);
  } catch (const std::exception& e) {
    CDL_WARN("metadata") << "The queue could not be read:" << e.what();
    return false;
  }
}

// The test to repeat after a co_await in process: meanwhile the runner may have been stopped, the
// library may be closing or the lease may have passed on.
bool MetadataQueueRunner::valid(const QString& mediaId, const QString& owner) {
  return !stopped_ && !closing() && leaseHeld(mediaId, owner);
}

// Handed to MetadataService as its canApply option. It holds only for the item the batch is
// working on now and under the batch's own owner, so it turns false between items and once
// runBatch has cleared owner_.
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
  // The matcher may ask for titles after a suspension, when the service can be gone; the guarded
  // pointer then yields an empty list instead of a dangling access.
  QPointer<MetadataService> guarded(service);
  // The lambda is no coroutine itself. It copies the guarded pointer and the reference into the
  // frame of runnerAlternativeTitles, so the lookup depends neither on the lambda nor on the
  // candidate staying alive.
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

// Runs one batch at a time: a call made while owner_ is set returns at once, as does one made
// after stop or while the library is closing. An exception from the loop is kept until the cleanup
// is done and then thrown on to the caller.
QCoro::Task<void> MetadataQueueRunner::runBatch(bool allowOnline) {
  if (stopped_ || closing() || owner_) co_return;
  QPointer<MetadataQueueRunner> self(this);
  QPointer<LibraryService> library(&library_);
  const QString owner = newOwner();
  // Set before the first suspension, which is what keeps a second call from starting a batch
  // alongside this one.
  owner_ = owner;
  const QString token = QStringLiteral("metadata:") + owner;
  library_.beginMetadataWork(token);
  // C++ does not allow co_await inside a catch block, so the exception is stored here and the
  // awaiting cleanup follows outside the handler. The same pattern returns in batchLoop.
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
      // Detached and not awaited, so the work token ends without waiting for the leases to be
      // written back.
      if (!library->isClosing())
        detach(runnerReleaseLeases(*library, owner), QStringLiteral("metadata lease release"));
      library->endMetadataWork(token);
    }
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  // A release that fails is only logged, so it cannot hide the batch's own exception, which is
  // thrown at the end.
  if (!closing()) {
    QCoro::Task<void> releasing = release(owner);
    try {
      co_await std::move(releasing);
    } catch (const std::exception& e) {
      CDL_WARN("metadata") << "The batch's leases were not given back:" << e.what();
    }
    if (!self) co_return;
  }
  // Clearing owner_ lets the next runBatch start and makes canApply refuse late results of this
  // batch.
  if (owner_ == owner) owner_.reset();
  currentMediaId_.reset();
  claimNext_.reset();
  nextItem_.reset();  // released with the batch's leases
  library_.endMetadataWork(token);
  if (failure) std::rethrow_exception(failure);
}

// Takes up to kBatchItems items and starts none once kBatchClaimWindow has passed. The window
// limits only the start: an item already under way runs to its end.
QCoro::Task<void> MetadataQueueRunner::batchLoop(QString owner, bool allowOnline) {
  QPointer<MetadataQueueRunner> self(this);
  const auto deadline = std::chrono::steady_clock::now() + kBatchClaimWindow;
  networkDown_ = false;
  for (int taken = 0; taken < kBatchItems; ++taken) {
    if (std::chrono::steady_clock::now() >= deadline || stopped_ || closing()) break;
    // The finish of the previous item may already have claimed this one. Taking it with exchange
    // empties the slot, so the same row is not processed twice; a separate claim is needed only
    // when the slot was empty.
    std::optional<MetadataQueueItem> row = std::exchange(nextItem_, std::nullopt);
    if (!row) {
      QCoro::Task<std::optional<MetadataQueueItem>> claiming = claim(owner, allowOnline);
      row = co_await std::move(claiming);
      if (!self) co_return;
    }
    if (!row) break;
    currentMediaId_ = row->mediaId;
    // Offers finish the right to claim the next item in its own transaction. The last item of a
    // batch gets no offer: if kBatchItems were 3, taken 0 and 1 would set it, while taken 2 gives
    // 3 < 3 and leaves it empty.
    if (taken + 1 < kBatchItems) claimNext_ = ClaimNext{allowOnline, deadline};
    std::exception_ptr failed;
    QCoro::Task<void> processing = process(row->mediaId, owner, row->phase, allowOnline);
    try {
      co_await std::move(processing);
    } catch (...) {
      failed = std::current_exception();
    }
    if (!self) co_return;
    // Cleared after each item, so the tests below see a code only if this very item failed and
    // handleFailure recorded it.
    lastFailureCode_.reset();
    if (failed) {
      std::exception_ptr unhandled;
      // Handling a failure writes to the database and can itself throw. Such an exception ends the
      // batch and travels up through runBatch, while a failure that was handled lets the loop go
      // on to the next item.
      QCoro::Task<void> handling = handleFailure(row->mediaId, owner, allowOnline, failed);
      try {
        co_await std::move(handling);
      } catch (...) {
        unhandled = std::current_exception();
      }
      if (!self) co_return;
      claimNext_.reset();
      if (unhandled) {
        currentMediaId_.reset();
        library_.notifyChanged();
        std::rethrow_exception(unhandled);
      }
    }
    // An item can end without any finish, for instance when it has no row in memberships or has
    // lost its lease. The offer must not outlive it.
    claimNext_.reset();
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
    // Getting here means that the item did not fail with networkUnavailable, and a probing batch
    // takes that as the network being back. finishPlan claims nothing ahead while probing_ is set,
    // so the next claim comes after this write.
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

// Turns the exception into a code and a retry decision, tries to give the item a video cover, and
// finishes it. Without the lease it records nothing, and lastFailureCode_ stays empty.
QCoro::Task<void> MetadataQueueRunner::handleFailure(QString mediaId, QString owner,
                                                     bool allowOnline, std::exception_ptr error) {
  QPointer<MetadataQueueRunner> self(this);
  if (!leaseHeld(mediaId, owner)) co_return;
  QString code = QStringLiteral("metadataFailed");
  bool says = true;
  // Rethrowing is how the stored exception gets sorted by type. One that is not a std::exception
  // passes through both handlers and ends the batch.
  try {
    std::rethrow_exception(error);
  } catch (const PluginException& e) {
    code = e.code();
    says = e.retryable();
    CDL_INFO("metadata") << "Identification of" << mediaId << "failed:" << code;
  } catch (const std::exception& e) {
    CDL_WARN("metadata") << "Identification of" << mediaId << "failed:" << e.what() << "-"
                         << metadataRunnerText(MetadataRunnerText::backgroundFailed);
  }
  // Recorded before finish runs, because finishPlan reads it and claims no further item after
  // networkUnavailable.
  lastFailureCode_ = code;
  // Missing authorization is not retried, whatever the exception says. Otherwise either side is
  // enough: "timeout" with retryable() false still counts as retryable, because the list above
  // contains it.
  const bool retryable =
      code != QLatin1String("authRequired") && (says || runnerRetryableCode(code));
  if (allowOnline && !stopped_ && leaseHeld(mediaId, owner)) {
    // Extras get no video cover. When the evidence cannot be read the flag stays false, so the
    // cover is still tried.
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
  // Making the cover may have suspended for a while, so the lease is checked again before the
  // state is written.
  if (stopped_ || !leaseHeld(mediaId, owner)) co_return;
  Finish how;
  how.error = code;
  how.retryable = retryable;
  // "authRequired" gives waitingConfiguration, "timeout" gives queued, and a code that is neither
  // listed nor marked retryable gives failed.
  const QString state = code == QLatin1String("authRequired")
                            ? QStringLiteral("waitingConfiguration")
                            : (retryable ? QStringLiteral("queued") : QStringLiteral("failed"));
  QCoro::Task<bool> finishing = finish(mediaId, owner, state, how);
  co_await std::move(finishing);
}

// Gathers all that the write needs while the runner's members are still at hand. finishIn then
// works from this copy alone and can run even if the runner has gone.
MetadataQueueRunner::FinishPlan MetadataQueueRunner::finishPlan(const QString& mediaId,
                                                                const QString& owner,
                                                                const QString& state,
                                                                const Finish& how) {
  FinishPlan plan{mediaId, owner, state, how.delay, how, std::nullopt};
  if (how.retryable) {
    int64_t attempts = 0;
    if (const auto row = queue().item(mediaId)) attempts = row->attempts;
    // The longer of the two delays wins: a requested 5 against a policy delay of 60 gives 60. A
    // row that is not found counts as zero attempts.
    plan.delay = std::max(plan.delay, MetadataRetryPolicy().delay(attempts));
  }
  // The batch's next item is claimed in the same transaction, unless the batch ends after this
  // one or waits for the network.
  if (claimNext_ && !stopped_ && !closing() && !probing_ &&
      lastFailureCode_ != QLatin1String("networkUnavailable") &&
      std::chrono::steady_clock::now() < claimNext_->until)
    plan.claimOnline = claimNext_->allowOnline;
  return plan;
}

MetadataQueueRunner::FinishAnswer MetadataQueueRunner::finishIn(LibraryWriteScope& scope,
                                                                const FinishPlan& plan) {
  MetadataQueue queue(scope.database());
  FinishAnswer answer;
  const Finish& fields = plan.how;
  answer.first = queue.finish(plan.mediaId, plan.owner, plan.state, plan.delay, fields.error,
                              fields.job, fields.phase, fields.retryable);
  // Without an offer only the finish is written, and batchLoop makes a separate claim if it goes
  // on.
  if (!plan.claimOnline) return answer;
  // A claim that fails leaves the finish standing; the batch claims again and meets it there.
  runnerSavepoint(scope, "claim_next", "The next item was not claimed with the finish:",
                  [&] { answer.second = queue.claim(plan.owner, *plan.claimOnline); });
  return answer;
}

QCoro::Task<bool> MetadataQueueRunner::finish(QString mediaId, QString owner, QString state,
                                              Finish how) {
  const FinishPlan plan = finishPlan(mediaId, owner, state, how);
  // An offer serves one finish only. If the write throws, handleFailure finishes the same item
  // again, and that second finish must not claim ahead as well.
  claimNext_.reset();
  QPointer<MetadataQueueRunner> self(this);
  auto finishing = [plan](LibraryWriteScope& scope) { return finishIn(scope, plan); };
  QCoro::Task<FinishAnswer> writing = runnerWrite(library_, finishing, false);
  auto answer = co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
  // If the runner is gone the claimed row is not kept here; it stays under the batch's owner,
  // whose leases runBatch gives back.
  if (self && answer.second) nextItem_ = std::move(answer.second);
  co_return answer.first;
}

// --- one item -----------------------------------------------------------------------------------

QCoro::Task<void> MetadataQueueRunner::process(QString mediaId, QString owner, int phase,
                                               bool allowOnline) {
  QPointer<MetadataQueueRunner> self(this);
  sql::Database& db = library_.repository().library();
  // An item without a membership is left without a finish; its lease goes back with the batch's
  // others.
  if (!db.queryInt("SELECT 1 FROM memberships WHERE media_id=?", mediaId)) co_return;

  QStringList names;
  QStringList sourceIds;
  {
    // The enclosing block destroys the statement before the first co_await, so no read stays open
    // across a suspension.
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
  // The self test has to come first: metadata returns null when the runner is gone, and valid
  // reads members.
  if (!self || !valid(mediaId, owner)) co_return;
  MetadataRepository& store = library_.repository().metadata();
  std::optional<MetadataRef> association = store.association(mediaId);

  // Phase 1 marks an item that needs no sidecar import any more, so it goes straight to the
  // association.
  if (phase != 1 && hasResources) {
    // One resource on an SMB source is enough to put off the whole item when the network may not
    // be used. It is queued with phase 2, which passes the test above again, so the sidecars are
    // still imported in an online pass.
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
    // Sidecars that left a choice open end the item here, tied to that job, instead of letting an
    // online lookup decide.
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
    // The import may have created or replaced the association read earlier.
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
    // Other providers, such as "tmdb", count as identified only when an "nfo:" observation of the
    // same item is compatible with the association.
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
    // Only an extra without an association is handled as one; with an association it goes through
    // the ordinary steps below.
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
    // Online work is allowed, but no TMDB plugin is registered. The item is finished directly and
    // no exception is thrown, so no failure code is set and the batch goes on.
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
  // Offline, the artwork is loaded only if no candidate needs the network, which means a remote
  // address or a source whose kind does not browse files. A single such candidate sends the whole
  // item back to the queue, while an item without candidates may go on.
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
  // Reached when sidecars confirmed a TMDB association whose details are incomplete. Offline the
  // item is queued again; online without a registered plugin it waits for configuration with
  // "authRequired".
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

// --- services -----------------------------------------------------------------------------------

QCoro::Task<TmdbConfig> MetadataQueueRunner::readConfig() {
  if (options_.readConfig) {
    QCoro::Task<TmdbConfig> reading = options_.readConfig();
    co_return co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  }
  QCoro::Task<TmdbConfig> reading = runnerSettingsConfig(&library_);
  co_return co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
}

// Registers the TMDB plugin at most once and returns quietly when there is nothing to register
// with. onlineReady_ then stays false, so the next online call of metadata tries again and finds a
// token entered in the meantime.
QCoro::Task<void> MetadataQueueRunner::registerTmdb() {
  QPointer<MetadataQueueRunner> self(this);
  TmdbConfig config;
  // Set explicitly so that a failed read, which leaves this value in place, is not taken for a
  // cloud configuration that works without a token.
  config.cloud = false;
  QCoro::Task<TmdbConfig> reading = readConfig();
  try {
    config = co_await std::move(reading);
  } catch (const std::exception& e) {
    CDL_WARN("metadata") << "The TMDB token could not be read:" << e.what();
  }
  // Another call may have registered the plugin while the settings were being read.
  if (!self || onlineReady_ || stopped_) co_return;
  config.token = config.token.trimmed();
  // A token of blanks alone is empty after trimming and counts as none.
  if (!config.cloud && config.token.isEmpty()) co_return;
  auto transport = TmdbTransport::create(config, options_.tmdb);
  registry_->registerCapability(QStringLiteral("tmdb"), std::make_shared<TmdbMetadataPlugin>(
                                                            TmdbTransport::getter(transport),
                                                            TmdbTransport::closer(transport)));
  onlineReady_ = true;
}

// Builds the service on first use and answers null only when the runner was destroyed while
// waiting.
QCoro::Task<MetadataService*> MetadataQueueRunner::metadata(bool allowOnline) {
  QPointer<MetadataQueueRunner> self(this);
  if (!service_) {
    if (!registry_) registry_ = std::make_shared<MetadataRegistry>();
    if (allowOnline) {
      QCoro::Task<void> registering = registerTmdb();
      co_await std::move(registering);
      if (!self) co_return nullptr;
    }
    // Tested again because another call may have built the service during the suspension above.
    if (!service_) {
      MetadataService::Options options;
      options.registry = registry_;
      options.durableWrites = false;
      options.canApply = [this](const QString& mediaId) { return canApply(mediaId); };
      service_ = std::make_unique<MetadataService>(&library_, &sources_, std::move(options));
    }
  } else if (allowOnline && !onlineReady_) {
    // The service was built before TMDB was available. It holds the same registry object, so
    // registering the plugin now reaches it without building it anew.
    QCoro::Task<void> registering = registerTmdb();
    co_await std::move(registering);
    if (!self) co_return nullptr;
  }
  MetadataService* built = service_.get();
  co_return built;  // g++ 12: see docs/ARCHITECTURE.md
}

// Runs the reconciliation in the write worker if the library has one, and otherwise directly on
// its databases. Both ways get the same full flag, rule and source revisions, which is why the
// revisions are collected as JSON for the request and as a hash for the direct call. Stopping or
// closing during the load gives 0.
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
    // No member is used after this point, so the runner may go while the worker answers. An answer
    // that is not an integer counts as 0.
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

// The flag is set first, so work that resumes because of the cancellation already finds the runner
// stopped. owner_ stays set; the running batch clears it when it unwinds.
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
  // Set before the first suspension, so a second call returns at once, even while the first still
  // waits for the service.
  disposed_ = true;
  stop();
  if (artwork_) artwork_->dispose();
  if (service_) {
    QCoro::Task<void> disposing = service_->dispose();
    co_await std::move(disposing);
  }
}

}  // namespace cdl
