/*
 * Runs media jobs one at a time through the native library and answers probes and capability
 * queries on pool workers. submit() queues a job and pump() starts the front one; run() creates
 * the native job and poll() reads its events until a final state hands over to complete(). There
 * the part file is validated, packed if asked, and renamed to the output; finish() then publishes
 * the result and ended() frees the processor for the next job. After a wait, job code must check
 * that its object still exists and whether cancel() was called meanwhile.
 */
#include "packages/media_binding/media_processor.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <array>
#include <cerrno>
#include <stdexcept>

#include "core/async/detach.h"
#include "core/async/pool_call.h"
#include "core/util/logging.h"
#include "packages/media_binding/zip_library.h"

namespace cdl {
namespace {

// Limits in bytes, 64 MiB and 1 MiB: both files are held in memory whole while they are packed.
constexpr qint64 kVobSubLargestSub = 67108864;
constexpr qint64 kVobSubLargestIndex = 1048576;

// Indexed by the value of MediaJobState, so the order must follow the enum exactly.
const std::array<const char*, 9> kMediaJobStateNames{
    "queued", "preparing", "running", "finalizing", "succeeded",
    "failed", "cancelling", "cancelled", "interrupted"};

// A failure of the runner's own file steps; ends the job as nativeFailure.
class MediaRunnerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A second file took the output's name while the job ran.
class MediaOutputTaken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

QByteArray readWholeFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw MediaRunnerError("cannot read " + path.toStdString());
  return file.readAll();
}

// "subtitles.sub" then "subtitles.idx", both deflated.
QByteArray zipVobSubPair(const QByteArray& sub, const QByteArray& idx) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw MediaRunnerError("zip buffer");
  // The archive takes over one reference and drops it in zip_close(); this extra one keeps the
  // buffer readable afterwards.
  zip_source_keep(buffer);
  struct BufferRelease {
    zip_source_t* s;
    ~BufferRelease() { zip_source_free(s); }
  } release{buffer};
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw MediaRunnerError("zip open");
  auto add = [&](const char* name, const QByteArray& bytes) {
    // The last argument 0 leaves the bytes with the caller. They are not copied and must stay
    // alive until zip_close() has read them.
    zip_source_t* entry = zip_source_buffer(archive, bytes.constData(), bytes.size(), 0);
    const zip_int64_t index = entry ? zip_file_add(archive, name, entry, ZIP_FL_ENC_UTF_8) : -1;
    // The archive owns the entry only after a successful add; before that it must be freed here.
    if (index < 0) {
      if (entry) zip_source_free(entry);
      zip_discard(archive);
      throw MediaRunnerError("zip add");
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  };
  add("subtitles.sub", sub);
  add("subtitles.idx", idx);
  // The deflating and writing happen here, not in add(). After a failed close the archive is still
  // open and has to be discarded.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw MediaRunnerError("zip close");
  }
  if (zip_source_open(buffer) != 0) throw MediaRunnerError("zip read");
  // The size is found by seeking to the end, then the position goes back to the start for the
  // read.
  zip_source_seek(buffer, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  QByteArray out(static_cast<qsizetype>(size), Qt::Uninitialized);
  const zip_int64_t read = zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(buffer);
  if (read != size) throw MediaRunnerError("zip read");
  return out;
}

void writeFlushed(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  // flush() hands Qt's buffer to the system and fsync() pushes it to the storage device; the order
  // matters, since fsync() does not see bytes still in Qt's buffer.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0)
    throw MediaRunnerError("cannot write " + path.toStdString());
}

// Replaces the part file by the ZIP of it and its index, and deletes the index. Blocking: up to
// 65 MiB read, deflated, written and flushed, so it runs on a worker.
void packVobSubFiles(const QString& part, const QString& index) {
  if (!QFileInfo(index).isFile()) throw MediaRunnerError("Missing VobSub index");
  // Checked before anything is read. A file of exactly the limit still passes.
  if (QFileInfo(part).size() > kVobSubLargestSub || QFileInfo(index).size() > kVobSubLargestIndex)
    throw MediaRunnerError("VobSub bundle is too large");
  // Both files are in memory before writeFlushed() truncates the part file, which is input and
  // target at once.
  const QByteArray archive = zipVobSubPair(readWholeFile(part), readWholeFile(index));
  writeFlushed(part, archive);
  // Goes last, so that the index is still there if reading, packing or writing fails.
  QFile::remove(index);
}

// Renames from to to, refusing an existing target.
void renameNoReplace(const QString& from, const QString& to) {
  const QByteArray a = QFile::encodeName(from);
  const QByteArray b = QFile::encodeName(to);
  // The flag makes the check and the rename one step in the kernel, so a file created in between
  // cannot be overwritten.
  if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST) throw MediaOutputTaken("output exists");
  // These two codes say that the flag or the call is not supported; other errors are real failures
  // and end here.
  if (errno != EINVAL && errno != ENOSYS) throw MediaRunnerError("rename failed");
  // A file system without the flag: a hard link fails on an existing name, too.
  if (::link(a.constData(), b.constData()) != 0) {
    if (errno == EEXIST) throw MediaOutputTaken("output exists");
    throw MediaRunnerError("link failed");
  }
  ::unlink(a.constData());
}

}  // namespace

