#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "tests/support/test_support.h"

namespace cdl::test {

enum class SpeechModelKind { multilingual, englishOnly, tiny };

// A generated whisper model file (tests/support/whisper_model_file.h), written once per process.
QString speechModelPath(SpeechModelKind kind);

// Speech of espeak-ng turned into a 16 kHz mono 16-bit WAV by the ffmpeg CLI, padded with silence
// to totalMs (0: as spoken). Extra ffmpeg output options make odd formats ("-ac 2", "-ar 44100",
// "-c:a pcm_u8", "-c:a pcm_s24le", "-c:a pcm_f32le").
QString espeakWav(const QString& dir, const QString& name, const QString& text, int totalMs = 0,
                  const QStringList& outputOptions = {});

// A PCM WAV of 16-bit samples. dataSize overrides the declared data size; extraChunk is written
// before "fmt " (an odd size gets its pad byte).
struct WavLayout {
  int channels = 1;
  int rate = 16000;
  int64_t dataSize = -1;
  QByteArray extraChunk;
};
QByteArray wavBytes(const std::vector<int16_t>& samples, const WavLayout& layout = {});

// n samples of a square wave whose loudness is exactly dbfs (within a sample's rounding: the
// amplitude is an integer, so pass levels that it can hold, see squareLevel).
std::vector<int16_t> squareWave(int64_t n, int16_t amplitude);
// The dBFS of a square wave of that amplitude, computed the library's way.
double squareLevel(int16_t amplitude);

}  // namespace cdl::test
