#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/capabilities/contract_types.h"
#include "data/sources/config/source_config.h"
#include "data/sources/smb/smb_access.h"

namespace cdl {
class Worker;
}

namespace cdl::sources {

// The worker is closed, or an error that was not a PluginException came back from it (its text).
class DirectoryWorkerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No reply came within the worker's reply time.
class DirectoryWorkerTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DirectoryWorkerState;
struct DirectoryJobs;

// Runs the listings (and side-file reads) of one local-folder or SMB instance on a thread of its
// own, one at a time, so that blocking file-system and SMB calls never run on the UI thread. A
// plugin of the same kind, made on that thread with the same configuration, does the work; only
// plain values cross.
class DirectoryWorker {
 public:
  static constexpr std::chrono::milliseconds kReplyTimeout{120'000};

  // smbOptions go to the worker's SMB plugin (its remote route among them).
  DirectoryWorker(SourceConfig config, QString secret,
                  std::chrono::milliseconds replyTimeout = kReplyTimeout,
                  SmbAccessOptions smbOptions = {});
  ~DirectoryWorker();
  DirectoryWorker(const DirectoryWorker&) = delete;
  DirectoryWorker& operator=(const DirectoryWorker&) = delete;

  bool started() const { return worker_ != nullptr; }

  QCoro::Task<BrowseResult> browse(BrowseRequest request);
  // The pages of several requests in one job of the worker; nothing where a listing failed.
  QCoro::Task<QList<std::optional<BrowseResult>>> browseAhead(QList<BrowseRequest> requests);
  QCoro::Task<QByteArray> readAttachment(ResourceRef ref, qint64 limit);
  QCoro::Task<QString> resolveAddress(ResourceRef ref);
  // Completes once the stop is queued; requests already sent still get their answer.
  QCoro::Task<void> close();

  // Runs fn on the worker's thread in request order (tests hold the worker busy with it).
  void occupy(std::function<void()> fn);

 private:
  void start();

  SourceConfig config_;
  QString secret_;
  std::chrono::milliseconds replyTimeout_;
  SmbAccessOptions smbOptions_;
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<DirectoryWorkerState> state_;
  std::shared_ptr<DirectoryJobs> jobs_;
  bool closed_ = false;
};

// Up to `count` workers of one instance, each started (and, for SMB, connected) on first use, so
// that the folders a scan lists ahead are listed at once rather than one after another. A first
// page goes to the worker with the fewest requests running (the first when none is), the later
// pages of a folder to the worker that holds its listing.
class DirectoryWorkers {
 public:
  DirectoryWorkers(int count, SourceConfig config, QString secret,
                   std::chrono::milliseconds replyTimeout = DirectoryWorker::kReplyTimeout,
                   SmbAccessOptions smbOptions = {});
  ~DirectoryWorkers();
  DirectoryWorkers(const DirectoryWorkers&) = delete;
  DirectoryWorkers& operator=(const DirectoryWorkers&) = delete;

  QCoro::Task<BrowseResult> browse(BrowseRequest request);
  // The requests shared among the workers, one job on each; their later pages go to the worker
  // that listed them, as browse() sends them.
  QCoro::Task<QList<std::optional<BrowseResult>>> browseAhead(QList<BrowseRequest> requests);
  // The first worker: side files and addresses.
  DirectoryWorker& first() { return worker(0); }
  QCoro::Task<void> close();

 private:
  DirectoryWorker& worker(int index);

  SourceConfig config_;
  QString secret_;
  std::chrono::milliseconds replyTimeout_;
  SmbAccessOptions smbOptions_;
  std::vector<std::unique_ptr<DirectoryWorker>> workers_;
  // Requests each worker has running; shared with the calls, which may outlive the workers.
  std::shared_ptr<std::vector<int>> running_;
  QHash<QString, int> listedBy_;  // a folder's worker, by the folder's last first page
  bool closed_ = false;
};

}  // namespace cdl::sources
