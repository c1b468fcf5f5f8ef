/*
 * Copies files offered by external services into the user's sources as background tasks, one at a
 * time, and offers those tasks as assistant tools. A submission is checked, stored as a JSON
 * record and queued; a single pump runs each queued task, which reads the file's metadata and then
 * either streams the bytes straight into the target source or first fills a part file that a later
 * run can resume. The shared state is held by the owner and by every running coroutine, so a run
 * can finish cleanly after the owner is gone. Records are kept in memory, written to the database
 * at each announcement, and loaded again at construction, where unfinished ones become
 * "interrupted". The task is checked again after waits, because a cancel, a disabled source or a
 * changed service can arrive during any of them.
 */
#include "capabilities/assistant/external/external_file_transfers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QPromise>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <chrono>
#include <exception>

#include "capabilities/assistant/external/external_service_registry.h"
#include "capabilities/assistant/tool_gateway.h"
#include "capabilities/assistant/tool_registry.h"
#include "capabilities/assistant/tools/media/media_tools.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/logging.h"
#include "data/library/library_writer.h"
#include "data/sources/common/source_writes.h"
#include "data/sources/config/source_kind.h"
#include "data/sources/config/source_schemas.h"
#include "data/storage/sqlite_database.h"
#include "platform/channels/method_channel.h"
#include "platform/engine/engine.h"

