// A 60 s espeak-ng WAV transcribed by the speech library (through its binding's native calls, its
// CPU code chosen at run time) and by whisper-cli built from the same whisper.cpp tree with the
// engine's own defaults (Release, OpenMP, the building processor's best code), on the same
// generated tiny-shape model file, threads and decoding choices (greedy, no carried context,
// non-speech tokens suppressed), in one run. Goal: the library within 1.05x of that whisper-cli.
// The whisper-cli built beside the library (the library's flags) is printed too.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <thread>

#include "capabilities/speech/embedded_whisper_backend.h"
#include "packages/speech_binding/asr_native.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/whisper_model_file.h"

namespace {

QString modelFile;
QString wavFile;
int threads = 1;

double libraryRun() {
  const cdl::AsrNative& n =
      cdl::AsrNative::load(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_whisper.so"));
  const std::string open = "{\"path\":\"" + modelFile.toStdString() + "\",\"gpu\":false}";
  QElapsedTimer timer;
  timer.start();
  void* model = nullptr;
  if (n.modelOpen(open.c_str(), &model) != 0) return -1;
  cdl::AsrRequest r;
  r.input = wavFile;
  r.language = "en";
  r.threads = threads;
  const std::string request = r.toJson();
  void* job = nullptr;
  if (n.jobCreate(model, request.c_str(), &job) != 0 || n.jobStart(job) != 0) return -1;
  cdl::AsrNativeEvent e;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n.jobPoll(job, &e);
  } while (e.state < 4);
  n.jobJoin(job);
  n.jobDestroy(job);
  n.modelClose(model);
  return e.state == 4 ? double(timer.nsecsElapsed()) / 1e9 : -1;
}

double cliRun(const QString& program) {
  QProcess cli;
  QElapsedTimer timer;
  timer.start();
  cli.start(program,
            {"-m", modelFile, "-f", wavFile, "-t", QString::number(threads), "-bs", "1", "-mc", "0",
             "-sns", "-l", "en", "-np"});
  if (!cli.waitForFinished(600000) || cli.exitCode() != 0) return -1;
  return double(timer.nsecsElapsed()) / 1e9;
}

// The two run in turns within each iteration, so the machine's load drifts over both alike; the
// best of each counts.
double ratio = 0;

void BM_LibraryAgainstWhisperCli(benchmark::State& state) {
  double cli = 1e9, sameFlags = 1e9, library = 1e9;
  for (auto _ : state) {
    const double c = cliRun(QStringLiteral(CDL_BINARY_DIR "/whisper-default/bin/whisper-cli"));
    const double l = libraryRun();
    const double s = cliRun(QStringLiteral(CDL_BINARY_DIR "/bin/whisper-cli"));
    if (c < 0 || l < 0 || s < 0) state.SkipWithError("transcription failed");
    cli = std::min(cli, c);
    sameFlags = std::min(sameFlags, s);
    library = std::min(library, l);
  }
  state.counters["whisper_cli_default_s"] = cli;
  state.counters["whisper_cli_library_flags_s"] = sameFlags;
  state.counters["library_s"] = library;
  ratio = library / cli;
  state.counters["ratio"] = ratio;
}
BENCHMARK(BM_LibraryAgainstWhisperCli)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/cdl-speech-bench-XXXXXX"));
  modelFile = tmp.filePath("ggml-tiny.bin");
  if (cdl::test::writeWhisperModel(modelFile.toStdString(), cdl::test::tinyShape()) < 0) return 1;
  wavFile = cdl::test::espeakWav(tmp.path(), "speech.wav",
                                 "The quick brown fox jumps over the lazy dog. "
                                 "Speech recognition runs window by window on this machine.",
                                 60000);
  threads = cdl::EmbeddedWhisperBackend::threads(QThread::idealThreadCount());
  std::printf("tiny-shape model, 60 s WAV, %d threads\n", threads);
  std::printf("goal: ratio (library / default-built whisper-cli) at most 1.05\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("on-device speech, 60 s WAV vs default-built whisper-cli: ratio %.2f\n", ratio);
  return 0;
}