QString mediaJobStateName(MediaJobState state) {
  return QString::fromLatin1(kMediaJobStateNames[static_cast<size_t>(state)]);
}

// "cancelling" is not final: the library may still be working on the job.
bool isFinalMediaJobState(MediaJobState state) {
  return state == MediaJobState::succeeded || state == MediaJobState::failed ||
         state == MediaJobState::cancelled || state == MediaJobState::interrupted;
}

MediaJobState mediaJobStateFromNative(int state) {
  switch (state) {
    case 1: return MediaJobState::preparing;
    case 2: return MediaJobState::running;
    case 3: return MediaJobState::finalizing;
    case 4: return MediaJobState::succeeded;
    case 5: return MediaJobState::failed;
    case 6: return MediaJobState::cancelled;
    // An unknown number maps to a state that is not final, so poll() simply keeps going.
    default: return MediaJobState::queued;
  }
}

MediaJob::MediaJob(MediaProcessor* processor, MediaPlan plan, QString input, QString output)
    : processor_(processor),
      libraryPath_(processor->libraryPath()),
      plan_(std::move(plan)),
      input_(std::move(input)),
      output_(std::move(output)) {
  // Read once here: a later setPollInterval() affects only jobs submitted after it.
  timer_.setInterval(processor->pollInterval());
  connect(&timer_, &QTimer::timeout, this, &MediaJob::poll);
}

MediaJob::~MediaJob() {
  if (handle_) {
    // Only at exit: the library is told to stop and its thread is waited for.
    native_->jobCancel(handle_);
    releaseNative();
  }
}

QCoro::Task<MediaJobResult> MediaJob::result() {
  QPointer<MediaJob> self(this);
  if (!finished_) {
    // finished() is emitted only once, so waiting for it is right only while the job has not
    // ended; a later caller skips this and gets the stored result.
    auto ending = qCoro(this, &MediaJob::finished);
    co_await ending;
  }
  // The job may have been destroyed during the wait. Its result_ is then out of reach and a
  // failure is returned in its place.
  if (!self) co_return MediaJobResult{MediaJobState::failed, {}, MediaErrorCode::nativeFailure, {}};
  MediaJobResult r = result_;
  co_return r;
}

void MediaJob::cancel() {
  if (cancelRequested_ || finished_ || isFinalMediaJobState(latest_.state)) return;
  cancelRequested_ = true;
  // Without a handle nothing runs in the library yet, so the job can end right here.
  if (!handle_) {
    // The queue may hold the last reference: it is kept until finish() has run.
    const std::shared_ptr<MediaJob> kept = processor_ ? processor_->dequeue(this) : nullptr;
    finish(MediaJobState::cancelled, MediaErrorCode::cancelled);
    return;
  }
  // Only a request: the job ends later, when poll() sees a final state.
  native_->jobCancel(handle_);
  emitProgress({MediaJobState::cancelling, latest_.processed, latest_.total, std::nullopt});
}

