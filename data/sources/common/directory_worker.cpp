#include "data/sources/common/directory_worker.h"

#include <QCoroFuture>
#include <QFuture>
#include <QMutex>
#include <QPromise>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <optional>

#include "core/async/worker.h"
#include "core/util/logging.h"
#include "data/sources/local/local_folder_plugin.h"
#include "data/sources/smb/smb_plugin.h"

namespace cdl::sources {

namespace {
// Folders whose worker is remembered for their later pages: more than a scan lists ahead at once.
constexpr qsizetype kListedByKept = 256;
}  // namespace

// Lives on the worker thread: the plugin that does the work and the error of its construction.
struct DirectoryWorkerState {
  std::unique_ptr<LocalFolderPlugin> local;
  std::unique_ptr<SmbPlugin> smb;
  std::exception_ptr startError;
};

namespace {

// PluginExceptions and SMB errors (a value with the client library's error number, which the source
// manager maps) cross back as they are; any other failure as its text.
[[noreturn]] void rethrowAsReply(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PluginException&) {
    throw;
  } catch (const SmbError&) {
    throw;
  } catch (const std::exception& e) {
    throw DirectoryWorkerError(e.what());
  } catch (...) {
    throw DirectoryWorkerError("listing failed");
  }
}

}  // namespace

// The worker's jobs, run in order by one drain posted to its thread: a job sent while the drain
// still runs joins it without another post, so a scan's next listings do not wake the thread
// each (a wake costs the sending thread more than a listing's own work).
struct DirectoryJobs {
  QMutex mutex;
  std::deque<std::function<void()>> jobs;
  bool draining = false;
};

namespace {

// False when the worker no longer takes work (the job is dropped).
bool sendJob(Worker& worker, const std::shared_ptr<DirectoryJobs>& queue,
             std::function<void()> job) {
  {
    QMutexLocker lock(&queue->mutex);
    queue->jobs.push_back(std::move(job));
    if (queue->draining) return true;
    queue->draining = true;
  }
  const bool posted = worker.post([queue]() {
    for (;;) {
      std::function<void()> next;
      {
        QMutexLocker lock(&queue->mutex);
        if (queue->jobs.empty()) {
          queue->draining = false;
          return;
        }
        next = std::move(queue->jobs.front());
        queue->jobs.pop_front();
      }
      next();
    }
  });
  if (!posted) {
    QMutexLocker lock(&queue->mutex);
    queue->jobs.clear();
    queue->draining = false;
  }
  return posted;
}

template <typename R>
struct Reply {
  std::atomic<bool> done{false};
  QPromise<void> gate;
  std::optional<R> value;
  std::exception_ptr error;
  bool timedOut = false;
};

// Posts fn to the worker and waits for its reply or the time-out, whichever comes first; a late
// reply is dropped.
template <typename R>
QCoro::Task<R> ask(std::shared_ptr<Worker> worker, std::shared_ptr<DirectoryJobs> queue,
                   std::function<R()> fn, std::chrono::milliseconds timeout) {
  auto reply = std::make_shared<Reply<R>>();
  reply->gate.start();
  QFuture<void> gate = reply->gate.future();
  const bool posted = sendJob(*worker, queue, [reply, fn = std::move(fn)]() {
    std::optional<R> value;
    std::exception_ptr error;
    try {
      value = fn();
    } catch (...) {
      error = std::current_exception();
    }
    if (reply->done.exchange(true)) return;
    reply->value = std::move(value);
    reply->error = error;
    reply->gate.finish();
  });
  if (!posted) throw DirectoryWorkerError("Directory worker closed");
  // Stopped with the answer: a listing's limit does not stay queued among the thread's timers
  // until it would have fired (a scan lists thousands of pages within one limit).
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, [reply]() {
    if (reply->done.exchange(true)) return;
    reply->timedOut = true;
    reply->gate.finish();
  });
  limit.start(timeout);
  FutureSettled gateSettled(gate);  // g++ 12: see docs/ARCHITECTURE.md
  co_await gateSettled;
  limit.stop();
  if (reply->timedOut) throw DirectoryWorkerTimeout("The listing did not answer in time");
  if (reply->error) rethrowAsReply(reply->error);
  co_return std::move(*reply->value);
}

// Drains what was sent, disposes the worker's plugin on its thread, then ends the thread.
QCoro::Task<void> retire(std::shared_ptr<Worker> worker,
                         std::shared_ptr<DirectoryWorkerState> state) {
  // g++ 12: see docs/ARCHITECTURE.md
  std::function<void()> dispose = [state]() {
    if (state->smb) state->smb->disposeHere();
    if (state->local) state->local->disposeHere();
    state->smb.reset();
    state->local.reset();
  };
  try {
    co_await worker->call(std::move(dispose));
  } catch (const std::exception& e) {
    CDL_WARN("sources") << "closing a directory worker failed:" << e.what();
  }
  worker->shutdown();
}

}  // namespace