namespace cdl::assistant {

namespace {

constexpr const char* kTransferCacheFolder = "external_file_transfers";
// Written into a finished task's record when the submission named no folder.
constexpr const char* kTransferDefaultFolder = "Cinderlux/Downloads";
// Leaves 15 s above the longest wait task_get accepts, 120 s, so the wait ends by itself before
// the tool times out.
constexpr auto kTransferToolTimeout = std::chrono::seconds(135);

[[noreturn]] void transferFails(const QString& code) { throw ToolFailure(code); }

// A missing key and a value of another type both give an empty string. Use transferOptionalText
// where absent and empty mean different things.
QString transferText(const OrderedJson& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                               : QString();
}

// Keeps an empty string apart from an absent value. For the folder this matters: empty is the
// source's root, absent is the default folder.
std::optional<QString> transferOptionalText(const OrderedJson& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// Gives 0 for a missing or non-integer value, so a caller for whom 0 is a real value has to test
// the key itself, as submit does for the file index.
qint64 transferInteger(const OrderedJson& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_number_integer() ? it->get<qint64>() : 0;
}

qint64 transferNowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// The failure's code when it is a tool or source-model failure.
std::optional<QString> transferFailureCode(const std::exception_ptr& failure) {
  // An exception_ptr can only be examined by throwing it again. Other standard exceptions give no
  // code, which lets each caller choose its own fallback; anything not derived from std::exception
  // passes through.
  try {
    std::rethrow_exception(failure);
  } catch (const ToolFailure& e) {
    return e.code();
  } catch (const PluginException& e) {
    return e.code();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Tells failures that already carry a code meant for the caller from source-model failures, whose
// code performTransfer prefixes first.
bool transferIsToolFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ToolFailure&) {
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Takes its arguments by value because it runs detached and outlives the call that started it. A
// failed write is only logged: the record in memory is what the transfer works with, so a database
// error does not stop it.
QCoro::Task<void> persistTransferRow(LibraryWriter* writer, QString id, QString data) {
  LibraryStatement statement;
  statement.sql = "INSERT OR REPLACE INTO external_file_tasks(id,data) VALUES (?,?)";
  statement.arguments = Json::array({id.toStdString(), data.toStdString()});
  auto execute = [statement](LibraryWriteScope& scope) {
    LibraryStatements::execute(scope, statement);
  };
  QCoro::Task<void> writing = writer->write(std::move(execute));
  try {
    co_await std::move(writing);
  } catch (const std::exception& e) {
    CDL_DEBUG("assistant") << "A transfer task row was not written:" << e.what();
  }
}

}  // namespace

// Asks the platform side for the free bytes. No engine, a failed call, or an answer that is not a
// non-negative integer all give no value, which the cache mode treats as a reason to stop rather
// than as unlimited space.
QCoro::Task<std::optional<qint64>> transferStorageSpace(platform::BinaryMessenger* messenger) {
  if (!messenger) {
    platform::Engine* engine = platform::Engine::current();
    if (!engine) co_return std::nullopt;
    messenger = engine->messenger();
  }
  platform::MethodChannel channel(QStringLiteral("cinderlux/transfer_storage"), messenger);
  const QString method = QStringLiteral("availableBytes");
  QCoro::Task<QVariant> calling = channel.invokeMethod(method);
  QVariant answer;
  bool answered = true;
  try {
    answer = co_await std::move(calling);
  } catch (const std::exception&) {
    answered = false;
  }
  // QVariant also converts numeric text such as "123", so the conversion flag alone is not enough;
  // the type test below refuses strings.
  bool integer = false;
  const qint64 bytes = answer.toLongLong(&integer);
  if (!answered || !integer || answer.typeId() == QMetaType::QString || bytes < 0)
    co_return std::nullopt;
  std::optional<qint64> found = bytes;
  co_return found;
}

// Everything the owner and its coroutines share. Coroutines hold it by shared_ptr and reach the
// owner only through the QPointer, so they stay valid when the owner is destroyed in the middle of
// a run.
struct ExternalFileTransfers::State {
  ExternalFileTransfersInputs inputs;
  QPointer<ExternalFileTransfers> owner;
  // The hash of records has no order of its own; this list supplies it for tasks() and for the
  // search for duplicates in submit().
  QList<QString> order;  // insertion order
  QHash<QString, OrderedJson> records;
  // Holds an entry only while a task runs: performTransfer inserts it, runTransfer takes it out.
  // cancel() and dispose() reach the network client through it.
  QHash<QString, std::shared_ptr<ExternalFileDownload>> downloads;
  // An id stays here after its run has ended as cancelled; only retry() removes it. Until then
  // taskCheck refuses the task.
  QSet<QString> cancelRequested;
  QHash<QString, std::shared_ptr<SourceWriteCancellation>> tokens;
  std::deque<QString> queue;
  // True while a pump exists. It keeps a second one from starting, so transfers never overlap.
  bool running = false;
  bool disposed = false;
  std::vector<std::shared_ptr<QPromise<void>>> idleWaiters;

  // Stores the record and tells listeners. The text is made at the call, so later changes to the
  // record do not alter what is written, and it includes the internal underscore fields, which a
  // retry after a restart needs. Once disposed it does nothing.
  void announce(const QString& id) {
    if (disposed) return;
    const auto it = records.constFind(id);
    if (it == records.constEnd()) return;
    if (inputs.writer)
      detach(persistTransferRow(inputs.writer, id, QString::fromStdString(it->dump())),
             QStringLiteral("Transfer task row"));
    if (owner) emit owner->changed(id);
  }

  // Throws unless the target exists and is enabled, its kind supports writing, and the plugin
  // settings allow the assistant to write to it. Without a plugin object the last test is skipped.
  void targetCheck(const QString& instanceId) const {
    std::optional<SourceConfig> found;
    for (const SourceConfig& config : inputs.sources->configs())
      if (config.id == instanceId && config.enabled) {
        found = config;
        break;
      }
    if (!found) transferFails(QStringLiteral("target_source_unavailable"));
    const PluginManifest manifest = SourceSchemas::forKind(found->kind);
    if (!manifest.capabilities.contains(QString::fromLatin1(capability::kSourceWrite)))
      transferFails(QStringLiteral("sourceNotWritable"));
    if (inputs.plugins &&
        !inputs.plugins->aiAllows(QStringLiteral("source.") + source_kind::name(found->kind),
                                  QString::fromLatin1(capability::kSourceWrite), instanceId))
      transferFails(QStringLiteral("permissionDenied:source.write"));
  }

  // The single test of whether a task may go on; it throws the reason if not. Cancellation comes
  // first, so a cancelled task is not reported as having some other problem.
  void taskCheck(const QString& id) const {
    if (disposed || cancelRequested.contains(id)) transferFails(QStringLiteral("cancelled"));
    const OrderedJson record = records.value(id);
    targetCheck(transferText(record, "target_instance_id"));
    // The address comes from the record, but the token is read by service id when the task runs.
    // If the service was pointed elsewhere since the submission, its token would go to the old
    // address; comparing both addresses prevents that.
    const std::optional<ExternalService> service =
        inputs.services->get(transferText(record, "service_id"));
    if (!service || service->baseUrl != transferText(record, "_base_url") ||
        service->endpoint != transferText(record, "_endpoint"))
      transferFails(QStringLiteral("external_service_changed"));
  }

  QString temporaryDirectory() const {
    return inputs.temporaryDirectory ? inputs.temporaryDirectory() : QDir::tempPath();
  }

  // Empties the list before finishing anyone, so a waiter that calls idle() again joins a new list
  // and does not disturb this loop.
  void notifyIdle() {
    for (const std::shared_ptr<QPromise<void>>& waiter : std::exchange(idleWaiters, {}))
      waiter->finish();
  }
};

namespace {

using TransferState = ExternalFileTransfers::State;

// What the progress tap counts across the stages of one run.
struct TransferProgress {
  // Starts at the size of a reused part file, so progress covers the whole file and not just this
  // run's share.
  qint64 counter = 0;
  qint64 lastAnnouncementMs = 0;
  std::exception_ptr failure;  // the first failure the tap passed on
};

// A pass-through over a byte stream that checks the task before every chunk and announces
// progress at most every 500 ms, plus once when the stream starts.
class TransferProgressTap : public SourceByteStream {
 public:
  TransferProgressTap(std::shared_ptr<TransferState> state, QString id, QString stage,
                      std::shared_ptr<SourceByteStream> input,
                      std::shared_ptr<TransferProgress> progress)
      : state_(std::move(state)),
        id_(std::move(id)),
        stage_(std::move(stage)),
        input_(std::move(input)),
        progress_(std::move(progress)) {}

  // The check comes after the read and before the chunk is handed on, so a cancel that arrived
  // while waiting keeps the chunk from the consumer. The end of the stream is passed on without a
  // check.
  QCoro::Task<std::optional<QByteArray>> next() override {
    // The stage changes when the first chunk is asked for, not when the tap is built, so it
    // reflects work that has really begun.
    if (!started_) {
      started_ = true;
      state_->records[id_]["stage"] = stage_.toStdString();
      state_->announce(id_);
    }
    QCoro::Task<std::optional<QByteArray>> reading = input_->next();
    std::optional<QByteArray> chunk;
    std::exception_ptr failure;
    try {
      chunk = co_await std::move(reading);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure && chunk) {
      try {
        state_->taskCheck(id_);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) {
      // Kept because the writer that consumes this stream may turn the error into one of its own;
      // performTransfer reports this one first.
      if (!progress_->failure) progress_->failure = failure;
      std::rethrow_exception(failure);
    }
    if (chunk) {
      // Looked up again after the wait: another submission may have grown the hash meanwhile and
      // moved its entries.
      OrderedJson& record = state_->records[id_];
      progress_->counter += chunk->size();
      const qint64 total = transferInteger(record, "total_bytes");
      record["transferred_bytes"] = progress_->counter;
      // 250 of 1000 bytes give 0.25. An unknown or zero total gives 1.0, which avoids a division
      // by zero.
      record["progress"] = total > 0 ? double(progress_->counter) / double(total) : 1.0;
      const qint64 now = transferNowMs();
      // The record is updated with every chunk, so task() shows current numbers; only storing and
      // signalling are held back.
      if (now - progress_->lastAnnouncementMs >= ExternalFileTransfers::kProgressIntervalMs) {
        state_->announce(id_);
        progress_->lastAnnouncementMs = now;
      }
    }
    co_return chunk;
  }

  // Passed on, because the input is what holds the network request.
  void cancel() override { input_->cancel(); }

 private:
  std::shared_ptr<TransferState> state_;
  QString id_;
  QString stage_;
  std::shared_ptr<SourceByteStream> input_;
  std::shared_ptr<TransferProgress> progress_;
  bool started_ = false;
};

// Part files of tasks that no longer need them; the running task's own file stays.
void cleanTransferCache(TransferState& state, const QString& directory, const QString& runningId) {
  // Matches the ids submit() makes, followed by ".part". Other files in the folder are never
  // touched.
  static const QRegularExpression partName(QStringLiteral("^transfer-[0-9]+-[0-9]+\\.part$"));
  QDir dir(directory);
  if (!dir.exists()) throw std::runtime_error("The transfer cache cannot be listed");
  const qint64 threshold = transferNowMs() - 24LL * 3600 * 1000;
  const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
  for (const QFileInfo& entry : entries) {
    if (entry.isSymLink() || !entry.isFile()) continue;
    const QString name = entry.fileName();
    if (!partName.match(name).hasMatch()) continue;
    // Drops the five characters of ".part": "transfer-17-42.part" belongs to task
    // "transfer-17-42".
    const QString id = name.chopped(5);
    if (id == runningId) continue;
    const auto it = state.records.constFind(id);
    // A part file whose task has no record can never be resumed, so it goes unless a record says
    // otherwise.
    bool remove = true;
    if (it != state.records.constEnd()) {
      const QString status = transferText(*it, "status");
      // Unfinished tasks keep their file. Failed and interrupted ones keep it for 24 hours after
      // its last change, so that a retry can resume; those that succeeded or were cancelled lose
      // it at once.
      if (status == QLatin1String("queued") || status == QLatin1String("running") ||
          status == QLatin1String("cancelling"))
        remove = false;
      else if (status != QLatin1String("succeeded") && status != QLatin1String("cancelled"))
        remove = entry.lastModified().toMSecsSinceEpoch() < threshold;
    }
    if (remove) QFile::remove(entry.filePath());
  }
}

// Appends the download's bytes to the part file; the file is closed also on failure.
QCoro::Task<void> downloadIntoPartFile(std::shared_ptr<SourceByteStream> stream, QString path) {
  auto file = std::make_shared<QFile>(path);
  // Append mode continues after the bytes already there. The stream has to start at exactly that
  // size, which the caller ensures by passing it as the read's offset.
  if (!file->open(QIODevice::WriteOnly | QIODevice::Append))
    throw std::runtime_error("The part file cannot be opened");
  std::exception_ptr failure;
  while (true) {
    QCoro::Task<std::optional<QByteArray>> reading = stream->next();
    std::optional<QByteArray> chunk;
    try {
      chunk = co_await std::move(reading);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure || !chunk) break;
    // A short write, as on a full disk, counts as a failure; going on would leave a gap in the
    // file.
    if (file->write(*chunk) != chunk->size()) {
      failure = std::make_exception_ptr(std::runtime_error("The part file cannot be written"));
      break;
    }
  }
  // Closing before the rethrow flushes what did arrive, so the file's size is a correct starting
  // point for the next run.
  file->close();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<ExternalFileMetadata> transferMetadata(std::shared_ptr<ExternalFileDownload> download) {
  QCoro::Task<ExternalFileMetadata> reading = download->metadata();
  std::exception_ptr failure;
  ExternalFileMetadata metadata;
  try {
    metadata = co_await std::move(reading);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Errors without a code of their own are reported as an unreachable service; those with one
    // pass unchanged, so a missing permission or an invalid name stays recognisable.
    if (!transferFailureCode(failure)) transferFails(QStringLiteral("external_service_unreachable"));
    std::rethrow_exception(failure);
  }
  co_return metadata;
}

// Steps 1 to 9 of a run; throws what ended it.
QCoro::Task<void> performTransfer(std::shared_ptr<TransferState> state, QString id) {
  // Registered before the first wait, so cancel() and dispose() can reach the writer's token
  // during the whole run.
  auto token = std::make_shared<SourceWriteCancellation>();
  state->tokens.insert(id, token);
  // Catches a task that was cancelled, or whose source or service changed, while it stood in the
  // queue.
  state->taskCheck(id);
  {
    // The reference lives only in this block. No reference into the hash may be kept across a
    // wait, since an insertion can move the entries.
    OrderedJson& record = state->records[id];
    record["status"] = "running";
    record["stage"] = "connecting";
  }
  state->announce(id);
  // A copy for that same reason. What was submitted does not change during the run; fields that do
  // change are read from the live record.
  const OrderedJson submitted = state->records[id];
  const QString serviceId = transferText(submitted, "service_id");
  QCoro::Task<std::optional<QString>> reading = state->inputs.services->token(serviceId);
  // The token is fetched for each run and never stored in the record, which is written to the
  // database.
  const std::optional<QString> bearer = co_await std::move(reading);
  if (!bearer || bearer->trimmed().isEmpty()) transferFails(QStringLiteral("external_token_missing"));
  // Reading the token may have taken time, so the service is compared again before the token is
  // used.
  state->taskCheck(id);
  ExternalService recorded;
  recorded.baseUrl = transferText(submitted, "_base_url");
  recorded.endpoint = transferText(submitted, "_endpoint");
  const QUrl file = ExternalFileDownload::fileUri(recorded, transferText(submitted, "job_id"),
                                                  transferInteger(submitted, "file_index"));
  // The state holds the download and the download holds this check. A shared pointer here would
  // close a cycle and keep both alive; a weak one ends the download as cancelled once the state is
  // gone.
  std::weak_ptr<TransferState> weak = state;
  const QString checked = id;
  ExternalFileDownload::TaskCheck check = [weak, checked] {
    std::shared_ptr<TransferState> live = weak.lock();
    if (!live) transferFails(QStringLiteral("cancelled"));
    live->taskCheck(checked);
  };
  auto download = std::make_shared<ExternalFileDownload>(file, *bearer, check, state->inputs.download);
  // From here on cancel() can break off a pending request or retry pause directly.
  state->downloads.insert(id, download);
  QCoro::Task<ExternalFileMetadata> describing = transferMetadata(download);
  const ExternalFileMetadata metadata = co_await std::move(describing);
  {
    // The total has to be in the record before the first chunk, because the tap divides by it.
    OrderedJson& record = state->records[id];
    record["resource_name"] = metadata.name.toStdString();
    record["total_bytes"] = metadata.length;
  }
  auto progress = std::make_shared<TransferProgress>();
  progress->lastAnnouncementMs = transferNowMs();
  // Any mode other than "cache", including none, streams directly.
  const bool cache = transferText(submitted, "transfer_mode") == QLatin1String("cache");
  const std::optional<QString> folder = transferOptionalText(submitted, "folder");
  const QString target = transferText(submitted, "target_instance_id");
  QString partPath;
  std::shared_ptr<SourceByteStream> bytes;
  std::optional<QString> localFile;
  if (cache) {
    const QString directory = state->temporaryDirectory() + QLatin1Char('/') +
                              QString::fromLatin1(kTransferCacheFolder);
    QDir().mkpath(directory);
    // Runs before the space is measured, so files it removes can count as free again. This task's
    // own part file is spared for a resume.
    cleanTransferCache(*state, directory, id);
    partPath = directory + QLatin1Char('/') + id + QStringLiteral(".part");
    // Bytes of an earlier run are reused only if they came from the same version of the file. With
    // another tag, or none recorded, joining them with new bytes would mix two versions.
    if (transferText(state->records[id], "_etag") != metadata.etag && QFile::exists(partPath))
      QFile::remove(partPath);
    qint64 existing = QFileInfo(partPath).exists() ? QFileInfo(partPath).size() : 0;
    // A part longer than the file cannot be its beginning, so the download starts over. An equal
    // length is kept and leaves nothing to read.
    if (metadata.length < existing) {
      QFile::remove(partPath);
      existing = 0;
    }
    progress->counter = existing;
    std::function<QCoro::Task<std::optional<qint64>>()> space =
        state->inputs.availableSpace ? state->inputs.availableSpace
                                     : std::function<QCoro::Task<std::optional<qint64>>()>(
                                           [] { return transferStorageSpace(nullptr); });
    QCoro::Task<std::optional<qint64>> asking = space();
    const std::optional<qint64> free = co_await std::move(asking);
    // The part of the code after the colon tells the caller which transfer mode to use instead.
    // The same goes for the next failure.
    if (!free) transferFails(QStringLiteral("cache_space_unavailable:use_stream"));
    // Only the missing bytes count: a file of 1000 bytes with 400 already present needs 600 plus
    // the reserve.
    if (*free < metadata.length - existing + ExternalFileTransfers::kCacheReserveBytes)
      transferFails(QStringLiteral("insufficient_cache_space:use_stream"));
    // Stored before the first byte is written, so a part file left by a crash can be matched to
    // its version at the next start.
    state->records[id]["_etag"] = metadata.etag.toStdString();
    state->announce(id);
    auto downloading = std::make_shared<TransferProgressTap>(
        state, id, QStringLiteral("downloading"),
        download->read(metadata.length, metadata.etag, existing), progress);
    QCoro::Task<void> filling = downloadIntoPartFile(downloading, partPath);
    co_await std::move(filling);
    // The tap does not check at the end of the stream, so a cancel that came after the last chunk
    // is noticed here, before anything is written to the target.
    state->taskCheck(id);
    state->records[id]["stage"] = "writing";
    state->announce(id);
    // The finished file is read without a tap, so the byte count stays at the total during the
    // "writing" stage.
    bytes = std::make_shared<sources::LocalFileByteStream>(partPath);
    localFile = partPath;
  } else {
    // Nothing is kept locally in this mode, so a retry always starts at offset 0.
    bytes = std::make_shared<TransferProgressTap>(state, id, QStringLiteral("writing"),
                                                  download->read(metadata.length, metadata.etag, 0),
                                                  progress);
  }
  QCoro::Task<SourceEntry> writing = state->inputs.sources->writeNewStream(
      target, metadata.name, bytes, metadata.length, localFile, token, folder);
  std::exception_ptr failure;
  SourceEntry written;
  try {
    written = co_await std::move(writing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // What stopped the bytes on their way in is the cause, whatever the writer made of it.
    if (progress->failure) std::rethrow_exception(progress->failure);
    // A failure that already carries a tool code is passed on as it is. A source-model code gets a
    // prefix, so "invalidInput" becomes "target_source_invalidInput" and shows that the target
    // refused, not the external service.
    if (transferIsToolFailure(failure)) std::rethrow_exception(failure);
    if (const std::optional<QString> code = transferFailureCode(failure))
      transferFails(QStringLiteral("target_source_") + *code);
    transferFails(QStringLiteral("target_source_unreachable_or_write_failed"));
  }
  OrderedJson& record = state->records[id];
  record["status"] = "succeeded";
  record["stage"] = "complete";
  record["progress"] = 1;
  record["transferred_bytes"] = metadata.length;
  record["saved"] = true;
  // The name comes from the entry the writer returned, which need not equal the resource name the
  // service gave.
  record["name"] = written.name.toStdString();
  // An empty folder is the source's root and is recorded as such; only an absent one is the
  // default folder.
  record["folder"] = folder ? folder->toStdString() : std::string(kTransferDefaultFolder);
  // Optional: with an issuer the result also carries a reference to the new file. Only these four
  // fields are copied, so nothing else from the issuer can overwrite the record.
  if (state->inputs.issue) {
    const OrderedJson reference = state->inputs.issue(written);
    for (const char* key : {"ref", "source_id", "title", "is_folder"})
      if (reference.contains(key)) record[key] = reference[key];
  }
}

// Turns every outcome of performTransfer into a final status and lets no error out, so one failed
// task does not stop the pump from running the next.
QCoro::Task<void> runTransfer(std::shared_ptr<TransferState> state, QString id) {
  QCoro::Task<void> performing = performTransfer(state, id);
  std::exception_ptr failure;
  try {
    co_await std::move(performing);
  } catch (...) {
    failure = std::current_exception();
  }
  OrderedJson& record = state->records[id];
  const bool cancelRequested = state->cancelRequested.contains(id);
  if (failure) {
    // Looks for a cause in the task itself: if the source was disabled during the write, the
    // record says "target_source_unavailable" rather than the write error that followed from it.
    if (!state->disposed && !cancelRequested) {
      try {
        state->taskCheck(id);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // Disposal outranks a cancel, and both outrank a failure. A cancel that came too late to stop
    // the write does not reach this line, and the task stays "succeeded".
    record["status"] = state->disposed ? "interrupted" : cancelRequested ? "cancelled" : "failed";
    record["error"] = transferFailureCode(failure).value_or(QStringLiteral("transfer_failed")).toStdString();
  }
  // Done on success too, because cancel() is what closes the client.
  if (const std::shared_ptr<ExternalFileDownload> download = state->downloads.take(id))
    download->cancel();
  state->tokens.remove(id);
  // A failed or interrupted task keeps its part file so that a retry can go on from it. In stream
  // mode there is normally no such file, and removing it does nothing.
  if (transferText(record, "status") == QLatin1String("succeeded") || cancelRequested) {
    const QString part = state->temporaryDirectory() + QLatin1Char('/') +
                         QString::fromLatin1(kTransferCacheFolder) + QLatin1Char('/') + id +
                         QStringLiteral(".part");
    QFile::remove(part);
  }
  state->announce(id);
}

// Works through the queue in order. After disposal it still empties the queue, but each remaining
// task ends at its first check. Nothing is awaited between finding the queue empty and clearing
// the flag, so no task can be queued unnoticed in between.
QCoro::Task<void> pumpTransfers(std::shared_ptr<TransferState> state) {
  while (!state->queue.empty()) {
    const QString id = state->queue.front();
    state->queue.pop_front();
    QCoro::Task<void> running = runTransfer(state, id);
    co_await std::move(running);
  }
  state->running = false;
  state->notifyIdle();
}

void scheduleTransfer(const std::shared_ptr<TransferState>& state, const QString& id) {
  state->queue.push_back(id);
  if (state->running) return;
  // Set before the pump is created, since a QCoro task starts running at once; a pump that
  // finished immediately would otherwise have its cleared flag set again.
  state->running = true;
  detach(pumpTransfers(state), QStringLiteral("External file transfers"));
}

// The sources are loaded at every call, the services only once. submit() and retry() need both
// before they can check a target or a service.
QCoro::Task<void> loadTransferInputs(std::shared_ptr<TransferState> state) {
  QCoro::Task<void> loading = state->inputs.sources->load();
  co_await std::move(loading);
  if (!state->inputs.services->loaded()) state->inputs.services->load();
}

}  // namespace

// Restores the records of earlier sessions. Without a database the list starts empty.
ExternalFileTransfers::ExternalFileTransfers(ExternalFileTransfersInputs inputs, QObject* parent)
    : QObject(parent), state_(std::make_shared<State>()) {
  state_->inputs = std::move(inputs);
  state_->owner = this;
  if (!state_->inputs.library) return;
  sql::Statement rows = state_->inputs.library->prepare("SELECT id,data FROM external_file_tasks");
  while (rows.step()) {
    const QString id = rows.textAt(0);
    // Parsing without exceptions: damaged text gives a value that is not an object, and that row
    // is skipped instead of making the constructor fail.
    OrderedJson record = OrderedJson::parse(rows.stringAt(1), nullptr, false);
    if (!record.is_object()) continue;
    // No run survives the end of the program, so whatever was unfinished is offered for a retry
    // rather than shown as still going. It is not started again by itself.
    if (!finalStatus(transferText(record, "status"))) record["status"] = "interrupted";
    if (!state_->records.contains(id)) state_->order.append(id);
    state_->records.insert(id, std::move(record));
  }
}

// Disposal stores the interrupted tasks while signals still work; afterwards running coroutines
// find no owner and end on their own.
ExternalFileTransfers::~ExternalFileTransfers() {
  dispose();
  state_->owner = nullptr;
}

bool ExternalFileTransfers::finalStatus(const QString& status) {
  return status == QLatin1String("succeeded") || status == QLatin1String("failed") ||
         status == QLatin1String("cancelled") || status == QLatin1String("interrupted");
}

// Leaves out keys that begin with an underscore: the duplicate key, the recorded addresses and the
// file's tag serve only this code.
OrderedJson ExternalFileTransfers::publicView(const OrderedJson& record) {
  OrderedJson view = OrderedJson::object();
  for (auto it = record.begin(); it != record.end(); ++it)
    if (!it.key().starts_with('_')) view[it.key()] = it.value();
  return view;
}

// Checks everything that can be known without network access, then queues the task and returns at
// once. An equal request that is unfinished or has succeeded gives back the existing task instead
// of copying the file twice.
QCoro::Task<OrderedJson> ExternalFileTransfers::submit(OrderedJson arguments) {
  // Keeps the state alive if the owner is destroyed during the wait below; members must not be
  // used after it.
  std::shared_ptr<State> state = state_;
  if (state->disposed) transferFails(QStringLiteral("cancelled"));
  QCoro::Task<void> loading = loadTransferInputs(state);
  co_await std::move(loading);
  const QString target = transferText(arguments, "target_instance_id");
  state->targetCheck(target);
  const QString serviceId = transferText(arguments, "service_id");
  const std::optional<ExternalService> service = state->inputs.services->get(serviceId);
  if (!service) transferFails(QStringLiteral("external_service_removed"));
  const QString jobId = transferText(arguments, "job_id");
  // A missing index becomes -1, which fileUri refuses. Reading it with transferInteger would give
  // 0 and silently choose the first file.
  const qint64 fileIndex = arguments.contains("file_index") && arguments["file_index"].is_number_integer()
                               ? arguments["file_index"].get<qint64>()
                               : -1;
  // Called for its checks only; the run builds the address again from the record.
  ExternalFileDownload::fileUri(*service, jobId, fileIndex);
  const std::optional<QString> folder = transferOptionalText(arguments, "folder");
  if (folder) sources::writeFolder(QString(), folder);
  const std::optional<QString> mode = transferOptionalText(arguments, "transfer_mode");
  // Two requests are equal when this array is, for example
  // ["ext-1","job-1",0,"nas",null,"stream"]. An absent folder is null and so differs from the
  // root's empty string, while an omitted mode equals an explicit "stream".
  OrderedJson key = OrderedJson::array({serviceId.toStdString(), jobId.toStdString(), fileIndex,
                                        target.toStdString()});
  key.push_back(folder ? OrderedJson(folder->toStdString()) : OrderedJson(nullptr));
  key.push_back(mode.value_or(QStringLiteral("stream")).toStdString());
  const std::string keyText = key.dump();
  // Nothing is awaited between this search and the insertion below, so two equal submissions
  // cannot both miss each other. Failed, cancelled and interrupted tasks do not block a new one.
  for (const QString& id : state->order) {
    const OrderedJson& record = state->records[id];
    const QString status = transferText(record, "status");
    if (record.value("_key", std::string()) == keyText && status != QLatin1String("failed") &&
        status != QLatin1String("cancelled") && status != QLatin1String("interrupted")) {
      OrderedJson view = publicView(record);
      co_return view;
    }
  }
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  QString id;
  do {
    // The form has to match the pattern in cleanTransferCache, which recognises part files by it.
    id = QStringLiteral("transfer-%1-%2").arg(micros).arg(QRandomGenerator::system()->generate());
  } while (state->records.contains(id));
  // Starting from the arguments puts the service, job, index, target, folder and mode where the
  // run and a later retry read them.
  OrderedJson record = arguments;
  record["task_id"] = id.toStdString();
  record["status"] = "queued";
  record["stage"] = "queued";
  record["progress"] = 0;
  record["transferred_bytes"] = 0;
  record["_key"] = keyText;
  // The addresses as they are now; taskCheck ends the task if the service's differ later.
  record["_base_url"] = service->baseUrl.toStdString();
  record["_endpoint"] = service->endpoint.toStdString();
  state->order.append(id);
  state->records.insert(id, record);
  state->announce(id);
  scheduleTransfer(state, id);
  // Made from the local copy, so the caller sees "queued" even if the run has already begun inside
  // scheduleTransfer.
  OrderedJson view = publicView(record);
  co_return view;
}

std::optional<OrderedJson> ExternalFileTransfers::task(const QString& id) {
  const auto it = state_->records.constFind(id);
  if (it == state_->records.constEnd()) return std::nullopt;
  return publicView(*it);
}

QList<OrderedJson> ExternalFileTransfers::tasks() {
  QList<OrderedJson> views;
  // Backwards through the insertion order, so the newest task comes first.
  for (auto it = state_->order.crbegin(); it != state_->order.crend(); ++it)
    views.append(publicView(state_->records[*it]));
  return views;
}

QCoro::Task<OrderedJson> ExternalFileTransfers::cancel(QString id) {
  std::shared_ptr<State> state = state_;
  if (!state->records.contains(id)) transferFails(QStringLiteral("notFound"));
  // A finished task is returned unchanged. For the others the request is noted before the download
  // and the writer are stopped, so that a run woken by that finds it and ends as cancelled. A
  // queued task has neither yet; it ends when the pump reaches it.
  if (!finalStatus(transferText(state->records[id], "status"))) {
    state->cancelRequested.insert(id);
    state->records[id]["status"] = "cancelling";
    if (const std::shared_ptr<ExternalFileDownload> download = state->downloads.value(id))
      download->cancel();
    if (const std::shared_ptr<SourceWriteCancellation> token = state->tokens.value(id))
      token->cancel();
    state->announce(id);
  }
  OrderedJson view = publicView(state->records[id]);
  co_return view;
}

// Runs the same task again under its own id. The recorded tag and any part file are kept, which is
// what lets a cached download resume.
QCoro::Task<OrderedJson> ExternalFileTransfers::retry(QString id) {
  std::shared_ptr<State> state = state_;
  if (state->disposed) transferFails(QStringLiteral("cancelled"));
  QCoro::Task<void> loading = loadTransferInputs(state);
  co_await std::move(loading);
  if (!state->records.contains(id)) transferFails(QStringLiteral("notFound"));
  state->targetCheck(transferText(state->records[id], "target_instance_id"));
  // Read after the wait, so of two retries at the same time the second finds "queued" and is
  // refused.
  const QString status = transferText(state->records[id], "status");
  if (status != QLatin1String("failed") && status != QLatin1String("interrupted") &&
      status != QLatin1String("cancelled"))
    transferFails(QStringLiteral("taskNotRetryable"));
  // Without this, the old cancel would end the new run at its first check.
  state->cancelRequested.remove(id);
  state->records[id]["status"] = "queued";
  state->records[id].erase("error");
  state->announce(id);
  // Taken before scheduling, because the run may start at once and change the status.
  OrderedJson view = publicView(state->records[id]);
  scheduleTransfer(state, id);
  co_return view;
}

// Returns the function that ends the subscription. It may be called after the owner is gone, when
// there is nothing left to disconnect.
std::function<void()> ExternalFileTransfers::subscribe(std::function<void(const QString&)> listener) {
  QPointer<ExternalFileTransfers> self = this;
  const QMetaObject::Connection connection =
      connect(this, &ExternalFileTransfers::changed, this, std::move(listener));
  return [self, connection] {
    if (self) QObject::disconnect(connection);
  };
}

// The order matters: announce() is silent once the flag is set, so the interrupted records have to
// be stored and signalled first. The downloads and writers are stopped last, when their runs
// already see the flag. A second call does nothing.
void ExternalFileTransfers::dispose() {
  std::shared_ptr<State> state = state_;
  if (state->disposed) return;
  for (const QString& id : state->order) {
    const QString status = transferText(state->records[id], "status");
    if (status == QLatin1String("queued") || status == QLatin1String("running") ||
        status == QLatin1String("cancelling")) {
      state->records[id]["status"] = "interrupted";
      state->announce(id);
    }
  }
  state->disposed = true;
  for (const std::shared_ptr<ExternalFileDownload>& download : state->downloads) download->cancel();
  for (const std::shared_ptr<SourceWriteCancellation>& token : state->tokens) token->cancel();
}

// Completes when the pump has emptied the queue, or at once when none is running. Tasks queued in
// the meantime are waited for too.
QCoro::Task<void> ExternalFileTransfers::idle() {
  std::shared_ptr<State> state = state_;
  if (!state->running) co_return;
  auto waiter = std::make_shared<QPromise<void>>();
  waiter->start();
  state->idleWaiters.push_back(waiter);
  QFuture<void> ended = waiter->future();
  FutureSettled settled(ended);  // g++ 12: see docs/ARCHITECTURE.md
  co_await settled;
}

namespace {

using TransferOwner = QPointer<ExternalFileTransfers>;

QCoro::Task<OrderedJson> transferTaskGet(TransferOwner owner, OrderedJson arguments,
                                         ToolExecution execution) {
  if (!owner) transferFails(QStringLiteral("cancelled"));
  const TransferOwner watched = owner;
  // Both callbacks may outlive the owner. Then subscribing gives an empty function to unsubscribe
  // with, and reading gives null, as for an unknown task.
  TaskWait::Subscribe changes = [watched](std::function<void(const QString&)> listener) {
    return watched ? watched->subscribe(std::move(listener)) : std::function<void()>([] {});
  };
  TaskWait::Read read = [watched](const QString& id) -> OrderedJson {
    std::optional<OrderedJson> task = watched ? watched->task(id) : std::nullopt;
    return task ? *task : OrderedJson(nullptr);
  };
  // Without the argument this is 0.
  const double seconds = double(transferInteger(arguments, "wait_seconds"));
  const QString id = transferText(arguments, "task_id");
  QCoro::Task<OrderedJson> waiting = TaskWait::until(changes, read, seconds, id, execution);
  OrderedJson task = co_await std::move(waiting);
  co_return task;
}

QCoro::Task<OrderedJson> transferTaskList(TransferOwner owner, OrderedJson arguments) {
  if (!owner) transferFails(QStringLiteral("cancelled"));
  const QList<OrderedJson> all = owner->tasks();
  // The newest ten by default. With 25 tasks, offset 10 and limit 10 give entries 10 to 19 and a
  // next offset of 20; offset 20 gives the last five and null. An offset past the end gives an
  // empty page.
  const qint64 offset = arguments.contains("offset") ? transferInteger(arguments, "offset") : 0;
  const qint64 limit = arguments.contains("limit") ? transferInteger(arguments, "limit") : 10;
  OrderedJson page = OrderedJson::array();
  for (qint64 i = offset; i < std::min<qint64>(all.size(), offset + limit); ++i)
    page.push_back(all[i]);
  OrderedJson result = OrderedJson::object();
  result["tasks"] = std::move(page);
  // Only when a task follows the page: a full last page ends the list.
  result["next_offset"] = all.size() > offset + limit ? OrderedJson(offset + limit) : nullptr;
  co_return result;
}

QCoro::Task<OrderedJson> transferTaskCancel(TransferOwner owner, OrderedJson arguments) {
  if (!owner) transferFails(QStringLiteral("cancelled"));
  QCoro::Task<OrderedJson> cancelling = owner->cancel(transferText(arguments, "task_id"));
  OrderedJson task = co_await std::move(cancelling);
  co_return task;
}

QCoro::Task<OrderedJson> transferTaskRetry(TransferOwner owner, std::function<bool()> accepting,
                                           OrderedJson arguments, ToolExecution execution) {
  // A retry starts new work, so it is refused when the call is no longer active or the host has
  // stopped accepting. A missing accepting function means no such limit.
  if (!owner || !execution.active() || (accepting && !accepting()))
    transferFails(QStringLiteral("cancelled"));
  QCoro::Task<OrderedJson> retrying = owner->retry(transferText(arguments, "task_id"));
  OrderedJson task = co_await std::move(retrying);
  co_return task;
}

}  // namespace

// Adds the four task tools, but only under names still free, so tools registered earlier keep
// theirs. The handlers hold a QPointer and may therefore stay in the registry after this object is
// destroyed; they then fail with "cancelled".
void ExternalFileTransfers::registerFallbackTaskTools(ToolRegistry& registry,
                                                      std::function<bool()> accepting) {
  const TransferOwner self = this;
  // The ids made by submit() are about 36 characters long and fit well within this limit.
  const ToolField taskId = ToolField::string(true, 1, 64);
  auto add = [&registry](const char* name, const char* description,
                         std::vector<std::pair<QString, ToolField>> fields, ToolHandler handler,
                         bool readOnly) {
    if (registry.find(QString::fromLatin1(name))) return;
    ToolOptions options;
    options.readOnly = readOnly;
    options.timeout = kTransferToolTimeout;
    registry.add(RegisteredTool(QString::fromLatin1(name), QString::fromLatin1(description),
                                std::move(fields), std::move(handler), options));
  };
  add("task_get", "Get a background file transfer; optionally wait up to 120 seconds.",
      {{QStringLiteral("task_id"), taskId},
       {QStringLiteral("wait_seconds"), ToolField::integer(false, 0, 120)}},
      [self](OrderedJson arguments, ToolExecution execution) {
        return transferTaskGet(self, std::move(arguments), std::move(execution));
      },
      true);
  add("task_list", "List recent background file transfers.",
      {{QStringLiteral("offset"), ToolField::integer(false, 0, 10000)},
       {QStringLiteral("limit"), ToolField::integer(false, 1, 20)}},
      [self](OrderedJson arguments, ToolExecution) {
        return transferTaskList(self, std::move(arguments));
      },
      true);
  add("task_cancel", "Cancel a background file transfer.", {{QStringLiteral("task_id"), taskId}},
      [self](OrderedJson arguments, ToolExecution) {
        return transferTaskCancel(self, std::move(arguments));
      },
      false);
  add("task_retry", "Resume an interrupted cached download or retry a failed transfer.",
      {{QStringLiteral("task_id"), taskId}},
      [self, accepting](OrderedJson arguments, ToolExecution execution) {
        return transferTaskRetry(self, accepting, std::move(arguments), std::move(execution));
      },
      false);
}

}  // namespace cdl::assistant
