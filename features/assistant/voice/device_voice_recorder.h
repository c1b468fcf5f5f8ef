#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class QIODevice;

namespace cdl::assistant {

// Names the audio input module's file instead of "cinderlux_audio_input.so" beside the program
// (programs built elsewhere in the tree: benchmarks).
inline constexpr char kAudioInputLibraryVariable[] = "CDL_AUDIO_INPUT_LIBRARY";

// What dictation needs of the machine's audio input: WAV at 16 kHz mono 16-bit into a file and
// a dBFS reading every 80 ms while it records.
class VoiceAudioRecorder : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual bool hasPermission() = 0;
  // Whether there is an input at all: a microphone behind a running audio service.
  virtual bool inputPresent() { return true; }
  // Whether an input device takes 16 kHz mono Int16.
  virtual bool encoderSupported() = 0;
  // Throws when the input does not start.
  virtual QCoro::Task<void> start(QString path) = 0;
  // The finished file's path, or nullopt when nothing was recorded.
  virtual QCoro::Task<std::optional<QString>> stop() = 0;
  virtual QCoro::Task<void> cancel() = 0;

 Q_SIGNALS:
  void amplitude(double dbfs);
};

// The default input through Qt Multimedia (audio_input_module.h, opened on first use: without
// the module no input is supported); our writer puts the canonical header and the samples into
// the file. Linux asks no microphone permission: it counts as granted.
class QtVoiceAudioRecorder : public VoiceAudioRecorder {
  Q_OBJECT
 public:
  static constexpr int kAmplitudeMs = 80;
  static constexpr int kTailWaitMs = 1500;
  static constexpr int kFirstSamplesWaitMs = 3000;
  static constexpr qint64 kTailSlackBytes = 1600;  // 50 ms
  explicit QtVoiceAudioRecorder(QObject* parent = nullptr);
  ~QtVoiceAudioRecorder() override;
  bool hasPermission() override { return true; }
  bool inputPresent() override;
  bool encoderSupported() override;
  QCoro::Task<void> start(QString path) override;
  QCoro::Task<std::optional<QString>> stop() override;
  QCoro::Task<void> cancel() override;

 private:
  void take(const char* data, qint64 length);
  void release();

  QObject* source_ = nullptr;
  std::unique_ptr<QIODevice> sink_;
  QFile file_;
  QTimer amplitudeTimer_;
  QElapsedTimer clock_;
  int run_ = 0;
  qint64 dataBytes_ = 0;
  int peak_ = 0;
  bool failed_ = false;
};

// The microphone side of one dictation: the temporary "voice-XXXXXX" directory with
// "voice.wav", the level stream and the size checks of the finished file.
class DeviceVoiceRecorder : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kMaxBytes = 25'165'824;
  using Factory = std::function<std::unique_ptr<VoiceAudioRecorder>()>;

  // Without a factory the recorder uses the default input.
  explicit DeviceVoiceRecorder(Factory factory = {}, QObject* parent = nullptr);
  ~DeviceVoiceRecorder() override;

  // Throws VoiceFailure "permission" or "unsupported", or the input's own failure.
  QCoro::Task<void> start();
  // The WAV bytes; throws VoiceFailure "empty" or "tooLarge", or a file or input failure. The
  // directory is gone afterwards in every case.
  QCoro::Task<QByteArray> stop();
  QCoro::Task<void> cancel();
  void dispose();

  // (dBFS + 50) / 45 clamped to 0..1; not a finite number gives 0.
  static double level(double dbfs);
  // The file of the recording under way, "" when none (tests).
  QString recordingPath() const;

 Q_SIGNALS:
  void levelRead(double level);

 private:
  void forget();

  Factory factory_;
  std::unique_ptr<VoiceAudioRecorder> platform_;
  std::unique_ptr<QTemporaryDir> directory_;
  QMetaObject::Connection amplitudes_;
  bool disposed_ = false;
};

}  // namespace cdl::assistant
