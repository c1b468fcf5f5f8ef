// Time to the first decoded frame: through the mpv engine, and through a bare libmpv player made in
// this process with the engine's own options and input properties, on the same file in the same
// run. The two run in pairs, in turn, so a machine that speeds up or slows down weighs on both
// alike. Prints both medians, the ratio of the medians, the mean, median and first of the pairs'
// ratios (goal: at most 1.2), and the longest the UI thread went without coming back to its loop
// while the engine opened and closed (goal: under 50 ms). Bare players run first, not counted, so
// that libmpv's and FFmpeg's own first starts in the process fall on neither side of the first
// pair: a process's first few players are slower (after only one, the first pair's first player
// took about 10 ms more, the bare one as much as the engine when it went first). As many pairs of
// two bare players after each pair, in its order, show the noise of the figures beside it.
#include <benchmark/benchmark.h>

#include <mpv/client.h>
#include <QApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <vector>

#include "bench_stats.h"
#include "packages/mpv_engine/mpv_backend.h"
#include "packages/mpv_engine/mpv_input_preparation.h"

namespace {

QString gMedia;
std::vector<double> gEngine;
std::vector<double> gBare;
std::vector<double> gNoise;  // each pair's two bare players, the first in the engine's place
const cdl::media::MpvBackend::Options kOptions{"null", true};
cdl::bench::StallMeter gStalls;
constexpr int kMpvWarmUps = 3;

// The engine as the player drives it: the UI thread sleeps in its event loop until the engine
// publishes a state with a sized, moving picture.
double engineFirstFrame() {
  QElapsedTimer timer;
  timer.start();
  cdl::bench::LoopStallProbe probe(&gStalls);
  auto backend = std::make_unique<cdl::media::MpvBackend>(kOptions);
  QCoro::waitFor(backend->open(QUrl::fromLocalFile(gMedia)));
  auto reached = [&] {
    auto s = backend->snapshot();
    return s->videoSize.has_value() && s->position.count() > 0;
  };
  bool ok = reached();
  if (!ok) {
    QEventLoop loop;
    QObject::connect(backend.get(), &cdl::playback::PlayerBackend::changed, &loop, [&] {
      if (!reached()) return;
      ok = true;
      loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
  }
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  QCoro::waitFor(backend->close());
  return ok ? seconds : -1;
}

// The same player driven directly: blocking calls, no event loop in between.
// Seconds to the first frame, or -1; like the engine's, the shutdown after it is not counted.
double bareFirstFrame() {
  QElapsedTimer timer;
  timer.start();
  mpv_handle* mpv = mpv_create();
  if (!mpv) return -1;
  for (const auto& [name, value] : cdl::media::MpvBackend::playerOptions(kOptions))
    mpv_set_option_string(mpv, name, value.toUtf8().constData());
  if (mpv_initialize(mpv) < 0) {
    mpv_terminate_destroy(mpv);
    return -1;
  }
  mpv_request_log_messages(mpv, "warn");
  mpv_observe_property(mpv, 0, "video-params", MPV_FORMAT_NODE);
  mpv_observe_property(mpv, 0, "time-pos", MPV_FORMAT_DOUBLE);
  for (const auto& [name, value] : cdl::media::mpvInputProperties("mkv", true, {}, true))
    mpv_set_property_string(mpv, name.constData(), value.toUtf8().constData());
  const QByteArray path = gMedia.toUtf8();
  const char* load[] = {"loadfile", path.constData(), "replace", nullptr};
  mpv_command(mpv, load);
  mpv_set_property_string(mpv, "pause", "no");
  bool sized = false;
  bool moving = false;
  QDeadlineTimer deadline(10000);
  while (!(sized && moving) && !deadline.hasExpired()) {
    mpv_event* event = mpv_wait_event(mpv, 0.1);
    if (event->event_id != MPV_EVENT_PROPERTY_CHANGE) continue;
    auto* p = static_cast<mpv_event_property*>(event->data);
    if (qstrcmp(p->name, "time-pos") == 0 && p->format == MPV_FORMAT_DOUBLE)
      moving = *static_cast<double*>(p->data) > 0;
    if (qstrcmp(p->name, "video-params") == 0 && p->format == MPV_FORMAT_NODE) {
      const QVariantMap params = cdl::media::fromMpvNode(*static_cast<mpv_node*>(p->data)).toMap();
      sized = params.value("dw").toInt() > 0;
    }
  }
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  mpv_terminate_destroy(mpv);
  return sized && moving ? seconds : -1;
}

void BM_FirstFramePairs(benchmark::State& state) {
  int pair = 0;
  for (auto _ : state) {
    // Which of the two goes first alternates, so neither always meets a warmer machine.
    // Its noise pair comes right after, in the same order: a bare player in the engine's place.
    double engine = 0;
    double bare = 0;
    double inPlace = 0;
    double besideIt = 0;
    if (pair++ % 2 == 0) {
      engine = engineFirstFrame();
      bare = bareFirstFrame();
      inPlace = bareFirstFrame();
      besideIt = bareFirstFrame();
    } else {
      bare = bareFirstFrame();
      engine = engineFirstFrame();
      besideIt = bareFirstFrame();
      inPlace = bareFirstFrame();
    }
    if (engine < 0 || bare < 0 || inPlace < 0 || besideIt < 0) {
      state.SkipWithError("no frame");
      break;
    }
    std::fprintf(stderr, "PAIR %d engine %.1f bare %.1f, noise %.1f / %.1f\n", pair,
                 engine * 1000, bare * 1000, inPlace * 1000, besideIt * 1000);
    state.SetIterationTime(engine);
    gEngine.push_back(engine);
    gBare.push_back(bare);
    gNoise.push_back(inPlace / besideIt);
  }
}

}  // namespace

BENCHMARK(BM_FirstFramePairs)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  QTemporaryDir dir;
  gMedia = dir.path() + "/bench.mkv";
  // As in the program, whose players keep their cache in a file of its cache folder.
  cdl::media::MpvBackend::setCacheDirectory(dir.path() + "/player-cache");
  const int rc = QProcess::execute(
      "ffmpeg",
      {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=20",
       "-f", "lavfi", "-i", "sine=d=20", "-c:v", "mpeg4", "-q:v", "4", "-c:a", "aac", gMedia});
  if (rc != 0) return 1;
  std::printf("libmpv's first starts and frames in this process, not counted:");
  for (int i = 0; i < kMpvWarmUps; ++i) std::printf(" %.1f ms", bareFirstFrame() * 1000);
  std::printf("\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::vector<double>& noise = gNoise;
  const double engine = cdl::bench::median(gEngine);
  const double bare = cdl::bench::median(gBare);
  std::vector<double> ratios;
  for (size_t i = 0; i < gEngine.size() && i < gBare.size(); ++i)
    ratios.push_back(gEngine[i] / gBare[i]);
  std::printf(
      "first decoded frame (%zu pairs): engine %.1f ms, bare libmpv %.1f ms, ratio %.2f, "
      "mean pair ratio %.2f, median pair ratio %.2f, first pair %.2f (goal <= 1.2)\n",
      ratios.size(), engine * 1000, bare * 1000, bare > 0 ? engine / bare : 0.0,
      cdl::bench::mean(ratios), cdl::bench::median(ratios), ratios.empty() ? 0.0 : ratios.front());
  std::printf(
      "noise: two bare players after each pair in its order, mean pair ratio %.2f, median pair "
      "ratio %.2f, first pair %.2f; first pair read against its noise: ratio %.2f\n",
      cdl::bench::mean(noise), cdl::bench::median(noise), noise.empty() ? 0.0 : noise.front(),
      ratios.empty() || noise.empty() ? 0.0 : ratios.front() / noise.front());
  std::printf("longest UI-thread stall: %.1f ms (goal < 50)\n", gStalls.longestMs());
  return 0;
}
