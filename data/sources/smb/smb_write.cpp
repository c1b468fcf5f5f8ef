#include "data/sources/smb/smb_write.h"

#include <fcntl.h>
#include <QThread>
#include <atomic>
#include <chrono>

#include "core/async/worker.h"
#include "core/util/logging.h"

namespace cdl::sources {
namespace {

constexpr qint64 kWritePieceBytes = 64 * 1024;  // a cancelled upload stops after at most this much

// Worker-thread state of one upload; `cancelled` is the only member touched from the main thread.
struct SmbUploadState {
  std::atomic<bool> cancelled{false};
  SourceConfig config;
  QString secret;
  SmbAccessOptions options;
  std::unique_ptr<SmbAccess> access;
  std::unique_ptr<SmbFile> writer;
  QString tempPath;
  bool tempCreated = false;
  qint64 sum = 0;  // bytes of all fully written chunks

  void checkCancelled() const {
    if (cancelled.load()) throw writeError(ErrorCode::cancelled, WriteText::Cancelled);
  }

  // The upload's own access, made on the worker thread at its first use.
  SmbAccess& ensureAccess() {
    if (!access) access = std::make_unique<SmbAccess>(config, secret, options);
    return *access;
  }

  // Waits on the worker thread, in short steps so that a cancellation ends the wait.
  void pause() const {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.writeRetryDelayMs);
    while (std::chrono::steady_clock::now() < until) {
      checkCancelled();
      QThread::msleep(20);
    }
  }

