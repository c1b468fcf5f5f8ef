/*
 * Records dictation from the default audio input into a temporary WAV file and hands back its
 * bytes. DeviceVoiceRecorder checks the input, owns the directory and turns amplitudes into
 * levels; QtVoiceAudioRecorder drives the lazily opened audio module, whose samples pass through
 * VoiceWavSink into take(), which writes the file and tracks count and peak. A recording runs from
 * start() to either stop() or cancel(). Both waits suspend the coroutine, so members may have
 * changed, or the object gone, when it resumes.
 */
#include "features/assistant/voice/device_voice_recorder.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDir>
#include <QFileInfo>
#include <cmath>
#include <utility>

#include "core/util/lazy_library.h"
#include "core/util/logging.h"
#include "features/assistant/voice/audio_input_module.h"
#include "features/assistant/voice/voice_failure.h"
#include "features/assistant/voice/voice_wav.h"

namespace cdl::assistant {

namespace {

void* audioInputSymbol(const char* name) {
  // Opened once, on the first symbol asked for. The result is kept even when opening failed, so a
  // later change of the variable or the file has no effect in this process.
  static void* const handle = [] {
    const QString file = qEnvironmentVariable(
        kAudioInputLibraryVariable,
        QCoreApplication::applicationDirPath() + QStringLiteral("/cinderlux_audio_input.so"));
    return openLazyLibrary(file.toLocal8Bit().constData());
  }();
  return lazyLibrarySymbol(handle, name);
}

CDL_LAZY_LIBRARY_FUNCTION(audioInputSymbol, cdl_audio_input_supported)
CDL_LAZY_LIBRARY_FUNCTION(audioInputSymbol, cdl_audio_input_present)
CDL_LAZY_LIBRARY_FUNCTION(audioInputSymbol, cdl_audio_input_start)
CDL_LAZY_LIBRARY_FUNCTION(audioInputSymbol, cdl_audio_input_stop)

}  // namespace

// Where the input writes what it heard, as it arrives.
class VoiceWavSink : public QIODevice {
 public:
  explicit VoiceWavSink(std::function<void(const char*, qint64)> take) : take_(std::move(take)) {
    // QIODevice refuses writes while it is closed, so the sink opens itself.
    open(QIODevice::WriteOnly);
  }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char* data, qint64 length) override {
    // The full length is reported back even if the file write fails; take() remembers that in
    // failed_ and stop() raises it.
    take_(data, length);
    return length;
  }

 private:
  std::function<void(const char*, qint64)> take_;
};

QtVoiceAudioRecorder::QtVoiceAudioRecorder(QObject* parent) : VoiceAudioRecorder(parent) {
  amplitudeTimer_.setInterval(kAmplitudeMs);
  connect(&amplitudeTimer_, &QTimer::timeout, this, [this] {
    // Taking the peak also resets it, so each reading covers the time since the last one. A peak
    // of 16384 gives about -6 dBFS; 0 has no logarithm and is sent as -160.
    const int peak = std::exchange(peak_, 0);
    Q_EMIT amplitude(peak > 0 ? 20.0 * std::log10(peak / 32768.0) : -160.0);
  });
}

QtVoiceAudioRecorder::~QtVoiceAudioRecorder() { release(); }

bool QtVoiceAudioRecorder::inputPresent() { return cdl_audio_input_present(); }

bool QtVoiceAudioRecorder::encoderSupported() {
  return cdl_audio_input_supported(kVoiceSampleRate);
}

