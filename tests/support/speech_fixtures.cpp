/*
 * Produces audio and model inputs for speech tests. Models are generated on first request and
 * shared through a per-process cache, spoken audio comes from running espeak-ng and then ffmpeg,
 * and synthetic audio is built in memory as samples that can be wrapped in a WAV header. A failed
 * tool or model write throws, so a returned path stands for a completed step.
 */
#include "speech_fixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "tests/support/whisper_model_file.h"

namespace cdl::test {

QString speechModelPath(SpeechModelKind kind) {
  static std::mutex lock;
  static std::unique_ptr<QTemporaryDir> dir;  // removed at exit
  static std::map<SpeechModelKind, QString> made;
  // Held through generation as well, so two threads asking for the same kind cannot both write its
  // file.
  std::lock_guard<std::mutex> guard(lock);
  if (auto it = made.find(kind); it != made.end()) return it->second;
  if (!dir) {
    const QString root = qEnvironmentVariable("CDL_TEST_TMP", QDir::tempPath());
    // QTemporaryDir does not create missing parent directories, so the root has to exist first.
    QDir().mkpath(root);
    dir = std::make_unique<QTemporaryDir>(root + "/speech-models-XXXXXX");
  }
  const WhisperModelShape shape = kind == SpeechModelKind::multilingual  ? smallMultilingualShape()
                                  : kind == SpeechModelKind::englishOnly ? englishOnlyShape()
                                                                         : tinyShape();
  const QString name = kind == SpeechModelKind::multilingual  ? "ggml-small-shape.bin"
                       : kind == SpeechModelKind::englishOnly ? "ggml-english.bin"
                                                              : "ggml-tiny.bin";
  const QString path = dir->filePath(name);
  if (writeWhisperModel(path.toStdString(), shape) < 0)
    throw std::runtime_error("cannot write a model at " + path.toStdString());
  // Recorded only after a successful write, so a call after a failure tries again.
  made[kind] = path;
  return path;
}

static void runTool(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  // waitForFinished() is false both when the tool cannot start and when two minutes run out. With
  // the channels merged, the exception text carries what the tool wrote to stderr.
  if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0)
    throw std::runtime_error(
        (program + " failed: " + QString::fromLocal8Bit(process.readAll())).toStdString());
}

QString espeakWav(const QString& dir, const QString& name, const QString& text, int totalMs,
                  const QStringList& outputOptions) {
  const QString spoken = dir + "/" + name + ".espeak.wav";
  runTool("espeak-ng", {"-w", spoken, text});
  const QString out = dir + "/" + name;
  QStringList args{"-nostdin", "-loglevel", "error", "-y", "-i", spoken};
  if (totalMs > 0)
    args << "-af" << QString("apad=whole_dur=%1ms,atrim=end=%2ms").arg(totalMs).arg(totalMs);
  // The caller's options follow the defaults because ffmpeg lets the last of a repeated option
  // win: "-ar 44100" replaces the 16000 here.
  args << "-ar"
       << "16000"
       << "-ac"
       << "1"
       << "-c:a"
       << "pcm_s16le" << outputOptions << out;
  runTool("ffmpeg", args);
  QFile::remove(spoken);
  return out;
}

static void putLe(QByteArray& b, uint32_t v, int bytes) {
  // Lowest byte first, as RIFF wants: 0x1234 in two bytes becomes 34 12.
  for (int i = 0; i < bytes; ++i) b.append(char((v >> (8 * i)) & 0xFF));
}

QByteArray wavBytes(const std::vector<int16_t>& samples, const WavLayout& layout) {
  QByteArray data;
  data.reserve(qsizetype(samples.size() * 2));
  for (int16_t s : samples) putLe(data, uint16_t(s), 2);
  QByteArray b("RIFF");
  putLe(b, 0, 4);  // RIFF size: not examined
  b.append("WAVE");
  if (!layout.extraChunk.isEmpty()) {
    b.append("LIST");
    putLe(b, uint32_t(layout.extraChunk.size()), 4);
    b.append(layout.extraChunk);
    // RIFF chunks start at even offsets. A 5-byte chunk declares 5 and is followed by one pad byte
    // that its size does not count.
    if (layout.extraChunk.size() % 2) b.append('\0');
  }
  b.append("fmt ");
  putLe(b, 16, 4);
  putLe(b, 1, 2);
  putLe(b, uint32_t(layout.channels), 2);
  putLe(b, uint32_t(layout.rate), 4);
  // Bytes per second, then bytes per frame: 16000 Hz mono gives 32000 and 2, stereo 64000 and 4.
  putLe(b, uint32_t(layout.rate * 2 * layout.channels), 4);
  putLe(b, uint32_t(2 * layout.channels), 2);
  putLe(b, 16, 2);
  b.append("data");
  // Any value from 0 up is declared as given, even if it disagrees with the samples that follow; a
  // negative one means the real size.
  putLe(b, uint32_t(layout.dataSize >= 0 ? layout.dataSize : data.size()), 4);
  b.append(data);
  return b;
}

std::vector<int16_t> squareWave(int64_t n, int16_t amplitude) {
  std::vector<int16_t> s(static_cast<size_t>(n));
  // The sign flips every 8 samples: 0 to 7 are positive, 8 to 15 negative. A period of 16 samples
  // is a 1 kHz tone at 16 kHz.
  for (int64_t i = 0; i < n; ++i) s[size_t(i)] = (i / 8) % 2 ? int16_t(-amplitude) : amplitude;
  return s;
}

double squareLevel(int16_t amplitude) {
  // The RMS of a square wave equals its amplitude, so one sample is enough: 16384 gives 0.5, about
  // -6.02 dBFS. Amplitude 0 gives minus infinity.
  const double a = double(float(amplitude) / 32768.0f);
  return 20.0 * std::log10(std::sqrt(a * a));
}

}  // namespace cdl::test
