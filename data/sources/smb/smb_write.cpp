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
  SmbWriteJob job;
  std::unique_ptr<SmbAccess> access;
  std::unique_ptr<SmbFile> writer;
  QString tempPath;
  QString finalName;
  int finalNumber = 1;
  bool tempCreated = false;
  qint64 sum = 0;  // bytes of all fully written chunks

  void checkCancelled() const {
    if (cancelled.load()) throw writeError(ErrorCode::cancelled, WriteText::Cancelled);
  }

  // Waits on the worker thread, in short steps so that a cancellation ends the wait.
  void pause() const {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(job.options.writeRetryDelayMs);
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

QString join(const QString& folder, const QString& name) {
  return folder + QLatin1Char('/') + name;
}

// Folders on the way, the free final name and a fresh temporary file.
QString prepare(SmbUploadState& state) {
  const SmbWriteJob& job = state.job;
  state.access = std::make_unique<SmbAccess>(job.config, job.secret, job.options);
  state.access->run([&state, &job](SmbConnection& conn) {
    state.checkCancelled();
    QString path = job.base;
    const QString below = job.folder.mid(job.base.size());
    for (const QString& segment : below.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
      path = join(path, segment);
      const SmbFileInfo info = conn.lookup(path);
      if (!info.exists) {
        conn.makeDirectory(path);
      } else if (!info.directory) {
        throw writeError(ErrorCode::conflict, WriteText::SmbFolderIsFile);
      }
    }
    int n = 1;
    while (conn.lookup(join(job.folder, numberedWriteName(job.name, n))).exists) {
      if (++n > kMaxWriteNameNumber)
        throw writeError(ErrorCode::conflict, WriteText::SmbTooManySameName);
    }
    state.finalNumber = n;
    state.finalName = numberedWriteName(job.name, n);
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
  return state.finalName;
}

// A new connection after a failure, and the temporary file opened again where the share says it
// ends, which must lie within the chunk being written.
void resume(SmbUploadState& state, qint64 chunkSize, int& retries, qint64& offset) {
  const int maxRetries = state.job.options.writeMaxRetries;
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
      if (++retries > state.job.options.writeMaxRetries) throw;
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

// The complete temporary file moved to a free name; its full path.
QString finish(SmbUploadState& state, qint64 length) {
  state.closeWriter();
  SmbConnection& conn = state.access->connection();
  if (conn.lookup(state.tempPath).size != length) {
    throw writeError(ErrorCode::writeFailed, WriteText::SmbUploadIncomplete);
  }
  state.checkCancelled();
  // Another writer may have taken the name meanwhile: the rename refuses to replace it.
  for (int n = state.finalNumber;; ++n) {
    if (n > kMaxWriteNameNumber)
      throw writeError(ErrorCode::conflict, WriteText::SmbTooManySameName);
    const QString target = join(state.job.folder, numberedWriteName(state.job.name, n));
    try {
      conn.renameNoReplace(state.tempPath, target);
    } catch (const SmbError& e) {
      if (e.error() == EEXIST) continue;
      throw;
    }
    state.tempCreated = false;
    const SmbFileInfo moved = conn.lookup(target);
    return moved.exists ? moved.path : target;
  }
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

// Whatever is not a PluginException is the share refusing or failing the write.
[[noreturn]] void translate(std::exception_ptr error, bool retryable) {
  try {
    std::rethrow_exception(error);
  } catch (const PluginException&) {
    throw;
  } catch (const std::exception& e) {
    CDL_DEBUG("smb").noquote() << QStringLiteral("DIAG smb write failed: ") +
                                      QString::fromUtf8(e.what());
    throw writeError(ErrorCode::writeFailed, WriteText::SmbWriteFailed, retryable);
  }
}

}  // namespace

QCoro::Task<SourceEntry> writeToSmb(SmbWriteJob job, std::shared_ptr<CheckedWriteStream> input,
                                    std::shared_ptr<SourceWriteCancellation> cancellation) {
  checkWriteCancelled(cancellation);
  auto state = std::make_shared<SmbUploadState>();
  state->job = job;
  state->tempPath = join(job.folder, writeTempName(12));
  auto worker = std::make_shared<Worker>(QStringLiteral("smb-write:") + job.config.id);
  SourceWriteCancellation::Unregister unlisten = [] {};
  if (cancellation) unlisten = cancellation->listen([state] { state->cancelled = true; });

  // Every step is a named function and a named task before it is awaited: temporaries inside an
  // awaited expression are destroyed twice by this compiler.
  std::exception_ptr failure;
  QString path;
  try {
    std::function<void()> preparing = [state] { prepare(*state); };
    auto prepared = worker->call(preparing);
    co_await std::move(prepared);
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
    std::function<QString()> finishing = [state, length] { return finish(*state, length); };
    auto finished = worker->call(finishing);
    path = co_await std::move(finished);
  } catch (...) {
    failure = std::current_exception();
    input->cancel();
  }
  std::function<void()> closing = [state, failed = bool(failure)] {
    if (failed) discard(*state);
    closeUpload(*state);
  };
  try {
    auto closed = worker->call(closing);
    co_await std::move(closed);
  } catch (const std::exception& e) {
    CDL_WARN("smb") << "Closing an upload failed:" << e.what();
  }
  worker->shutdown();
  unlisten();
  if (failure) {
    // A cancelled write is reported as such, whichever step noticed it first.
    if (cancellation && cancellation->cancelled())
      throw writeError(ErrorCode::cancelled, WriteText::Cancelled);
    translate(failure, job.replayable || input->consumed() == 0);
  }
  SourceEntry entry;
  entry.ref = ResourceRef{job.config.id, path};
  entry.name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  co_return entry;
}

}  // namespace cdl::sources
