#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capabilities/metadata/metadata_queue_runner.h"

namespace cdl {

class LibraryService;
class SourceManager;

// The platform's background work scheduler for identification. Desktop systems have none: it
// answers that background scheduling is unavailable and scheduling does nothing.
class AndroidMetadataScheduler {
 public:
  virtual ~AndroidMetadataScheduler() = default;
  virtual QCoro::Task<void> initialize() { co_return; }
  virtual bool available() const { return false; }
  // collect: offline collecting, rather than online identification, is what remains.
  virtual QCoro::Task<void> schedule(bool collect = true) {
    Q_UNUSED(collect);
    co_return;
  }
};

// Keeps identification going while a window is open: reconciles the queue when sources or
// settings change, and starts the runner's batches one after another on library changes,
// priority requests, a 15 s tick and the application's return to the foreground. Main thread.
class MetadataRuntime : public QObject {
  Q_OBJECT
 public:
  using RunnerFactory = std::function<std::unique_ptr<MetadataQueueRunner>()>;
  static constexpr std::chrono::milliseconds kDebounce{200};
  static constexpr std::chrono::milliseconds kTick{15'000};
  // While the network cannot be reached, how often one item tries it again.
  static constexpr std::chrono::milliseconds kNetworkProbe{60'000};

  struct Options {
    // Makes a runner over the runtime's library and sources (the default options when unset).
    RunnerFactory createRunner;
    std::unique_ptr<AndroidMetadataScheduler> scheduler;
    std::optional<std::chrono::milliseconds> networkProbe;  // kNetworkProbe when unset
  };

  MetadataRuntime(LibraryService& library, SourceManager& sources, Options options = {},
                  QObject* parent = nullptr);
  ~MetadataRuntime() override;

  // Once only: subscribes, starts the tick, asks the scheduler and runs the first refresh.
  QCoro::Task<void> start();
  // One refresh pass; its failure reaches the caller.
  QCoro::Task<void> refresh();
  // The application came back to the foreground: look for others' changes, refresh now.
  void resumed();
  QCoro::Task<void> dispose();

  MetadataQueueRunner* runner() const { return runner_.get(); }
  bool batchRunning() const { return batch_; }
  bool refreshing() const { return refreshing_; }
  bool reconcilePending() const { return reconcilePending_; }
  const std::optional<QString>& reconcileKey() const { return reconcileKey_; }
  bool refreshScheduled() const { return refreshTimer_.isActive(); }
  // Identification waits for the network: no batch starts until a probe (once a minute, or
  // when the system says it is online again) gets an answer.
  bool waitingForNetwork() const { return waitingForNetwork_; }
  // Refresh passes that ran to their end, and those that failed.
  int passes() const { return passes_; }
  int failedPasses() const { return failedPasses_; }

 signals:
  // A batch ended (successfully or not).
  void batchFinished();
  // A refresh pass ended; `failed` when it was caught failing.
  void refreshed(bool failed);

 private:
  void scheduleRefresh();
  void waitForNetwork();
  void probeNetwork();
  QCoro::Task<void> probeQueue();
  void followReachability();
  QCoro::Task<void> refreshPass();
  // The timer's, start's and resume's refresh: a failure is logged and retried later.
  QCoro::Task<void> refreshQuietly();
  QCoro::Task<void> runBatch(bool allowOnline = true);
  QString settingsKey();
  QString reconcileSignature(const QString& settings);
  bool closing() const;

  LibraryService& library_;
  SourceManager& sources_;
  Options options_;
  std::unique_ptr<MetadataQueueRunner> runner_;
  std::vector<std::unique_ptr<MetadataQueueRunner>> retired_;
  QMetaObject::Connection changes_, priorities_, lifecycle_;
  QTimer refreshTimer_;
  QTimer tickTimer_;
  QTimer probeTimer_;
  bool waitingForNetwork_ = false;
  bool followingReachability_ = false;
  bool batch_ = false;
  bool disposed_ = false;
  bool refreshing_ = false;
  bool started_ = false;
  bool backgroundScheduling_ = false;
  std::optional<QString> settingsKey_;
  bool reconcilePending_ = true;
  std::optional<QString> reconcileKey_;
  int passes_ = 0;
  int failedPasses_ = 0;
};

}  // namespace cdl