  void closeWriter() {
    try {
      if (writer) writer->close();
    } catch (const std::exception&) {
    }
    writer.reset();
  }
};

void ensureFolder(SmbUploadState& state, const QString& path) {
  state.checkCancelled();
  state.ensureAccess().run([&path](SmbConnection& conn) {
    const SmbFileInfo info = conn.lookup(path);
    if (!info.exists) {
      conn.makeDirectory(path);
    } else if (!info.directory) {
      throw writeError(ErrorCode::conflict, WriteText::SmbFolderIsFile);
    }
  });
}

// The first of the name and its numbered forms that nothing has yet.
int firstFreeNumber(SmbUploadState& state, const QString& folder, const QString& name) {
  state.checkCancelled();
  return state.ensureAccess().run([&folder, &name](SmbConnection& conn) {
    int n = 1;
    while (conn.lookup(RemotePaths::join(folder, numberedWriteName(name, n))).exists) {
      if (++n > kMaxWriteNameNumber)
        throw writeError(ErrorCode::conflict, WriteText::SmbTooManySameName);
    }
    return n;
  });
}

// A fresh temporary file, made exclusively.
void createTemporary(SmbUploadState& state) {
  state.checkCancelled();
  state.ensureAccess().run([&state](SmbConnection& conn) {
    if (conn.lookup(state.tempPath).exists)
      throw writeError(ErrorCode::conflict, WriteText::SmbTempConflict);
  });
  state.checkCancelled();
  SmbConnection& conn = state.access->connection();
  try {
    state.writer = conn.open(state.tempPath, O_WRONLY | O_CREAT | O_EXCL);
  } catch (const SmbError& e) {
    if (e.error() == EEXIST) throw writeError(ErrorCode::conflict, WriteText::SmbTempConflict);
    throw;
  }
  state.tempCreated = true;
}

// A new connection after a failure, and the temporary file opened again where the share says it
// ends, which must lie within the chunk being written.
void resume(SmbUploadState& state, qint64 chunkSize, int& retries, qint64& offset) {
  const int maxRetries = state.options.writeMaxRetries;
  for (;;) {
    state.checkCancelled();
    try {
      SmbConnection& conn = state.access->connection();
      const SmbFileInfo info = conn.lookup(state.tempPath);
      if (!info.exists || info.directory || info.size < state.sum ||
          info.size > state.sum + chunkSize) {
        throw writeError(ErrorCode::resumeConflict, WriteText::PartialChanged);
      }
      state.writer = conn.open(state.tempPath, O_WRONLY);
      state.writer->seek(info.size);
      offset = info.size - state.sum;
      CDL_DEBUG("smb").noquote() << QStringLiteral("DIAG smb write resumed at %1").arg(info.size);
      return;
    } catch (const PluginException&) {
      throw;
    } catch (const std::exception&) {
      state.closeWriter();
      state.access->drop();
      if (++retries > maxRetries) throw;
      state.pause();
    }
  }
}

void writeChunk(SmbUploadState& state, const QByteArray& chunk) {
  int retries = 0;
  qint64 offset = 0;
  while (offset < chunk.size()) {
    state.checkCancelled();
    try {
      if (!state.writer) throw SmbError(QStringLiteral("write"), state.tempPath, EIO);
      while (offset < chunk.size()) {
        state.checkCancelled();
        const qint64 piece = std::min<qint64>(kWritePieceBytes, chunk.size() - offset);
        state.writer->write(chunk.constData() + offset, piece);
        offset += piece;
      }
    } catch (const PluginException&) {
      throw;
    } catch (const std::exception& e) {
      state.checkCancelled();
      const auto* smb = dynamic_cast<const SmbError*>(&e);
      const bool transportOpen = state.access && state.access->transportOpen();
      const bool network = smb && smb->isConnectionLoss();
      if (transportOpen && !network) throw;
      if (++retries > state.options.writeMaxRetries) throw;
      CDL_DEBUG("smb").noquote()
          << QStringLiteral("DIAG smb write failed at %1, reconnecting").arg(state.sum + offset);
      state.closeWriter();
      state.access->drop();
      state.pause();
      resume(state, chunk.size(), retries, offset);
    }
  }
  state.sum += chunk.size();
}

// The temporary file as the share has it must hold every byte that was sent.
void checkComplete(SmbUploadState& state, qint64 length) {
  state.closeWriter();
  if (state.access->connection().lookup(state.tempPath).size != length) {
    throw writeError(ErrorCode::writeFailed, WriteText::SmbUploadIncomplete);
  }
}

// False when to exists: another writer may have taken the name since it was looked up.
bool moveTemporary(SmbUploadState& state, const QString& to) {
  SmbConnection& conn = state.access->connection();
  try {
    conn.renameNoReplace(state.tempPath, to);
  } catch (const SmbError& e) {
    if (e.error() == EEXIST) return false;
    throw;
  }
  state.tempCreated = false;
  conn.lookup(to);
  return true;
}

// Best effort: the temporary file goes, on a new connection when the old one is gone.
void discard(SmbUploadState& state) {
  state.closeWriter();
  if (!state.tempCreated || !state.access) return;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      state.access->connection().remove(state.tempPath);
      state.tempCreated = false;
      return;
    } catch (const std::exception&) {
      state.access->drop();
    }
  }
  CDL_WARN("smb") << "A temporary upload file could not be removed";
}

void closeUpload(SmbUploadState& state) {
  state.closeWriter();
  if (state.access) state.access->close();
  state.access.reset();
}

// The SMB side of a write: every share call runs on a worker thread of the upload's own, on a
// connection of its own; a cancellation stops the worker's step at its next check.
class SmbWriteSteps : public RemoteWriteSteps {
 public:
  SmbWriteSteps(const SmbWriteJob& job, std::shared_ptr<SourceByteStream> input,
                std::shared_ptr<SourceWriteCancellation> cancellation)
      : instanceId_(job.config.id),
        replayable_(job.replayable),
        input_(std::move(input)),
        cancellation_(std::move(cancellation)) {
    state_->config = job.config;
    state_->secret = job.secret;
    state_->options = job.options;
  }

  QCoro::Task<void> open() override {
    worker_ = std::make_shared<Worker>(QStringLiteral("smb-write:") + instanceId_);
    co_return;
  }

  void interrupt() override { state_->cancelled = true; }

  // Every step is a named function and a named task before it is awaited.
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<void> makeFolder(QString path) override {
    std::function<void()> making = [state = state_, path] { ensureFolder(*state, path); };
    auto made = worker_->call(making);
    co_await std::move(made);
  }

