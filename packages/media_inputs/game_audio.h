#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

namespace cdl::media {

// A converted temporary audio file in its own private directory, which close() deletes.
class ConvertedAudioFile {
 public:
  ConvertedAudioFile(QString directory, QString output)
      : directory_(std::move(directory)), output_(std::move(output)) {}
  const QString& directory() const { return directory_; }
  const QString& output() const { return output_; }
  QCoro::Task<void> close();
  void removeNow();

 private:
  QString directory_;
  QString output_;
};

// GameCube/Wii DSP ADPCM ("dsp", "hps", "ymf") rewritten as a GENH file. Throws MediaFormatError
// (fixed English texts) or std::runtime_error for file errors; nothing is left behind on failure.
struct GcAudioFile {
  static std::unique_ptr<ConvertedAudioFile> prepareSync(const QString& path,
                                                         const QString& extension);
  static QCoro::Task<std::unique_ptr<ConvertedAudioFile>> prepare(QString path, QString extension);
};

// NMF telephony recordings (G.711 A-law/mu-law packets) rewritten as a WAV file.
struct NmfAudioFile {
  static std::unique_ptr<ConvertedAudioFile> prepareSync(const QString& path);
  static QCoro::Task<std::unique_ptr<ConvertedAudioFile>> prepare(QString path);
};

// The 44-byte WAV header that makes a headerless Dialogic VOX file of `length` bytes playable.
QByteArray buildVoxWavHeader(qint64 length);

// Where the Ogg stream of a MOGG file starts, from its first bytes; none when it is no MOGG.
std::optional<qint64> parseMoggOffset(const QByteArray& head);
// The verified Ogg offset of a local MOGG file; none on any problem.
QCoro::Task<std::optional<qint64>> detectLocalMoggOffset(QUrl fileUri);

// samples(n nibbles) of DSP ADPCM.
qint64 nibbleSamples(qint64 nibbles);

}  // namespace cdl::media