void MediaJob::run() {
  if (finished_) return ended();
  // exists() follows links and reports false for a dangling one, hence the second test. This early
  // check saves the work; moveToOutput() repeats it at the end.
  if (QFileInfo::exists(output_) || QFileInfo(output_).isSymLink()) {
    finish(MediaJobState::failed, MediaErrorCode::invalidArgument);
    return ended();
  }
  try {
    native_ = &MediaNative::load(libraryPath_);
  } catch (const MediaException& e) {
    finish(MediaJobState::failed, e.code());
    return ended();
  }
  const std::string request = plan_.bind(input_, partPath()).dump();
  event_ = std::make_unique<MediaNativeEvent>();
  // The library writes the part file beside the output, so the directory must exist before the job
  // is created.
  if (!QDir().mkpath(QFileInfo(output_).absolutePath())) {
    finish(MediaJobState::failed, MediaErrorCode::nativeFailure);
    return ended();
  }
  void* handle = nullptr;
  const int32_t created = native_->jobCreate(request.c_str(), &handle);
  if (created != 0) {
    finish(MediaJobState::failed, mediaErrorFromNative(created));
    return ended();
  }
  handle_ = handle;
  if (native_->jobStart(handle_) != 0) {
    finish(MediaJobState::failed, MediaErrorCode::nativeFailure);
    releaseNative();
    return ended();
  }
  if (cancelRequested_) native_->jobCancel(handle_);
  timer_.start();
  // Reads the first event at once and does not wait for the first timer tick.
  poll();
}

void MediaJob::poll() {
  // Once complete() has begun, further polls must not start it again.
  if (!handle_ || completing_) return;
  if (native_->jobPoll(handle_, event_.get()) <= 0) return;
  const MediaNativeEvent event = *event_;
  const MediaJobState mapped = mediaJobStateFromNative(event.state);
  const std::chrono::microseconds processed(event.processed);
  // A total below 1 means the length is not known: 0 gives an empty total, 5000000 gives five
  // seconds.
  const std::optional<std::chrono::microseconds> total =
      event.total >= 1 ? std::optional(std::chrono::microseconds(event.total)) : std::nullopt;
  if (!isFinalMediaJobState(mapped)) {
    // After cancel() the library may still report "running"; listeners keep seeing "cancelling".
    const MediaJobState shown = cancelRequested_ ? MediaJobState::cancelling : mapped;
    emitProgress({shown, processed, total, std::nullopt});
    return;
  }
  timer_.stop();
  completing_ = true;
  // Stored without a signal; finish() copies both numbers into the final progress.
  latest_.processed = processed;
  latest_.total = total;
  detach(complete(mapped, event), QStringLiteral("media job"));
}

QCoro::Task<void> MediaJob::complete(MediaJobState state, MediaNativeEvent event) {
  // Keeps the job alive until the end: the processor lets go of it only in ended().
  QPointer<MediaJob> self(this);
  if (state == MediaJobState::succeeded) {
    // Success in the library is not yet success of the job, as the checks and the move can still
    // fail. So it is shown as finalizing, and cancel() still works.
    emitProgress({MediaJobState::finalizing, latest_.processed, latest_.total, std::nullopt});
  } else {
    // Makes the state final before finish(), so cancel() has no effect from here on.
    latest_.state = state;
  }
  // Waits for the native thread to end before the part file is deleted or inspected.
  native_->jobJoin(handle_);
  if (state != MediaJobState::succeeded) {
    deletePart();
    finish(state, mediaErrorFromNative(event.error));
    releaseNative();
    co_return ended();
  }
  bool failed = false;
  bool taken = false;
  QCoro::Task<std::optional<MediaErrorCode>> validating = validate();
  std::optional<MediaErrorCode> invalid;
  try {
    invalid = co_await std::move(validating);
  } catch (const std::exception&) {
    failed = true;
  }
  // The wait may have outlived the job; no member may be touched then.
  if (!self) co_return;
  // An invalid file is reported as failed even if a cancel came during the check.
  if (!failed && invalid) {
    deletePart();
    finish(MediaJobState::failed, invalid);
  } else if (!failed && cancelRequested_) {
    deletePart();
    finish(MediaJobState::cancelled, MediaErrorCode::cancelled);
  } else if (!failed) {
    if (plan_.options.value("subtitle_vobsub", 0) == 1) {
      QCoro::Task<void> packing = packVobSub();
      try {
        co_await std::move(packing);
      } catch (const std::exception&) {
        failed = true;
      }
      if (!self) co_return;
    }
    // Packing was another wait, so a cancel may have come in. From here to the end nothing waits
    // any more, and the move can no longer be interrupted by one.
    if (!failed && cancelRequested_) {
      deletePart();
      finish(MediaJobState::cancelled, MediaErrorCode::cancelled);
    } else if (!failed) {
      try {
        moveToOutput();
      } catch (const MediaOutputTaken&) {
        taken = true;
      } catch (const std::exception&) {
        failed = true;
      }
      if (taken) {
        // Only the part file goes; the file that took the name is left alone.
        deletePart();
        finish(MediaJobState::failed, MediaErrorCode::invalidArgument);
      } else if (!failed) {
        finish(MediaJobState::succeeded, std::nullopt, output_, QFileInfo(output_).size());
      }
    }
  }
  if (failed) {
    if (handle_) native_->jobCancel(handle_);
    deletePart();
    finish(MediaJobState::failed, MediaErrorCode::nativeFailure);
  }
  // Follows finish() and comes before ended(), so the native job is gone before the next one can
  // start.
  releaseNative();
  ended();
}

