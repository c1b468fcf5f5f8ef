/*
 * Turns library changes, priority requests, a steady tick and returns to the foreground into
 * refresh passes that keep metadata identification moving. A pass reloads the sources, swaps the
 * queue runner when the settings key changed, reconciles if needed, then hands the work to the
 * background scheduler or detaches one batch. A finished batch schedules the next refresh, so the
 * loop runs until nothing is ready. refreshing_ and batch_ keep passes and batches from
 * overlapping, and waitingForNetwork_ limits batches to offline work until a probe clears it. The
 * runtime can be destroyed while a coroutine is suspended, so a QPointer is checked before members
 * are used again.
 */
#include "capabilities/metadata/metadata_runtime.h"

#include <QGuiApplication>
#include <QNetworkInformation>
#include <QPointer>

#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "data/metadata/metadata_queue.h"
#include "data/metadata/metadata_repository.h"

namespace cdl {

MetadataRuntime::MetadataRuntime(LibraryService& library, SourceManager& sources, Options options,
                                 QObject* parent)
    : QObject(parent), library_(library), sources_(sources), options_(std::move(options)) {
  if (!options_.scheduler) options_.scheduler = std::make_unique<AndroidMetadataScheduler>();
  if (!options_.createRunner) {
    // The default factory captures the two services and not the runtime; both must outlive the
    // runners it makes.
    LibraryService* lib = &library_;
    SourceManager* src = &sources_;
    options_.createRunner = [lib, src] {
      return std::make_unique<MetadataQueueRunner>(*lib, *src);
    };
  }
  refreshTimer_.setSingleShot(true);
  refreshTimer_.setInterval(kDebounce);
  connect(&refreshTimer_, &QTimer::timeout, this,
          [this] { detach(refreshQuietly(), QStringLiteral("metadata refresh")); });
  tickTimer_.setInterval(kTick);
  connect(&tickTimer_, &QTimer::timeout, this, [this] { scheduleRefresh(); });
  probeTimer_.setSingleShot(true);
  probeTimer_.setInterval(options_.networkProbe.value_or(kNetworkProbe));
  connect(&probeTimer_, &QTimer::timeout, this, [this] { probeNetwork(); });
}

MetadataRuntime::~MetadataRuntime() {
  // A destructor cannot await, so the runner is only told to stop; dispose() is the way to wait
  // for it.
  if (runner_) runner_->stop();
}

bool MetadataRuntime::closing() const { return library_.isClosing(); }

QCoro::Task<void> MetadataRuntime::start() {
  // A second call finishes at once, even if the first is still waiting for the scheduler or its
  // refresh.
  if (started_) co_return;
  started_ = true;
  QPointer<MetadataRuntime> self(this);
  if (qGuiApp) {
    lifecycle_ = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                         [this](Qt::ApplicationState state) {
                           if (state == Qt::ApplicationActive) resumed();
                         });
  }
  changes_ = connect(&library_, &LibraryService::changed, this, [this] {
    if (disposed_ || closing()) return;
    try {
      // One dirty row is enough to ask for a reconcile. The answer replaces the flag's earlier
      // value, so a change that left nothing dirty does not cause one.
      reconcilePending_ = library_.repository()
                              .library()
                              .queryInt("SELECT 1 FROM metadata_dirty LIMIT 1")
                              .has_value();
    } catch (const std::exception& e) {
      CDL_WARN("metadata") << "The dirty marks could not be read:" << e.what();
      // Unreadable marks count as dirty: a needless reconcile only costs time, while a skipped one
      // would leave changes unnoticed.
      reconcilePending_ = true;
    }
    scheduleRefresh();
  });
  priorities_ =
      connect(&library_, &LibraryService::priorityRequested, this, [this] { scheduleRefresh(); });
  tickTimer_.start();
  QCoro::Task<void> initializing = options_.scheduler->initialize();
  try {
    co_await std::move(initializing);
  } catch (const std::exception& e) {
    CDL_INFO("metadata") << "No background scheduling:" << e.what();
  }
  if (!self) co_return;
  // Asked once, after initialize() has ended or failed. Until then the flag is false and a pass
  // started by a timer runs its batches in this process.
  backgroundScheduling_ = options_.scheduler->available();
  if (disposed_) co_return;
  QCoro::Task<void> refreshing = refreshQuietly();
  co_await std::move(refreshing);
}

void MetadataRuntime::scheduleRefresh() {
  // Requests during a batch can be dropped because runBatch calls this again at its end. Otherwise
  // each request restarts the wait: changes at 0, 150 and 300 ms give one refresh at 500 ms.
  if (disposed_ || closing() || batch_) return;
  refreshTimer_.start();  // restarts a pending debounce
}

void MetadataRuntime::resumed() {
  if (disposed_ || closing()) return;
  library_.checkExternalChanges();
  detach(refreshQuietly(), QStringLiteral("metadata refresh"));
}