QCoro::Task<void> QtVoiceAudioRecorder::start(QString path) {
  release();
  // Lets a start() that is still waiting below notice that a newer one has taken over.
  const int run = ++run_;
  file_.setFileName(path);
  if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw std::runtime_error("The recording file did not open: " +
                             file_.errorString().toStdString());
  // Holds the header's place so that samples land behind it; stop() writes the real size over it.
  file_.write(voiceWavHeader(0));
  dataBytes_ = 0;
  peak_ = 0;
  failed_ = false;
  // The sink must exist before the input starts, because the input writes into it. The buffer
  // asked for below is 16000 / 5 = 3200 bytes, which is 1600 samples or 100 ms.
  sink_ = std::make_unique<VoiceWavSink>(
      [this](const char* data, qint64 length) { take(data, length); });
  // A tenth of a second of buffer: the input then hands over small pieces, so the waveform
  // follows the voice and Stop finds the last words delivered (a larger one came in late,
  // large bursts).
  source_ = cdl_audio_input_start(kVoiceSampleRate, kVoiceSampleRate / 5, sink_.get(), this);
  if (!source_) {
    release();
    throw std::runtime_error("The audio input did not start.");
  }
  // Recording begins when the input hears: a stream that is still connecting would count time
  // the file never holds.
  QPointer<QtVoiceAudioRecorder> self(this);
  QElapsedTimer connecting;
  connecting.start();
  // If nothing arrives within kFirstSamplesWaitMs, the loop ends without an error and recording
  // counts as begun.
  while (dataBytes_ == 0 && connecting.elapsed() < kFirstSamplesWaitMs) {
    QCoro::Task<void> pausing = QCoro::sleepFor(std::chrono::milliseconds(10));
    co_await std::move(pausing);  // g++ 12: see docs/ARCHITECTURE.md
    // `self` has to be tested first: if the recorder was destroyed during the pause, reading run_
    // would touch freed memory. A cancel() during the pause clears source_ and ends in the throw
    // below.
    if (!self || run != run_) co_return;
    if (!source_) throw std::runtime_error("The audio input closed while starting.");
  }
  amplitudeTimer_.start();
  clock_.start();
}

void QtVoiceAudioRecorder::take(const char* data, qint64 length) {
  // Pieces that arrive after the file is closed are dropped.
  if (!file_.isOpen() || length <= 0) return;
  const auto* samples = reinterpret_cast<const qint16*>(data);
  // Widened to int before abs, since 32768, the magnitude of the lowest sample, doesn't fit in 16
  // bits.
  for (qint64 i = 0; i < length / 2; ++i) peak_ = std::max(peak_, std::abs(int(samples[i])));
  if (file_.write(data, length) != length) failed_ = true;
  dataBytes_ += length;
}

QCoro::Task<std::optional<QString>> QtVoiceAudioRecorder::stop() {
  QPointer<QtVoiceAudioRecorder> self(this);
  std::optional<QString> path;
  if (!source_ || !file_.isOpen()) co_return path;
  amplitudeTimer_.stop();
  // The input hands over what it heard with its latency: the last moments before Stop are
  // still on their way, so wait (bounded) until the samples cover the time recorded.
  const qint64 wanted = clock_.elapsed() * kVoiceSampleRate * 2 / 1000 - kTailSlackBytes;
  QElapsedTimer waiting;
  waiting.start();
  // After 2000 ms, 2000 * 16000 * 2 / 1000 - 1600 = 62400 bytes are wanted. An input that falls
  // short holds Stop up for about kTailWaitMs at most.
  while (dataBytes_ < wanted && waiting.elapsed() < kTailWaitMs) {
    QCoro::Task<void> pausing = QCoro::sleepFor(std::chrono::milliseconds(20));
    co_await std::move(pausing);  // g++ 12: see docs/ARCHITECTURE.md
    // A cancel() or destruction during the pause ends here with no path, which DeviceVoiceRecorder
    // reports as "empty".
    if (!self || !source_ || !file_.isOpen()) co_return path;
  }
  // Stopped before the byte count is read, so that header and file length agree.
  cdl_audio_input_stop(source_);
  // An odd byte would split a sample: the header counts whole samples only.
  const qint64 data = dataBytes_ - dataBytes_ % 2;
  // Overwrites the placeholder header, then cuts the file to whole samples: 6401 data bytes become
  // 6400.
  file_.seek(0);
  const bool written = file_.write(voiceWavHeader(quint32(data))) == kVoiceWavHeaderBytes;
  file_.resize(kVoiceWavHeaderBytes + data);
  file_.close();
  const QString finished = file_.fileName();
  const bool failed = failed_ || !written;
  // Comes before the throw, so a failed recording also lets go of the input.
  release();
  if (failed) throw std::runtime_error("The recording could not be written.");
  path = finished;
  co_return path;
}

// Closes the file but leaves it on disk; removing it is up to the owner of the directory.
QCoro::Task<void> QtVoiceAudioRecorder::cancel() {
  release();
  co_return;
}

// Can be called in any state, also twice. The input is stopped and deleted before the sink it
// writes into, and the file closes last.
void QtVoiceAudioRecorder::release() {
  amplitudeTimer_.stop();
  if (source_) {
    cdl_audio_input_stop(source_);
    delete source_;
    source_ = nullptr;
  }
  sink_.reset();
  if (file_.isOpen()) file_.close();
}

