// A 60 s espeak-ng WAV transcribed by the speech library (through its binding's native calls) and
// by whisper-cli built from the same whisper.cpp tree with the same flags, on the same generated
// tiny-shape model file, threads and decoding choices (greedy, no carried context, non-speech
// tokens suppressed), in one run. Goal: the library within 1.1x of whisper-cli (its windows read
// one second of overlap more).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <map>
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
  const cdl::AsrNative& n = cdl::AsrNative::load(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_whisper.so"));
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

double cliRun() {
  QProcess cli;
  QElapsedTimer timer;
  timer.start();
  cli.start(QStringLiteral(CDL_BINARY_DIR "/bin/whisper-cli"),
            {"-m", modelFile, "-f", wavFile, "-t", QString::number(threads), "-bs", "1", "-mc",
             "0", "-sns", "-l", "en", "-np"});
  if (!cli.waitForFinished(600000) || cli.exitCode() != 0) return -1;
  return double(timer.nsecsElapsed()) / 1e9;
}

void measure(benchmark::State& state, double (*run)()) {
  double best = 1e9;
  for (auto _ : state) {
    const double seconds = run();
    if (seconds < 0) state.SkipWithError("transcription failed");
    best = std::min(best, seconds);
  }
  state.counters["best_s"] = best;
}

void BM_WhisperCli(benchmark::State& state) { measure(state, cliRun); }
void BM_SpeechLibrary(benchmark::State& state) { measure(state, libraryRun); }
BENCHMARK(BM_WhisperCli)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SpeechLibrary)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> best;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("best_s");
      if (it != run.counters.end()) best[run.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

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
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  const double cli = recorder.best["BM_WhisperCli/iterations:2/real_time"];
  const double library = recorder.best["BM_SpeechLibrary/iterations:2/real_time"];
  if (cli > 0 && library > 0)
    std::printf("library / whisper-cli: %.2f (goal at most 1.10)\n", library / cli);
  return 0;
}
