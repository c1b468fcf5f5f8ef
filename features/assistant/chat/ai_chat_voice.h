#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

namespace cdl::assistant {

enum class VoiceInputState { idle, starting, recording, transcribing, cancelling };

// What the chat controller and the composer need of dictation: its state, the last failure code
// and the three user actions. A change notifier.
class ChatVoiceInput : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual VoiceInputState state() const = 0;
  virtual std::optional<QString> error() const = 0;
  // The microphone button: starts in idle, stops (dropping the result) while recording.
  virtual QCoro::Task<void> toggle() = 0;
  // True exactly when a transcript was put into the composer's input.
  virtual QCoro::Task<bool> stop() = 0;
  // Abandons a recording or transcription; back to idle when it completes.
  virtual QCoro::Task<void> cancel() = 0;
  virtual void dispose() = 0;
  // Input levels 0..1 of the running dictation, oldest first (at most 64), kept until the next
  // start.
  virtual QList<double> levels() const { return {}; }
  // The recording time: it runs only while recording and keeps its value until the next one.
  virtual qint64 elapsedMs() const { return 0; }

 Q_SIGNALS:
  void changed();
  void levelsChanged();
};

// Dictation on a device without a usable recorder: every start fails with "unsupported".
class UnsupportedVoiceInput : public ChatVoiceInput {
  Q_OBJECT
 public:
  using ChatVoiceInput::ChatVoiceInput;
  VoiceInputState state() const override { return state_; }
  std::optional<QString> error() const override { return error_; }
  QCoro::Task<void> toggle() override;
  QCoro::Task<bool> stop() override;
  QCoro::Task<void> cancel() override;
  void dispose() override { disposed_ = true; }

 private:
  VoiceInputState state_ = VoiceInputState::idle;
  std::optional<QString> error_;
  bool disposed_ = false;
};

}  // namespace cdl::assistant