DirectoryWorker::DirectoryWorker(SourceConfig config, QString secret,
                                 std::chrono::milliseconds replyTimeout,
                                 SmbAccessOptions smbOptions)
    : config_(std::move(config)),
      secret_(std::move(secret)),
      replyTimeout_(replyTimeout),
      smbOptions_(std::move(smbOptions)) {}

DirectoryWorker::~DirectoryWorker() {
  if (!closed_ && worker_) {
    closed_ = true;
    retire(worker_, state_);
  }
}

void DirectoryWorker::start() {
  if (worker_) return;
  worker_ = std::make_shared<Worker>(QStringLiteral("directory:") + config_.id);
  state_ = std::make_shared<DirectoryWorkerState>();
  jobs_ = std::make_shared<DirectoryJobs>();
  worker_->post([state = state_, config = config_, secret = secret_, smbOptions = smbOptions_]() {
    try {
      if (config.kind == SourceKind::local) {
        state->local = std::make_unique<LocalFolderPlugin>(config, false);
      } else {
        state->smb = std::make_unique<SmbPlugin>(config, secret, false, smbOptions);
      }
    } catch (...) {
      state->startError = std::current_exception();
    }
  });
}

QCoro::Task<BrowseResult> DirectoryWorker::browse(BrowseRequest request) {
  if (closed_) throw DirectoryWorkerError("Directory worker closed");
  start();
  auto state = state_;
  const QString id = config_.id;
  std::function<BrowseResult()> job = [state, request, id]() {
    if (state->startError) std::rethrow_exception(state->startError);
    const CallContext context = CallContext::forInstance(id);
    return state->local ? state->local->browseHere(request, context)
                        : state->smb->browseHere(request, context);
  };
  co_return co_await ask<BrowseResult>(worker_, jobs_, std::move(job), replyTimeout_);
}

QCoro::Task<QList<std::optional<BrowseResult>>> DirectoryWorker::browseAhead(
    QList<BrowseRequest> requests) {
  if (closed_) throw DirectoryWorkerError("Directory worker closed");
  start();
  auto state = state_;
  const QString id = config_.id;
  std::function<QList<std::optional<BrowseResult>>()> job = [state, requests, id]() {
    if (state->startError) std::rethrow_exception(state->startError);
    const CallContext context = CallContext::forInstance(id);
    if (state->local) return state->local->browseAheadHere(requests, context);
    QList<std::optional<BrowseResult>> pages;
    for (const BrowseRequest& request : requests) {
      try {
        pages.append(state->smb->browseHere(request, context));
      } catch (const std::exception& error) {
        // The walk lists that folder again through browse(), which reports the failure.
        CDL_DEBUG("sources") << "A folder was not listed ahead:" << error.what();
        pages.append(std::nullopt);
      }
    }
    return pages;
  };
  co_return co_await ask<QList<std::optional<BrowseResult>>>(worker_, jobs_, std::move(job),
                                                             replyTimeout_);
}

QCoro::Task<QByteArray> DirectoryWorker::readAttachment(ResourceRef ref, qint64 limit) {
  if (closed_) throw DirectoryWorkerError("Directory worker closed");
  start();
  auto state = state_;
  const QString id = config_.id;
  std::function<QByteArray()> job = [state, ref, id, limit]() {
    if (state->startError) std::rethrow_exception(state->startError);
    const CallContext context = CallContext::forInstance(id);
    return state->local ? state->local->readAttachmentHere(ref, context, limit)
                        : state->smb->readAttachmentHere(ref, context, limit);
  };
  co_return co_await ask<QByteArray>(worker_, jobs_, std::move(job), replyTimeout_);
}

QCoro::Task<QString> DirectoryWorker::resolveAddress(ResourceRef ref) {
  if (closed_) throw DirectoryWorkerError("Directory worker closed");
  start();
  auto state = state_;
  const QString id = config_.id;
  std::function<QString()> job = [state, ref, id]() -> QString {
    if (state->startError) std::rethrow_exception(state->startError);
    if (!state->local)
      throw PluginException(ErrorCode::unsupported, QStringLiteral("unsupported"), false);
    return state->local->resolveAddressHere(ref, CallContext::forInstance(id));
  };
  co_return co_await ask<QString>(worker_, jobs_, std::move(job), replyTimeout_);
}