DeviceVoiceRecorder::DeviceVoiceRecorder(Factory factory, QObject* parent)
    : QObject(parent), factory_(std::move(factory)) {}

DeviceVoiceRecorder::~DeviceVoiceRecorder() { dispose(); }

double DeviceVoiceRecorder::level(double dbfs) {
  if (!std::isfinite(dbfs)) return 0;
  // -50 dBFS and below give 0, -27.5 gives 0.5, -5 and above give 1.
  return std::clamp((dbfs + 50.0) / 45.0, 0.0, 1.0);
}

QString DeviceVoiceRecorder::recordingPath() const {
  return directory_ ? directory_->filePath(QStringLiteral("voice.wav")) : QString();
}

QCoro::Task<void> DeviceVoiceRecorder::start() {
  if (disposed_) throw std::runtime_error("The recorder is disposed.");
  // Made on the first start and kept for later recordings.
  if (!platform_) platform_ = factory_ ? factory_() : std::make_unique<QtVoiceAudioRecorder>();
  if (!platform_->hasPermission()) throw VoiceFailure(QStringLiteral("permission"));
  if (!platform_->inputPresent()) {
    // Made again on the next press: an audio service started since may be seen then.
    platform_.reset();
    throw VoiceFailure(QStringLiteral("noInput"));
  }
  if (!platform_->encoderSupported()) throw VoiceFailure(QStringLiteral("unsupported"));
  // Removes what an earlier recording left, only after the checks above have passed.
  forget();
  auto directory =
      std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/voice-XXXXXX"));
  if (!directory->isValid())
    throw std::runtime_error("The recording directory was not made: " +
                             directory->errorString().toStdString());
  // Set only once the directory is valid. If starting then throws, it stays until the next start,
  // stop, cancel or dispose.
  directory_ = std::move(directory);
  QCoro::Task<void> starting = platform_->start(recordingPath());
  co_await std::move(starting);  // g++ 12: see docs/ARCHITECTURE.md
  // Without this, a repeated start on the same platform_ would emit every level twice.
  QObject::disconnect(amplitudes_);
  amplitudes_ = connect(platform_.get(), &VoiceAudioRecorder::amplitude, this,
                        [this](double dbfs) { Q_EMIT levelRead(level(dbfs)); });
}

QCoro::Task<QByteArray> DeviceVoiceRecorder::stop() {
  // Held locally, so the directory is removed on each way out, exceptions included, and
  // recordingPath() is empty at once.
  std::unique_ptr<QTemporaryDir> directory = std::move(directory_);
  QObject::disconnect(amplitudes_);
  if (!platform_) throw VoiceFailure(QStringLiteral("empty"));
  QCoro::Task<std::optional<QString>> stopping = platform_->stop();
  const std::optional<QString> path = co_await std::move(stopping);
  // The directory goes with `directory`, whatever happens below.
  if (!path) throw VoiceFailure(QStringLiteral("empty"));
  const QFileInfo info(*path);
  // A file no longer than its header holds no samples.
  if (!info.exists() || info.size() <= kVoiceWavHeaderBytes)
    throw VoiceFailure(QStringLiteral("empty"));
  // Checked before reading, so an oversized file isn't loaded. At 32000 bytes a second the limit
  // is about 13 minutes.
  if (info.size() > kMaxBytes) throw VoiceFailure(QStringLiteral("tooLarge"));
  QFile file(*path);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error("The recording did not open: " + file.errorString().toStdString());
  QByteArray bytes = file.readAll();
  co_return bytes;
}

QCoro::Task<void> DeviceVoiceRecorder::cancel() {
  // Kept alive until the platform has closed its file, then deleted with it.
  std::unique_ptr<QTemporaryDir> directory = std::move(directory_);
  QObject::disconnect(amplitudes_);
  if (platform_) {
    QCoro::Task<void> cancelling = platform_->cancel();
    co_await std::move(cancelling);  // g++ 12: see docs/ARCHITECTURE.md
  }
}

void DeviceVoiceRecorder::forget() {
  QObject::disconnect(amplitudes_);
  directory_.reset();
}

// Final: start() throws afterwards. Destroying platform_ also stops an input that is still
// running.
void DeviceVoiceRecorder::dispose() {
  if (disposed_) return;
  disposed_ = true;
  forget();
  platform_.reset();
}

}  // namespace cdl::assistant
