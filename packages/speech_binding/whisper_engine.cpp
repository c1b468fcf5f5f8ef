/*
 * Runs speech jobs one at a time and turns the library's polled events into Qt signals. A job goes
 * from the queue into the current slot, creates and starts its native job, and is polled by a
 * timer until a final state; it is then joined and destroyed, and the slot passes to the next job.
 * Opening models and the asynchronous reading of the engine information go to a worker, while the
 * queue, the polls and the signals stay on the main loop. Jobs share ownership of their model but
 * hold the engine weakly, so either may outlive the engine.
 */
#include "packages/speech_binding/whisper_engine.h"

#include <QCoroSignal>

#include "core/async/pool_call.h"

namespace cdl {

void WhisperModel::close() {
  if (!handle_) return;
  void* handle = handle_;
  // Cleared before the library call, so that the destructor after an explicit close finds nothing
  // left to release.
  handle_ = nullptr;
  native_->modelClose(handle);
}

AsrJob::AsrJob(WhisperEngine* engine, std::shared_ptr<WhisperModel> model, AsrRequest request)
    : engine_(engine), model_(std::move(model)), request_(std::move(request)) {
  // The interval is copied here: a later setPollIntervalMs affects only jobs created after it.
  timer_.setInterval(engine->pollIntervalMs());
  connect(&timer_, &QTimer::timeout, this, &AsrJob::poll);
}

QCoro::Task<AsrJobResult> AsrJob::result() {
  QPointer<AsrJob> self(this);
  if (!finished_) co_await qCoro(this, &AsrJob::finished);
  // The job may have been destroyed during the wait, so self is checked before result_ is read.
  if (!self) throw AsrException(AsrErrorCode::badState);
  AsrJobResult r = result_;
  co_return r;
}

void AsrJob::cancel() {
  // The test of last_ matters inside finish(): a listener that cancels on the final progress gets
  // here before finished_ is set.
  if (cancelRequested_ || finished_ || isFinal(last_.state)) return;
  cancelRequested_ = true;
  // No handle means that the library does not know the job yet, so it can end here without any
  // poll.
  if (!handle_) {
    if (engine_) engine_->removeQueued(this);
    finish(AsrJobState::cancelled, AsrErrorCode::cancelled);
    return;
  }
  // This is only a request. The job stays current until a poll reports a final state, which may
  // still be succeeded.
  native_->jobCancel(handle_);
  emitProgress({AsrJobState::cancelling, last_.processedMs, last_.totalMs});
}

void AsrJob::run() {
  // Even a job that is already over must give its slot back, or the queue would stop at it.
  if (finished_) return ended();
  // transcribe() checked this too, but the model may have been closed while the job was queued.
  if (!model_->isOpen()) {
    finish(AsrJobState::failed, AsrErrorCode::badState);
    return ended();
  }
  try {
    native_ = &AsrNative::load(engine_ ? engine_->libraryPath_ : std::nullopt);
  } catch (const AsrException& e) {
    finish(AsrJobState::failed, e.code());
    return ended();
  }
  const std::string request = request_.toJson();
  void* handle = nullptr;
  const int32_t created = native_->jobCreate(model_->handle(), request.c_str(), &handle);
  // handle_ is still null here, so there is nothing to release.
  if (created != 0) {
    finish(AsrJobState::failed, asrErrorFromLibrary(created));
    return ended();
  }
  handle_ = handle;
  if (native_->jobStart(handle_) != 0) {
    finish(AsrJobState::failed, AsrErrorCode::nativeFailure);
    releaseNative();
    return ended();
  }
  if (cancelRequested_) native_->jobCancel(handle_);
  timer_.start();
  // The first look waits for the loop: a job whose thread ended at once would otherwise finish
  // inside transcribe(), before its caller could connect to its progress.
  QTimer::singleShot(0, this, &AsrJob::poll);
}

void AsrJob::poll() {
  // A timer tick or the single shot can arrive after the handle was released.
  if (!handle_) return;
  AsrNativeEvent event;
  if (native_->jobPoll(handle_, &event) <= 0) return;
  AsrJobState state = asrJobStateFromLibrary(event.state);
  // The library may go on reporting running after a cancel; listeners must not see the state go
  // back from cancelling.
  if (cancelRequested_ && !isFinal(state)) state = AsrJobState::cancelling;
  // A total below 1 means not known: 0 becomes none, 3000 stays 3000.
  AsrProgress p{state, event.processedMs,
                event.totalMs >= 1 ? std::optional<int64_t>(event.totalMs) : std::nullopt};
  if (!isFinal(state)) {
    // The listeners already have their final progress; these polls only wait for the native thread
    // to end.
    if (failing_) return;
    try {
      // A directly connected slot that throws does so through the emit, and the exception must not
      // leave this timer callback.
      emitProgress(p);
    } catch (const std::exception&) {
      failInternally();
    }
    return;
  }
  timer_.stop();
  // finish() takes its times from last_, so the last event's figures have to be stored first.
  last_ = p;
  native_->jobJoin(handle_);
  if (failing_) {
    // The result was given when the failure happened; only the native job is left.
  } else if (state == AsrJobState::succeeded) {
    char* text = nullptr;
    const int32_t status = native_->jobResult(handle_, &text);
    std::optional<RawTranscript> transcript;
    try {
      // Called before the status is looked at, because the string must be freed even when the
      // status is an error.
      const std::optional<std::string> json = native_->takeString(text);
      if (status == 0 && json) transcript = RawTranscript::fromJson(nlohmann::json::parse(*json));
    } catch (const std::exception&) {
      transcript.reset();
    }
    if (transcript)
      finish(AsrJobState::succeeded, std::nullopt, std::move(transcript));
    else
      finish(AsrJobState::failed, AsrErrorCode::nativeFailure);
  } else {
    finish(state, asrErrorFromLibrary(event.error));
  }
  releaseNative();
  // Has to come last: the engine drops its reference to the job, which may be the final one.
  ended();
}

// An error of ours while the native job may still be inside a window: the job fails now, the
// library is told to cancel, and the polls go on until its thread has ended, so the join never
// waits on the main loop.
void AsrJob::failInternally() {
  // Set before finish() and left set, so that later polls give no second result. The handle and
  // the timer stay in use until the library reports a final state.
  failing_ = true;
  native_->jobCancel(handle_);
  finish(AsrJobState::failed, AsrErrorCode::nativeFailure);
}

void AsrJob::emitProgress(const AsrProgress& p) {
  last_ = p;
  if (!finished_) emit progress(p);
}

void AsrJob::finish(AsrJobState state, std::optional<AsrErrorCode> code,
                    std::optional<RawTranscript> transcript) {
  // The guard keeps the final progress and finished() to one each, whichever path gets here first.
  if (finished_) return;
  const AsrProgress final{state, last_.processedMs, last_.totalMs};
  last_ = final;
  // Order matters: last_ is already final when listeners run, and result_ is filled before
  // finished() wakes those waiting in result(). A job that fails at 1500 of 3000 ms reports failed
  // with those same times.
  emit progress(final);
  result_ = AsrJobResult{state, std::move(transcript), code};
  finished_ = true;
  emit finished();
}

void AsrJob::releaseNative() {
  if (!handle_) return;
  // The native thread must have ended before its job is destroyed.
  native_->jobJoin(handle_);
  native_->jobDestroy(handle_);
  handle_ = nullptr;
}

void AsrJob::ended() {
  if (engine_) engine_->jobEnded(this);
}

WhisperEngine::WhisperEngine(std::optional<QString> libraryPath, QObject* parent)
    : QObject(parent), libraryPath_(std::move(libraryPath)) {}

WhisperEngine::~WhisperEngine() {
  // At exit: a running job is cancelled; its thread stops at the engine's next abort check.
  queue_.clear();
  if (current_ && current_->handle_) {
    // No poll may touch the job after this. releaseNative() then blocks until the native thread
    // has ended.
    current_->timer_.stop();
    current_->native_->jobCancel(current_->handle_);
    current_->releaseNative();
  }
}

bool WhisperEngine::libraryLoads() const {
  try {
    AsrNative::load(libraryPath_);
    return true;
  } catch (const AsrException&) {
    return false;
  }
}

namespace {

AsrEngineInfo readEngineInfo(const std::optional<QString>& libraryPath) {
  AsrEngineInfo value;
  // Stays the answer when anything below throws, be it the loading, the JSON or a field of the
  // wrong type. The fields go into a separate value, so a half-read one is never returned.
  value.reason = QStringLiteral("library_missing");
  try {
    const nlohmann::json j = AsrNative::load(libraryPath).infoSync();
    AsrEngineInfo read;
    if (auto it = j.find("available"); it != j.end()) read.available = it->get<bool>();
    if (auto it = j.find("engine"); it != j.end())
      read.engine = QString::fromStdString(it->get<std::string>());
    if (auto it = j.find("engine_version"); it != j.end())
      read.engineVersion = QString::fromStdString(it->get<std::string>());
    if (auto it = j.find("reason"); it != j.end() && it->is_string())
      read.reason = QString::fromStdString(it->get<std::string>());
    if (read.available) read.reason.clear();
    value = read;
  } catch (const std::exception&) {
  }
  return value;
}

}  // namespace

AsrEngineInfo WhisperEngine::info() {
  if (!info_) info_ = readEngineInfo(libraryPath_);
  return *info_;
}

QCoro::Task<AsrEngineInfo> WhisperEngine::readInfo() {
  if (info_) {
    // A copy: QCoro moves from what co_return names.
    AsrEngineInfo cached = *info_;
    co_return cached;
  }
  QPointer<WhisperEngine> self(this);
  // The worker gets its own copy, as the engine may be destroyed while it reads.
  const std::optional<QString> library = libraryPath_;
  QCoro::Task<AsrEngineInfo> reading = runOnPool([library] { return readEngineInfo(library); });
  AsrEngineInfo read = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  // A synchronous reading meanwhile came first: both read the one library of the process.
  if (self && !self->info_) self->info_ = read;
  co_return read;
}

QCoro::Task<std::shared_ptr<WhisperModel>> WhisperEngine::openModel(QString path) {
  // Without an earlier readInfo() this loads the library on the calling thread.
  if (!available()) throw AsrException(AsrErrorCode::unavailable);
  QPointer<WhisperEngine> self(this);
  const std::optional<QString> library = libraryPath_;
  auto work = [library, path]() {
    auto [handle, info] = AsrNative::load(library).openModelSync(path);
    return std::make_pair(reinterpret_cast<quintptr>(handle), info.dump());
  };
  QCoro::Task<std::pair<quintptr, std::string>> opening = runOnPool(std::move(work));
  std::pair<quintptr, std::string> opened;
  std::optional<AsrErrorCode> failure;
  try {
    opened = co_await std::move(opening);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const AsrException& e) {
    failure = e.code();
  } catch (const std::exception&) {
    failure = AsrErrorCode::nativeFailure;  // not carried back as itself
  }
  if (failure) throw AsrException(*failure);
  const AsrNative& native = AsrNative::load(library);
  // Owning the handle from here on means that each throw below also closes the native model.
  auto model = std::make_shared<WhisperModel>(&native, reinterpret_cast<void*>(opened.first));
  if (!self) throw AsrException(AsrErrorCode::badState);  // the model closes with its last owner
  const nlohmann::json info = nlohmann::json::parse(opened.second, nullptr, false);
  // An absent key passes; a key that is present with another type, null included, does not.
  auto typed = [&](const char* key, bool (nlohmann::json::*is)() const noexcept) {
    auto it = info.find(key);
    return it == info.end() || ((*it).*is)();
  };
  if (!info.is_object() || !typed("type", &nlohmann::json::is_string) ||
      !typed("backend", &nlohmann::json::is_string) ||
      !typed("multilingual", &nlohmann::json::is_boolean) ||
      !typed("device", &nlohmann::json::is_string))
    throw AsrException(AsrErrorCode::nativeFailure);
  co_return model;
}

std::shared_ptr<AsrJob> WhisperEngine::transcribe(std::shared_ptr<WhisperModel> model,
                                                  AsrRequest request) {
  if (!model || !model->isOpen()) throw AsrException(AsrErrorCode::badState);
  std::shared_ptr<AsrJob> job(new AsrJob(this, std::move(model), std::move(request)));
  queue_.push_back(job);
  // With a free slot the job runs inside this call, and one that the library refuses is already
  // finished when returned.
  pump();
  return job;
}

void WhisperEngine::pump() {
  if (current_ || queue_.empty()) return;
  current_ = queue_.front();
  queue_.pop_front();
  // run() can reach jobEnded(), which resets current_ while the job's code is still on the stack.
  std::shared_ptr<AsrJob> running = current_;  // keeps it alive through run()
  running->run();
}

void WhisperEngine::jobEnded(AsrJob* job) {
  if (current_.get() != job) return;
  current_.reset();
  // Starting from the loop lets the ended job's calls return first, and a row of failing jobs does
  // not nest.
  QTimer::singleShot(0, this, &WhisperEngine::pump);
}

void WhisperEngine::removeQueued(AsrJob* job) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->get() == job) {
      queue_.erase(it);
      return;
    }
  }
}

}  // namespace cdl