QCoro::Task<std::optional<MediaErrorCode>> MediaJob::validate() {
  const QFileInfo part(partPath());
  // A missing or empty part file fails even when the library reported success.
  if (!part.isFile() || part.size() == 0) co_return MediaErrorCode::nativeFailure;
  // Without a list of required streams, a file with content is enough.
  if (!plan_.requiredStreams) co_return std::nullopt;
  if (!processor_) co_return MediaErrorCode::nativeFailure;
  QPointer<MediaJob> self(this);
  const QStringList required = *plan_.requiredStreams;
  QCoro::Task<MediaProbe> probing = processor_->probe(partPath(), std::chrono::seconds(20));
  MediaProbe probe;
  bool probed = true;
  try {
    probe = co_await std::move(probing);
  } catch (const MediaException&) {
    probed = false;
  }
  if (!probed || !self) co_return MediaErrorCode::nativeFailure;
  // Each required type needs at least one stream. With "video" and "audio" required, a file
  // holding only video fails.
  for (const QString& type : required) {
    bool found = false;
    for (const MediaStreamInfo& s : probe.streams) {
      if (s.type == type) found = true;  // a cover picture counts as video here
    }
    if (!found) co_return MediaErrorCode::nativeFailure;
  }
  co_return std::nullopt;
}

QCoro::Task<void> MediaJob::packVobSub() {
  // The paths are copied for the worker, which therefore touches no member of the job.
  const QString part = partPath();
  const QString index = indexPath();
  auto packing = [part, index] { packVobSubFiles(part, index); };
  QCoro::Task<void> working = runOnPool(std::move(packing));
  co_await std::move(working);
}

// Both names lie in the same directory, so no data has to be copied.
void MediaJob::moveToOutput() { renameNoReplace(partPath(), output_); }

void MediaJob::deletePart() {
  QFile::remove(partPath());
  // Usually there is no index file; removing an absent one merely returns false.
  QFile::remove(indexPath());
}

void MediaJob::emitProgress(const MediaJobProgress& p) {
  latest_ = p;
  if (!finished_) emit progress(p);
}

void MediaJob::finish(MediaJobState state, std::optional<MediaErrorCode> error,
                      std::optional<QString> path, std::optional<qint64> bytes) {
  // The first ending wins, which keeps the final progress and finished() to one each.
  if (finished_) return;
  const MediaJobProgress last{state, latest_.processed, latest_.total, error};
  // Set before the signal, so a slot that calls cancel() meets a final state and nothing happens.
  latest_ = last;
  emit progress(last);
  // The result and the flag are set before finished() is emitted: its slots may read finalResult()
  // or call result() straight away.
  result_ = MediaJobResult{state, std::move(path), error, bytes};
  finished_ = true;
  emit finished();
}

void MediaJob::releaseNative() {
  // Makes a second call harmless, for instance from the destructor after a normal end.
  if (!handle_) return;
  void* handle = handle_;
  handle_ = nullptr;
  // The native thread must have ended before its job is destroyed.
  native_->jobJoin(handle);
  native_->jobDestroy(handle);
}

void MediaJob::ended() {
  timer_.stop();
  if (processor_) processor_->jobEnded(this);
}

MediaProcessor::MediaProcessor(std::optional<QString> libraryPath, QObject* parent)
    : QObject(parent), libraryPath_(std::move(libraryPath)) {}

MediaProcessor::~MediaProcessor() {
  queue_.clear();
  // Members are destroyed before the QObject base clears its QPointers, so the running job would
  // otherwise still see a processor that is half gone.
  if (current_) current_->processor_ = nullptr;
}

bool MediaProcessor::available() const {
  try {
    native();
    return true;
  } catch (const MediaException&) {
    return false;
  }
}

int MediaProcessor::probeTimeoutMs(std::chrono::milliseconds timeout) {
  // 50 ms becomes 100 and five minutes become 120000, so the value always fits an int.
  return static_cast<int>(std::clamp<int64_t>(timeout.count(), 100, 120000));
}

