/*
 * Runs a dictation as a state machine: idle, starting, recording, transcribing and back to idle,
 * with cancelling as the way out of the other active states. The sequences are coroutines, so a
 * cancel or the destructor can come in at any suspension. Each start takes a new generation
 * number, and cancel and dispose raise it too; a sequence that resumes under another number leaves
 * the state alone. Weak self pointers cover destruction, and the shared recorder lives on until
 * its release has finished.
 */
#include "features/assistant/voice/voice_input_controller.h"

#include <QPointer>

#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "features/assistant/chat/ai_chat_controller.h"
#include "features/assistant/voice/device_voice_recorder.h"
#include "features/assistant/voice/openai_voice_transcriber.h"
#include "features/assistant/voice/voice_failure.h"

namespace cdl::assistant {

namespace {

// The short code kept as the error. A VoiceFailure brings its own; another standard exception is
// logged and becomes the caller's fallback, such as "recording" for a failed start.
QString voiceCodeOf(const std::exception_ptr& failure, const QString& otherwise) {
  try {
    std::rethrow_exception(failure);
  } catch (const VoiceFailure& e) {
    return e.code();
  } catch (const std::exception& e) {
    CDL_WARN("voice") << "Dictation failed:" << e.what();
  }
  return otherwise;
}

// Waits for a start still under way, then lets the recorder go.
QCoro::Task<void> voiceReleaseLater(std::shared_ptr<QPromise<void>> pending,
                                    std::shared_ptr<DeviceVoiceRecorder> recorder) {
  // Both arguments are shared pointers held by this coroutine, so it can finish after the
  // controller is destroyed.
  if (pending) {
    FutureSettled settled(pending->future());
    co_await settled;
  }
  QCoro::Task<void> cancelling = recorder->cancel();
  try {
    co_await std::move(cancelling);
  } catch (const std::exception& e) {
    CDL_WARN("voice") << "The recorder did not cancel on dispose:" << e.what();
  }
  // Reached after a failed cancel as well, since that is only logged.
  recorder->dispose();
}

}  // namespace

VoiceInputController::VoiceInputController(std::function<QString()> scope, AiChatInput& input,
                                           VoiceSettings settings,
                                           std::unique_ptr<DeviceVoiceRecorder> recorder,
                                           QObject* parent)
    : ChatVoiceInput(parent),
      scope_(std::move(scope)),
      input_(input),
      settings_(settings),
      recorder_(recorder ? std::move(recorder) : std::make_unique<DeviceVoiceRecorder>()),
      transcriber_(std::make_unique<OpenAiVoiceTranscriber>()) {
  capTimer_.setSingleShot(true);
  // A coarse timer may fire 5 % early: 15 s of a five-minute cap.
  capTimer_.setTimerType(Qt::PreciseTimer);
  connect(&capTimer_, &QTimer::timeout, this,
          [this] { detach(reachCap(), QStringLiteral("Stopping a dictation at its cap")); });
}

VoiceInputController::~VoiceInputController() { dispose(); }

// Live time while the stopwatch runs, afterwards the value endRecording() kept, so the display
// does not jump back to 0 during transcription.
qint64 VoiceInputController::elapsedMs() const {
  return stopwatch_.isValid() ? stopwatch_.elapsed() : elapsedKept_;
}

void VoiceInputController::notify() {
  if (!disposed_) Q_EMIT changed();
}

// Keeps the newest kMaxLevels values; the oldest ones drop out at the front.
void VoiceInputController::addLevel(double level) {
  levels_.append(level);
  while (levels_.size() > kMaxLevels) levels_.removeFirst();
  if (!disposed_) Q_EMIT levelsChanged();
}

// Ends timer, stopwatch and level updates together. A second call finds the stopwatch invalid and
// leaves the kept time unchanged.
void VoiceInputController::endRecording() {
  capTimer_.stop();
  if (stopwatch_.isValid()) {
    elapsedKept_ = stopwatch_.elapsed();
    stopwatch_.invalidate();
  }
  QObject::disconnect(levelSubscription_);
}

QCoro::Task<void> VoiceInputController::toggle() {
  if (disposed_) co_return;
  if (state_ == VoiceInputState::recording) {
    QCoro::Task<bool> stopping = stopSequence();
    co_await std::move(stopping);  // g++ 12: see docs/ARCHITECTURE.md
    co_return;
  }
  // A toggle during starting, transcribing or cancelling is ignored, so two sequences never use
  // the recorder at once through this path.
  if (state_ != VoiceInputState::idle) co_return;
  QPointer<VoiceInputController> self(this);
  auto pending = std::make_shared<QPromise<void>>();
  pending->start();
  // cancel() and dispose() wait on this promise, so that the recorder is not cancelled while it is
  // still opening.
  pendingStart_ = pending;
  QCoro::Task<void> starting = startSequence();
  co_await std::move(starting);  // g++ 12: see docs/ARCHITECTURE.md
  // Finished through the local pointer, even if the controller is gone, because the detached
  // release may be waiting for it.
  pending->finish();
  if (self && pendingStart_ == pending) pendingStart_.reset();
}

QCoro::Task<void> VoiceInputController::checkSettings() {
  VoiceConfig config;
  try {
    config = settings_.load();
    config.validate();
  } catch (const std::exception& e) {
    CDL_WARN("voice") << "The voice settings are not usable:" << e.what();
    throw VoiceFailure(QStringLiteral("settings"));
  }
  // The stored key belongs to local configurations only, so it is not read here.
  if (config.usePlatform) co_return;
  QCoro::Task<QString> reading = settings_.key();
  QString key;
  bool unreadable = false;
  try {
    key = co_await std::move(reading);
  } catch (const std::exception&) {
    unreadable = true;
  }
  // An unreadable key and a blank one give the same code as unusable settings.
  if (unreadable || key.trimmed().isEmpty()) throw VoiceFailure(QStringLiteral("settings"));
}

QCoro::Task<void> VoiceInputController::startSequence() {
  QPointer<VoiceInputController> self(this);
  const quint64 generation = ++generation_;
  state_ = VoiceInputState::starting;
  error_.reset();
  // Remembered so that stopSequence() can tell whether the text still belongs where the dictation
  // began.
  startScope_ = scope_ ? scope_() : QString();
  notify();
  std::shared_ptr<DeviceVoiceRecorder> recorder = recorder_;
  // C++ forbids co_await inside a catch handler, so the failure is stored and the recorder
  // cancelled further down.
  std::exception_ptr failure;
  QCoro::Task<void> checking = checkSettings();
  try {
    co_await std::move(checking);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure) {
    if (generation != generation_) co_return;
    levels_.clear();
    Q_EMIT levelsChanged();
    // Dropping the previous connection keeps a level from being added twice.
    QObject::disconnect(levelSubscription_);
    levelSubscription_ = connect(recorder.get(), &DeviceVoiceRecorder::levelRead, this,
                                 &VoiceInputController::addLevel);
    QCoro::Task<void> opening = recorder->start();
    try {
      co_await std::move(opening);
    } catch (...) {
      failure = std::current_exception();
    }
    // Whoever raised the generation waits for this start and then cancels the recorder, so nothing
    // is cleaned up here.
    if (!self || generation != generation_) co_return;
    if (!failure) {
      elapsedKept_ = 0;
      // Started only once the input is open, so the time spent opening it counts neither here nor
      // towards the cap.
      stopwatch_.start();
      state_ = VoiceInputState::recording;
      capTimer_.start(cap_);
      notify();
      co_return;
    }
  }
  if (generation != generation_) co_return;
  endRecording();
  QCoro::Task<void> cancelling = recorder->cancel();
  try {
    co_await std::move(cancelling);
  } catch (const std::exception& e) {
    CDL_WARN("voice") << "The recorder did not cancel after a failed start:" << e.what();
  }
  if (!self || generation != generation_) co_return;
  error_ = voiceCodeOf(failure, QStringLiteral("recording"));
  state_ = VoiceInputState::idle;
  notify();
}

// True only if text was put into the input. False covers a wrong state, a failure, a cancel and a
// changed scope.
QCoro::Task<bool> VoiceInputController::stop() {
  if (disposed_ || state_ != VoiceInputState::recording) co_return false;
  QCoro::Task<bool> stopping = stopSequence();
  const bool inserted = co_await std::move(stopping);
  co_return inserted;
}

QCoro::Task<bool> VoiceInputController::stopSequence() {
  QPointer<VoiceInputController> self(this);
  // Read, not raised: a stop continues the dictation its start began, and a later difference means
  // cancel or dispose.
  const quint64 generation = generation_;
  std::shared_ptr<DeviceVoiceRecorder> recorder = recorder_;
  // Runs before the first suspension, so the elapsed time freezes at the moment of the stop.
  endRecording();
  state_ = VoiceInputState::transcribing;
  notify();
  std::exception_ptr failure;
  bool inserted = false;
  QByteArray audio;
  QCoro::Task<QByteArray> stopping = recorder->stop();
  try {
    audio = co_await std::move(stopping);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return false;
  if (!failure && generation != generation_) co_return false;
  VoiceConfig config;
  QString key;
  if (!failure) {
    try {
      // Loaded again, so settings changed while recording apply to this upload.
      config = settings_.load();
      config.validate();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!failure) {
    if (config.usePlatform) {
      key = VoiceConfig::platformKey();
    } else {
      QCoro::Task<QString> reading = settings_.key();
      try {
        key = co_await std::move(reading);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!self) co_return false;
    }
  }
  if (!failure && generation != generation_) co_return false;
  if (!failure && key.trimmed().isEmpty())
    failure = std::make_exception_ptr(VoiceFailure(QStringLiteral("settings")));
  QString text;
  if (!failure) {
    QCoro::Task<QString> transcribing = transcriber_->transcribe(config, key.trimmed(), audio);
    // The transcriber received its own copy, so this reference can go before the long wait.
    audio.clear();
    try {
      text = co_await std::move(transcribing);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return false;
  }
  if (!failure) {
    // If the scope changed meanwhile, the text is dropped without an error and the state still
    // returns to idle.
    const bool sameScope = (scope_ ? scope_() : QString()) == startScope_;
    if (generation == generation_ && sameScope) {
      if (text.trimmed().isEmpty()) {
        failure = std::make_exception_ptr(VoiceFailure(QStringLiteral("empty")));
      } else {
        const QString old = input_.text();
        // Text is appended on a new line unless white space already separates it: "one" and "two"
        // give "one\ntwo", while "one " and "two" give "one two".
        const bool joined = old.isEmpty() || old.back() == QLatin1Char(' ') ||
                            old.back() == QLatin1Char('\t') || old.back() == QLatin1Char('\n');
        input_.setText(old + (joined ? QString() : QStringLiteral("\n")) + text);
        inserted = true;
      }
    }
  }
  if (failure) {
    // A cancel makes the transcriber throw as well; the changed generation keeps that from showing
    // as an error.
    if (generation != generation_) co_return false;
    QCoro::Task<void> cancelling = recorder->cancel();
    try {
      co_await std::move(cancelling);
    } catch (const std::exception& e) {
      CDL_WARN("voice") << "The recorder did not cancel after a failed stop:" << e.what();
    }
    if (!self || generation != generation_) co_return false;
    error_ = voiceCodeOf(failure, QStringLiteral("transcription"));
    state_ = VoiceInputState::idle;
    notify();
    co_return false;
  }
  // After a cancel the state belongs to cancel(), which sets idle itself.
  if (generation == generation_) {
    state_ = VoiceInputState::idle;
    notify();
  }
  co_return inserted;
}

QCoro::Task<void> VoiceInputController::reachCap() {
  // The timeout may be handled after a stop or cancel has already changed the state.
  if (disposed_ || state_ != VoiceInputState::recording) co_return;
  // 300 s of 16 kHz mono is far under the upload limit: the speech is kept.
  QCoro::Task<bool> stopping = stopSequence();
  co_await std::move(stopping);  // g++ 12: see docs/ARCHITECTURE.md
}

QCoro::Task<void> VoiceInputController::cancel() {
  if (disposed_ || state_ == VoiceInputState::idle || state_ == VoiceInputState::cancelling)
    co_return;
  QPointer<VoiceInputController> self(this);
  // Raised before anything is awaited or aborted, so a sequence resumed by the abort sees that it
  // is outdated.
  ++generation_;
  endRecording();
  state_ = VoiceInputState::cancelling;
  transcriber_->cancel();
  notify();
  std::shared_ptr<DeviceVoiceRecorder> recorder = recorder_;
  // The start may still be opening the input; cancelling the recorder has to wait until that has
  // settled.
  if (std::shared_ptr<QPromise<void>> pending = pendingStart_) {
    FutureSettled settled(pending->future());
    co_await settled;
    if (!self) co_return;
  }
  QCoro::Task<void> cancelling = recorder->cancel();
  bool failed = false;
  try {
    co_await std::move(cancelling);
  } catch (const std::exception& e) {
    CDL_WARN("voice") << "The recorder did not cancel:" << e.what();
    failed = true;
  }
  if (!self) co_return;
  if (failed) error_ = QStringLiteral("recording");
  // No generation check is needed: toggle() ignores calls while cancelling, so no new dictation
  // can have begun.
  state_ = VoiceInputState::idle;
  notify();
}

// Returns without waiting and does nothing the second time, so the destructor can follow an
// explicit call. Setting the flag first silences the signals.
void VoiceInputController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  endRecording();
  transcriber_->cancel();
  levels_.clear();
  // The release gets its own references to the promise and the recorder, since the members may be
  // gone before it ends.
  detach(voiceReleaseLater(pendingStart_, recorder_), QStringLiteral("Releasing the recorder"));
}

}  // namespace cdl::assistant