void DirectoryWorker::occupy(std::function<void()> fn) {
  start();
  sendJob(*worker_, jobs_, std::move(fn));
}

QCoro::Task<void> DirectoryWorker::close() {
  if (closed_) co_return;
  closed_ = true;
  if (worker_) retire(worker_, state_);
  co_return;
}

DirectoryWorkers::DirectoryWorkers(int count, SourceConfig config, QString secret,
                                   std::chrono::milliseconds replyTimeout,
                                   SmbAccessOptions smbOptions)
    : config_(std::move(config)),
      secret_(std::move(secret)),
      replyTimeout_(replyTimeout),
      smbOptions_(std::move(smbOptions)),
      workers_(size_t(std::max(count, 1))),
      running_(std::make_shared<std::vector<int>>(workers_.size(), 0)) {}

DirectoryWorkers::~DirectoryWorkers() = default;

DirectoryWorker& DirectoryWorkers::worker(int index) {
  std::unique_ptr<DirectoryWorker>& worker = workers_[size_t(index)];
  if (!worker) {
    worker = std::make_unique<DirectoryWorker>(config_, secret_, replyTimeout_, smbOptions_);
    if (closed_) worker->close();  // refuses its requests, as the others do
  }
  return *worker;
}

QCoro::Task<BrowseResult> DirectoryWorkers::browse(BrowseRequest request) {
  const QString folder = request.parent ? request.parent->id : QString();
  const auto listed = listedBy_.constFind(folder);
  int index = 0;
  if (request.offset > 0 && listed != listedBy_.constEnd()) {
    index = listed.value();
  } else {
    for (int i = 1; i < int(workers_.size()); ++i)
      if ((*running_)[size_t(i)] < (*running_)[size_t(index)]) index = i;
  }
  if (request.offset == 0) {
    if (listedBy_.size() >= kListedByKept) listedBy_.clear();
    listedBy_.insert(folder, index);
  }
  // Only locals are used after the wait: the workers may be gone by then.
  std::shared_ptr<std::vector<int>> running = running_;
  ++(*running)[size_t(index)];
  QCoro::Task<BrowseResult> listing = worker(index).browse(std::move(request));
  std::optional<BrowseResult> page;
  std::exception_ptr error;
  try {
    page = co_await std::move(listing);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    error = std::current_exception();
  }
  --(*running)[size_t(index)];
  if (error) std::rethrow_exception(error);
  BrowseResult result = std::move(*page);
  co_return result;
}

QCoro::Task<QList<std::optional<BrowseResult>>> DirectoryWorkers::browseAhead(
    QList<BrowseRequest> requests) {
  if (requests.isEmpty()) co_return {};
  // Request i goes to worker i % count, so each share starts with the folders first in order.
  const int count = int(std::min<qsizetype>(qsizetype(workers_.size()), requests.size()));
  std::vector<QList<BrowseRequest>> shares(size_t(std::max(count, 1)));
  for (qsizetype i = 0; i < requests.size(); ++i) {
    const int index = int(i % count);
    const BrowseRequest& request = requests[i];
    if (request.offset == 0) {
      if (listedBy_.size() >= kListedByKept) listedBy_.clear();
      listedBy_.insert(request.parent ? request.parent->id : QString(), index);
    }
    shares[size_t(index)].append(request);
  }
  // Only locals are used after the waits: the workers may be gone by then.
  std::shared_ptr<std::vector<int>> running = running_;
  std::vector<QCoro::Task<QList<std::optional<BrowseResult>>>> listings;
  for (int index = 0; index < count; ++index) {
    ++(*running)[size_t(index)];
    listings.push_back(worker(index).browseAhead(std::move(shares[size_t(index)])));
  }
  std::vector<std::optional<QList<std::optional<BrowseResult>>>> listed(static_cast<size_t>(count));
  std::exception_ptr error;
  for (int index = 0; index < count; ++index) {
    try {
      listed[size_t(index)] = co_await std::move(listings[size_t(index)]);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
    --(*running)[size_t(index)];
  }
  if (error) std::rethrow_exception(error);
  QList<std::optional<BrowseResult>> pages;
  pages.reserve(requests.size());
  for (qsizetype i = 0; i < requests.size(); ++i) {
    QList<std::optional<BrowseResult>>& share = *listed[size_t(i % count)];
    const qsizetype at = i / count;
    pages.append(at < share.size() ? std::move(share[at]) : std::nullopt);
  }
  co_return pages;
}

QCoro::Task<void> DirectoryWorkers::close() {
  closed_ = true;
  for (std::unique_ptr<DirectoryWorker>& worker : workers_) {
    if (worker) co_await worker->close();
  }
}

}  // namespace cdl::sources