QCoro::Task<void> MetadataRuntime::refreshQuietly() {
  QPointer<MetadataRuntime> self(this);
  QCoro::Task<void> refreshing = refresh();
  try {
    co_await std::move(refreshing);
  } catch (const std::exception& e) {
    // A pass that failed anywhere leaves the reconcile to the next pass (tick, change, request).
    if (!self) co_return;
    CDL_WARN("metadata") << "A metadata refresh pass failed:" << e.what();
    reconcilePending_ = true;
    ++failedPasses_;
    Q_EMIT refreshed(true);
  }
}

QCoro::Task<void> MetadataRuntime::refresh() {
  // A call during a running pass returns at once: it neither waits for that pass nor emits
  // refreshed.
  if (disposed_ || closing() || refreshing_) co_return;
  QPointer<MetadataRuntime> self(this);
  refreshing_ = true;
  // The failure is held back so that refreshing_ is cleared on this path too; left set, it would
  // turn away later passes.
  std::exception_ptr failure;
  QCoro::Task<void> passing = refreshPass();
  try {
    co_await std::move(passing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  refreshing_ = false;
  if (failure) std::rethrow_exception(failure);
  ++passes_;
  Q_EMIT refreshed(false);
}

QString MetadataRuntime::settingsKey() {
  MetadataRepository& store = library_.repository().metadata();
  // Language en and revision 2 give "en:2". A change in either part makes refreshPass replace the
  // runner.
  return store.setting(QStringLiteral("language")) + QLatin1Char(':') +
         store.setting(QStringLiteral("tmdbRevision"));
}

QString MetadataRuntime::reconcileSignature(const QString& settings) {
  QStringList entries{settings};
  // With settings "en:2" and one enabled source "local" at revision 3 the signature is
  // "en:2|local:3:true". Adding, removing, disabling, editing or reordering sources changes it.
  for (const SourceConfig& config : sources_.configs()) {
    entries << config.id + QLatin1Char(':') + QString::number(config.revision) + QLatin1Char(':') +
                   (config.enabled ? QStringLiteral("true") : QStringLiteral("false"));
  }
  return entries.join(QLatin1Char('|'));
}

QCoro::Task<void> MetadataRuntime::refreshPass() {
  QPointer<MetadataRuntime> self(this);
  QCoro::Task<void> reloading = sources_.reload();
  co_await std::move(reloading);
  if (!self || disposed_ || closing()) co_return;

  const QString settings = settingsKey();
  // settingsKey_ is empty on the first pass, so the comparison fails and a runner is made; the
  // code below relies on runner_ being set.
  if (settings != settingsKey_) {
    // The old runner is moved aside and the new one installed without a suspension between, so a
    // batch starting during the awaits below gets the new one.
    std::unique_ptr<MetadataQueueRunner> previous = std::move(runner_);
    runner_ = options_.createRunner();
    if (settingsKey_) {
      // New token, mode or language: what waited for configuration or failed gets its turn.
      auto unblock = [](LibraryWriteScope& scope) {
        return MetadataQueue(scope.database()).retryBlocked();
      };
      QCoro::Task<int> unblocking = library_.write(unblock);
      co_await std::move(unblocking);
      if (!self) co_return;
    }
    // Stored only after the unblocking write succeeded. If that write throws, the next pass still
    // sees a changed key and tries again.
    settingsKey_ = settings;
    if (previous) {
      QCoro::Task<void> disposing = previous->dispose();
      co_await std::move(disposing);
      if (!self) co_return;
      // A batch of the old runner may still be unwinding: the runner stays until it ends.
      if (previous->running()) retired_.push_back(std::move(previous));
    }
  }

  const QString signature = reconcileSignature(settings);
  if (reconcilePending_ || signature != reconcileKey_) {
    // A changed signature asks for a full reconcile, as does the first pass, where reconcileKey_
    // is empty. Dirty marks alone ask for a partial one.
    const bool full = signature != reconcileKey_;
    // Cleared before the await, so a library change that arrives during the reconcile can set it
    // again and is not lost.
    reconcilePending_ = false;
    QCoro::Task<int> reconciling = runner_->reconcile(full);
    try {
      co_await std::move(reconciling);
    } catch (...) {
      if (self) reconcilePending_ = true;
      throw;
    }
    if (!self) co_return;
    // This is the signature taken before the reconcile; a source edited meanwhile gives a
    // different one on the next pass.
    reconcileKey_ = signature;
  }
  if (disposed_ || closing()) co_return;

  MetadataQueue queue(library_.repository().library());
  // With a background scheduler the pass ends here and starts no batch in this process.
  if (backgroundScheduling_) {
    if (queue.pending()) {
      QCoro::Task<void> scheduling = options_.scheduler->schedule(queue.pending(false));
      co_await std::move(scheduling);
    }
    co_return;
  }
  if (waitingForNetwork_) {
    // While identification waits, the work that needs no network (files beside the media, frames
    // for covers) goes on in offline batches.
    if (!batch_ && queue.readyOffline()) {
      batch_ = true;
      detach(runBatch(false), QStringLiteral("metadata offline batch"));
    }
    co_return;
  }
  if (!batch_ && queue.ready()) {
    // Raised before the coroutine starts, so no other pass can start a second batch; runBatch
    // lowers it when it ends.
    batch_ = true;
    detach(runBatch(), QStringLiteral("metadata batch"));
  }
}

QCoro::Task<void> MetadataRuntime::runBatch(bool allowOnline) {
  QPointer<MetadataRuntime> self(this);
  // A refresh may retire this runner while its batch is suspended, so it is followed by its own
  // pointer and not through runner_.
  QPointer<MetadataQueueRunner> runner(runner_.get());
  if (runner) {
    QCoro::Task<void> running = runner->runBatch(allowOnline);
    try {
      co_await std::move(running);
    } catch (const std::exception& e) {
      CDL_WARN("metadata") << "A metadata batch failed:" << e.what();
    }
  }
  if (!self) co_return;
  if (!allowOnline && waitingForNetwork_ && !disposed_ && !closing()) {
    // What the offline batch made ready for identification waits for the network too.
    const std::chrono::milliseconds delay = options_.networkProbe.value_or(kNetworkProbe);
    QCoro::Task<int> marking = library_.write([delay](LibraryWriteScope& scope) {
      return MetadataQueue(scope.database()).waitForNetwork(delay);
    });
    try {
      co_await std::move(marking);
    } catch (const std::exception& e) {
      if (self) CDL_WARN("metadata") << "Items could not be marked as waiting:" << e.what();
    }
    if (!self) co_return;
    library_.notifyChanged();
  }
  // Only the current runner's verdict counts; one replaced during the batch worked with older
  // settings.
  if (runner && runner == runner_.get() && runner->networkDown() && !disposed_ && !closing())
    waitForNetwork();
  batch_ = false;
  std::erase_if(retired_,
                [](const std::unique_ptr<MetadataQueueRunner>& old) { return !old->running(); });
  Q_EMIT batchFinished();
  // Must follow the reset of batch_, or the guard in scheduleRefresh would drop the request and
  // leave the next batch to the tick.
  scheduleRefresh();
}

void MetadataRuntime::waitForNetwork() {
  waitingForNetwork_ = true;
  CDL_INFO("metadata") << "Identification waits for the network";
  followReachability();
  probeTimer_.start();
}

// The system's own word that the network is back probes at once; without it (no backend, or a
// namespace it cannot see into) the minute's probe still runs.
void MetadataRuntime::followReachability() {
  if (followingReachability_) return;
  // Set before the backend is loaded, so a failed load is not repeated each time the network goes
  // away.
  followingReachability_ = true;
  if (!QNetworkInformation::instance() &&
      !QNetworkInformation::loadBackendByName(QStringLiteral("glib")))
    return;
  connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
          [this](QNetworkInformation::Reachability reachability) {
            if (waitingForNetwork_ && reachability == QNetworkInformation::Reachability::Online)
              probeNetwork();
          });
}

void MetadataRuntime::probeNetwork() {
  if (!waitingForNetwork_ || disposed_ || closing()) return;
  // The reachability signal can get here before the timer fires; stopping the timer avoids a
  // second probe right behind the first.
  probeTimer_.stop();
  detach(probeQueue(), QStringLiteral("metadata network probe"));
}

QCoro::Task<void> MetadataRuntime::probeQueue() {
  QPointer<MetadataRuntime> self(this);
  auto dueNow = [](LibraryWriteScope& scope) {
    return MetadataQueue(scope.database()).probeNetwork();
  };
  QCoro::Task<int> writing = library_.write(dueNow);
  try {
    co_await std::move(writing);
  } catch (const std::exception& e) {
    if (!self) co_return;
    CDL_WARN("metadata") << "The network probe could not be queued:" << e.what();
    // The timer fires once per start, so without a restart a failed write would end the timed
    // probes while the queue still waits.
    probeTimer_.start();
    co_return;
  }
  if (!self || disposed_) co_return;
  // Cleared before the outcome is known. If the network is still down, the next batch reports it
  // and runBatch starts the wait again.
  waitingForNetwork_ = false;
  if (runner_) runner_->probeNetwork();
  scheduleRefresh();
}

QCoro::Task<void> MetadataRuntime::dispose() {
  if (disposed_) co_return;
  // Set before the first suspension so that timers, signals and resumed coroutines find it. A
  // second dispose() returns without waiting for the first.
  disposed_ = true;
  probeTimer_.stop();
  refreshTimer_.stop();
  tickTimer_.stop();
  disconnect(lifecycle_);
  disconnect(changes_);
  disconnect(priorities_);
  if (runner_) {
    QCoro::Task<void> disposing = runner_->dispose();
    co_await std::move(disposing);
  }
}

}  // namespace cdl
