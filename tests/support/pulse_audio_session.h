#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace cdl::test {

// A PulseAudio daemon of the test's own (private XDG_RUNTIME_DIR and HOME) with a null sink
// "cdl_mic" whose monitor, remapped as "cdl_mic_in", is the default source: what paplay plays
// into the sink is what a recorder of the default input hears. PULSE_SERVER points this process
// at it while the session lives. The daemon is stopped by its pid.
class PulseAudioSession {
 public:
  PulseAudioSession();
  ~PulseAudioSession();
  // One session per test process: Qt's audio backend keeps its first server connection, so a
  // second daemon would go unheard. Stopped when the application object goes.
  static PulseAudioSession& shared();
  // Why the daemon did not come up, empty when it runs.
  const QString& error() const { return error_; }
  QString server() const;
  // Starts `paplay -d cdl_mic <wav>`; wait for it with waitForFinished.
  std::unique_ptr<QProcess> play(const QString& wavPath) const;
  // Record streams open on the daemon now (pactl list short source-outputs), the remapped
  // source's own one on the sink's monitor included.
  int recordStreams() const;
  // `pactl list source-outputs`: who records, for a failure's message.
  QString recordStreamsText() const;
  // Runs a pulse client program with this session's environment; its exit code.
  int run(const QString& program, const QStringList& arguments, QByteArray* out = nullptr) const;
  QProcessEnvironment environment() const;

 private:
  QTemporaryDir dir_;
  QProcess daemon_;
  QProcess keeper_;
  QString error_;
  QByteArray previousServer_;
  bool hadServer_ = false;
};

// Writes `espeak-ng -w <path> <text>`; false when espeak-ng failed.
bool speakToWav(const QString& text, const QString& path);

}  // namespace cdl::test