QCoro::Task<MediaCapabilities> MediaProcessor::capabilities() {
  QPointer<MediaProcessor> self(this);
  // co_return of a named copy: QCoro moves from the value it is given.
  if (capabilities_) {
    const MediaCapabilities cached = *capabilities_;
    co_return cached;
  }
  // A query is already running: later callers wait for its signal and share the answer.
  if (capabilitiesPending_) {
    auto ready = qCoro(this, &MediaProcessor::capabilitiesReady);
    co_await ready;
    MediaCapabilities shared = self && capabilities_ ? *capabilities_ : MediaCapabilities::empty();
    co_return shared;
  }
  capabilitiesPending_ = true;
  MediaCapabilities found;
  // A library that does not load leaves the empty record, and no worker is used.
  if (available()) {
    // A copy for the worker, since the processor may be destroyed while the query runs.
    const std::optional<QString> library = libraryPath_;
    auto query = [library] {
      MediaNativeLease lease(library);
      return MediaCapabilities::fromJson(lease.native().capabilitiesSync());
    };
    QCoro::Task<MediaCapabilities> asking = runOnPool(std::move(query));
    try {
      found = co_await std::move(asking);
    } catch (const std::exception&) {
      found = MediaCapabilities::empty();
    }
    // The caller still gets its answer, but there is no longer a processor to store it in.
    if (!self) co_return found;
  }
  // Stored before the signal, because the waiting callers read it from here. A failed query is
  // kept too and not tried again.
  capabilities_ = found;
  capabilitiesPending_ = false;
  emit capabilitiesReady();
  co_return found;
}

QCoro::Task<MediaProbe> MediaProcessor::probe(QString input, std::chrono::milliseconds timeout) {
  const int ms = probeTimeoutMs(timeout);
  native();  // MediaException(unavailable) on this thread
  const std::optional<QString> library = libraryPath_;
  // The answer is read on the worker too: an answer that breaks the probe rules fails as
  // nativeFailure, like every other failure of the library.
  auto probing = [library, input, ms] {
    MediaNativeLease lease(library);
    return MediaProbe::fromJson(lease.native().probeSync(input, ms));
  };
  // From here on only locals are used, so the probe can finish even if the processor is gone.
  QCoro::Task<MediaProbe> asking = runOnPool(std::move(probing));
  std::optional<MediaProbe> probed;
  std::optional<MediaException> failure;
  try {
    probed = co_await std::move(asking);
  } catch (const MediaException& e) {
    failure = e;
  } catch (const std::exception&) {
    // Also covers an answer that fromJson() refuses, so callers have just one exception type to
    // handle.
    failure = MediaException(MediaErrorCode::nativeFailure);
  }
  if (failure) throw *failure;
  const MediaProbe result = std::move(*probed);
  co_return result;
}

std::shared_ptr<MediaJob> MediaProcessor::submit(MediaPlan plan, QString input, QString output) {
  // Off by default; a test run counts these lines to see which work went to the library.
  CDL_DEBUG("media") << "Media job queued for" << QFileInfo(output).fileName();
  // The constructor is private and open to this class as a friend, which std::make_shared could
  // not use.
  std::shared_ptr<MediaJob> job(new MediaJob(this, std::move(plan), std::move(input),
                                             std::move(output)));
  queue_.push_back(job);
  // With nothing running, the job starts inside this call and may even end in it, for instance
  // when the output exists. finished() has then been emitted before the caller can connect;
  // result() copes with that.
  pump();
  return job;
}

void MediaProcessor::pump() {
  if (current_ || queue_.empty()) return;
  current_ = queue_.front();
  queue_.pop_front();
  std::shared_ptr<MediaJob> running = current_;  // alive through run()
  running->run();
}

void MediaProcessor::jobEnded(MediaJob* job) {
  // Only the running job frees the slot; a call from another one changes nothing.
  if (current_.get() != job) return;
  // The job may still be on the stack of its own completion: let go of it from the loop.
  std::shared_ptr<MediaJob> done = std::move(current_);
  // The callback holds the last reference of the processor until the loop runs it. If submit() has
  // started another job by then, pump() finds current_ set and returns.
  QTimer::singleShot(0, this, [this, done] { pump(); });
}

std::shared_ptr<MediaJob> MediaProcessor::dequeue(MediaJob* job) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->get() == job) {
      // Taken out before the erase, so that the job is not destroyed in the middle of its own
      // cancel().
      std::shared_ptr<MediaJob> taken = std::move(*it);
      queue_.erase(it);
      return taken;
    }
  }
  return nullptr;
}

}  // namespace cdl
