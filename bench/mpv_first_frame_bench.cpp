// Time to the first decoded frame: through the mpv engine, and through the mpv command line on the
// same file in the same run. Prints both medians and their ratio (goal: at most 1.5).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <vector>

#include "packages/mpv_engine/mpv_backend.h"

namespace {

QString gMedia;
std::vector<double> gEngine;
std::vector<double> gCli;

bool spinUntil(const std::function<bool()>& pred, int ms) {
  QDeadlineTimer deadline(ms);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

void BM_EngineFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    auto backend =
        std::make_unique<cdl::media::MpvBackend>(cdl::media::MpvBackend::Options{"null", true});
    QCoro::waitFor(backend->open(QUrl::fromLocalFile(gMedia)));
    const bool ok = spinUntil(
        [&] {
          auto s = backend->snapshot();
          return s->videoSize.has_value() && s->position.count() > 0;
        },
        10000);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!ok) state.SkipWithError("no frame");
    state.SetIterationTime(seconds);
    gEngine.push_back(seconds);
    QCoro::waitFor(backend->close());
  }
}

void BM_MpvCliFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    QProcess mpv;
    mpv.start("mpv",
              {"--no-config", "--really-quiet", "--vo=null", "--ao=null", "--frames=1", gMedia});
    mpv.waitForFinished(20000);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (mpv.exitCode() != 0) state.SkipWithError("mpv failed");
    state.SetIterationTime(seconds);
    gCli.push_back(seconds);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

BENCHMARK(BM_EngineFirstFrame)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MpvCliFirstFrame)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  QTemporaryDir dir;
  gMedia = dir.path() + "/bench.mkv";
  const int rc = QProcess::execute(
      "ffmpeg",
      {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=20",
       "-f", "lavfi", "-i", "sine=d=20", "-c:v", "mpeg4", "-q:v", "4", "-c:a", "aac", gMedia});
  if (rc != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double engine = median(gEngine);
  const double cli = median(gCli);
  std::printf(
      "first decoded frame: engine %.1f ms, mpv command line %.1f ms, ratio %.2f (goal <= 1.5)\n",
      engine * 1000, cli * 1000, cli > 0 ? engine / cli : 0.0);
  return 0;
}
