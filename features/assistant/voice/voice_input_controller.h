#pragma once

#include <QElapsedTimer>
#include <QFuture>
#include <QPromise>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

#include "data/assistant/voice_config.h"
#include "features/assistant/chat/ai_chat_voice.h"
#include "features/assistant/voice/device_voice_recorder.h"

namespace cdl::assistant {

class AiChatInput;
class OpenAiVoiceTranscriber;

// One dictation at a time into the composer's input: record, upload, append the transcript. A
// generation counter makes every start or stop that a cancel, a dispose or a newer start
// overtook end without touching the state.
class VoiceInputController : public ChatVoiceInput {
  Q_OBJECT
 public:
  static constexpr int kMaxLevels = 64;
  static constexpr std::chrono::milliseconds kRecordingCap{300'000};

  VoiceInputController(std::function<QString()> scope, AiChatInput& input, VoiceSettings settings,
                       std::unique_ptr<DeviceVoiceRecorder> recorder = {},
                       QObject* parent = nullptr);
  ~VoiceInputController() override;

  VoiceInputState state() const override { return state_; }
  std::optional<QString> error() const override { return error_; }
  QCoro::Task<void> toggle() override;
  QCoro::Task<bool> stop() override;
  QCoro::Task<void> cancel() override;
  void dispose() override;
  QList<double> levels() const override { return levels_; }
  qint64 elapsedMs() const override;

  // At the cap the recording is stopped and transcribed as by Stop.
  void setRecordingCap(std::chrono::milliseconds cap) { cap_ = cap; }
  OpenAiVoiceTranscriber& transcriber() const { return *transcriber_; }
  DeviceVoiceRecorder& recorder() const { return *recorder_; }

 private:
  QCoro::Task<void> startSequence();
  QCoro::Task<bool> stopSequence();
  QCoro::Task<void> checkSettings();
  QCoro::Task<void> reachCap();
  void endRecording();
  void addLevel(double level);
  void notify();

  std::function<QString()> scope_;
  AiChatInput& input_;
  VoiceSettings settings_;
  std::shared_ptr<DeviceVoiceRecorder> recorder_;
  std::unique_ptr<OpenAiVoiceTranscriber> transcriber_;
  VoiceInputState state_ = VoiceInputState::idle;
  std::optional<QString> error_;
  QList<double> levels_;
  QElapsedTimer stopwatch_;
  qint64 elapsedKept_ = 0;
  quint64 generation_ = 0;
  bool disposed_ = false;
  QString startScope_;
  // Finished when the running start sequence has ended.
  std::shared_ptr<QPromise<void>> pendingStart_;
  QTimer capTimer_;
  std::chrono::milliseconds cap_ = kRecordingCap;
  QMetaObject::Connection levelSubscription_;
};

}  // namespace cdl::assistant