  QCoro::Task<int> firstCandidate(QString folder, QString name) override {
    std::function<int()> looking = [state = state_, folder, name] {
      return firstFreeNumber(*state, folder, name);
    };
    auto looked = worker_->call(looking);
    co_return co_await std::move(looked);
  }

  QCoro::Task<void> upload(QString temporary, std::shared_ptr<CheckedWriteStream> input) override {
    auto state = state_;
    auto worker = worker_;
    auto cancellation = cancellation_;
    checked_ = input;
    state->tempPath = temporary;
    std::function<void()> creating = [state] { createTemporary(*state); };
    auto created = worker->call(creating);
    co_await std::move(created);
    for (;;) {
      auto reading = input->next();
      std::optional<QByteArray> chunk = co_await std::move(reading);
      if (!chunk) break;
      std::function<void()> writing = [state, bytes = std::move(*chunk)] {
        writeChunk(*state, bytes);
      };
      auto written = worker->call(writing);
      co_await std::move(written);
    }
    checkWriteCancelled(cancellation);
    const qint64 length = input->consumed();
    std::function<void()> checking = [state, length] { checkComplete(*state, length); };
    auto checked = worker->call(checking);
    co_await std::move(checked);
  }

  // The rename refuses to replace: nothing to ask first.
  QCoro::Task<bool> exists(QString) override { co_return false; }

  QCoro::Task<bool> renameNoReplace(QString, QString to) override {
    std::function<bool()> moving = [state = state_, to] { return moveTemporary(*state, to); };
    auto moved = worker_->call(moving);
    co_return co_await std::move(moved);
  }

  QCoro::Task<void> remove(QString) override {
    std::function<void()> discarding = [state = state_] { discard(*state); };
    auto discarded = worker_->call(discarding);
    try {
      co_await std::move(discarded);
    } catch (const std::exception& e) {
      CDL_WARN("smb") << "Discarding an upload failed:" << e.what();
    }
  }

  QCoro::Task<void> close() override {
    auto worker = worker_;
    std::function<void()> closing = [state = state_] { closeUpload(*state); };
    auto closed = worker->call(closing);
    try {
      co_await std::move(closed);
    } catch (const std::exception& e) {
      CDL_WARN("smb") << "Closing an upload failed:" << e.what();
    }
    worker->shutdown();
  }

  // Whatever is not a PluginException is the share refusing or failing the write. The input's
  // producer is told that the write is over.
  std::exception_ptr translate(std::exception_ptr error) override {
    if (input_) input_->cancel();
    const bool retryable = replayable_ || !checked_ || checked_->consumed() == 0;
    try {
      std::rethrow_exception(error);
    } catch (const PluginException&) {
      return error;
    } catch (const std::exception& e) {
      CDL_DEBUG("smb").noquote() << QStringLiteral("DIAG smb write failed: ") +
                                        QString::fromUtf8(e.what());
      return std::make_exception_ptr(
          writeError(ErrorCode::writeFailed, WriteText::SmbWriteFailed, retryable));
    }
  }

 private:
  QString instanceId_;
  bool replayable_;
  std::shared_ptr<SourceByteStream> input_;
  std::shared_ptr<SourceWriteCancellation> cancellation_;
  std::shared_ptr<SmbUploadState> state_ = std::make_shared<SmbUploadState>();
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<CheckedWriteStream> checked_;
};

}  // namespace

QCoro::Task<SourceEntry> writeToSmb(SmbWriteJob job, std::shared_ptr<SourceByteStream> input,
                                    std::shared_ptr<SourceWriteCancellation> cancellation) {
  auto steps = std::make_shared<SmbWriteSteps>(job, input, cancellation);
  RemoteWriteRequest request{.fileName = job.name,
                             .folder = job.folder,
                             .length = job.length,
                             .tempDigits = 12,
                             .tooManySameName = WriteText::SmbTooManySameName,
                             .cancelledWins = true};
  auto writing = runRemoteWrite(*steps, job.place, std::move(request), std::move(input),
                                std::move(cancellation));
  const QString path = co_await std::move(writing);
  SourceEntry entry;
  entry.ref = ResourceRef{job.config.id, path};
  entry.name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  co_return entry;
}

}  // namespace cdl::sources
