// Time to the first decoded frame of the VLC engine (plugin start, open, first picture in the
// view's texture) beside a bare libVLC player made in this process with the engine's options and
// the same picture callbacks, on the same file, in interleaved pairs. Prints the pairs, the ratio
// of the medians, the mean, median and first of the pairs' ratios (goal: at most 1.2) and the
// longest time the UI thread did not come back to its loop (goal: under 50 ms). One bare player
// runs first, not counted, so that libVLC's own first start in the process (its module cache)
// falls on neither side of the first pair; as many pairs of two bare players then show the noise
// of the figures.
#include <benchmark/benchmark.h>

#include <vlc/vlc.h>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_stats.h"
#include "packages/vlc_engine/lib_vlc_backend.h"
#include "platform/engine/texture_registry.h"
#include "platform/vlc_player/vlc_player_plugin.h"

namespace {

QString g_file;
const QStringList kExtraOptions{"--aout=adummy"};
constexpr int kVlcBenchPairs = 12;
std::vector<double> g_engine;
std::vector<double> g_bare;
cdl::bench::StallMeter g_stalls;

bool spinUntil(const std::function<bool()>& pred, int ms) {
  QElapsedTimer t;
  t.start();
  g_stalls.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    g_stalls.tick();
  }
  g_stalls.stop();
  return true;
}

// Milliseconds to the first picture in the view's texture; -1 when none came. The teardown
// after it is not counted.
double engineFirstFrame() {
  QElapsedTimer t;
  t.start();
  cdl::platform::BinaryMessenger messenger;
  cdl::platform::VlcPlayerPlugin plugin(&messenger);
  auto backend = std::make_unique<cdl::playback::LibVlcBackend>(kExtraOptions, &messenger);
  std::unique_ptr<QWidget> view(backend->buildVideo(nullptr));
  auto open = backend->open(QUrl::fromLocalFile(g_file));
  auto* controller = backend->controller();
  const bool ok = spinUntil(
      [&] {
        if (!controller->textureId()) return false;
        auto texture = cdl::platform::TextureRegistry::instance().texture(*controller->textureId());
        return texture && !texture->frame().isNull();
      },
      20000);
  const double ms = double(t.nsecsElapsed()) / 1e6;
  view.reset();
  backend.reset();
  spinUntil([&] { return plugin.viewCount() == 0; }, 3000);
  return ok ? ms : -1;
}

// The bare player: RV32 pictures into a buffer, as the plugin's callbacks take them.
struct BareFrames {
  std::vector<char> buffer;
  std::atomic<bool> shown{false};

  static unsigned format(void** opaque, char* chroma, unsigned* width, unsigned* height,
                         unsigned* pitches, unsigned* lines) {
    auto* self = static_cast<BareFrames*>(*opaque);
    std::memcpy(chroma, "RV32", 4);
    pitches[0] = (*width * 4 + 31) & ~31u;
    lines[0] = (*height + 15) & ~15u;
    self->buffer.assign(size_t(pitches[0]) * lines[0], 0);
    return 1;
  }
  static void* lock(void* opaque, void** planes) {
    planes[0] = static_cast<BareFrames*>(opaque)->buffer.data();
    return nullptr;
  }
  static void display(void* opaque, void*) { static_cast<BareFrames*>(opaque)->shown = true; }
};

double bareFirstFrame() {
  QList<QByteArray> args{"--no-video-title-show"};
  for (const QString& o : cdl::playback::LibVlcBackend::instanceOptions(kExtraOptions))
    args << o.toUtf8();
  std::vector<const char*> argv;
  for (const QByteArray& a : args) argv.push_back(a.constData());
  const QUrl address = QUrl::fromLocalFile(g_file);
  const QByteArray uri = address.toEncoded();
  QElapsedTimer t;
  t.start();
  BareFrames frames;
  libvlc_instance_t* vlc = libvlc_new(int(argv.size()), argv.data());
  libvlc_media_player_t* mp = libvlc_media_player_new(vlc);
  libvlc_video_set_callbacks(mp, &BareFrames::lock, nullptr, &BareFrames::display, &frames);
  libvlc_video_set_format_callbacks(mp, &BareFrames::format, nullptr);
  libvlc_media_t* media = libvlc_media_new_location(vlc, uri.constData());
  for (const QString& o : cdl::playback::LibVlcBackend::mediaOptionsFor(address))
    libvlc_media_add_option(media, o.toUtf8().constData());
  libvlc_media_player_set_media(mp, media);
  libvlc_media_player_play(mp);
  const bool ok = spinUntil([&] { return frames.shown.load(); }, 20000);
  const double ms = double(t.nsecsElapsed()) / 1e6;
  libvlc_media_player_stop(mp);
  libvlc_media_player_release(mp);
  libvlc_media_release(media);
  libvlc_release(vlc);
  return ok ? ms : -1;
}

// Engine and bare player in pairs, the first of each pair alternating, so that a machine whose
// load changes during the run weighs on both alike.
void BM_VlcFirstFramePairs(benchmark::State& state) {
  int pair = 0;
  for (auto _ : state) {
    double engine = 0, bare = 0;
    if (pair++ % 2 == 0) {
      engine = engineFirstFrame();
      bare = bareFirstFrame();
    } else {
      bare = bareFirstFrame();
      engine = engineFirstFrame();
    }
    if (engine < 0 || bare < 0) {
      state.SkipWithError("no frame");
      break;
    }
    std::fprintf(stderr, "PAIR %d engine %.1f bare %.1f\n", pair, engine, bare);
    state.SetIterationTime(engine / 1000.0);
    g_engine.push_back(engine);
    g_bare.push_back(bare);
  }
}

BENCHMARK(BM_VlcFirstFramePairs)
    ->UseManualTime()
    ->Iterations(kVlcBenchPairs)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir dir(QDir::tempPath() + "/cdl-vlc-bench-XXXXXX");
  QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                        QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                        QFile::ExeGroup);
  if (QProcess::execute("bash",
                        {CDL_SOURCE_DIR "/tests/support/make_vlc_test_media.sh", dir.path()}) != 0)
    return 1;
  g_file = dir.path() + "/main.mkv";
  QFile::setPermissions(g_file,
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup);
  std::printf("libVLC's first start and frame in this process, not counted: %.1f ms\n",
              bareFirstFrame());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::vector<double> noise;
  for (size_t i = 0; i < g_engine.size(); ++i) {
    const double first = bareFirstFrame(), second = bareFirstFrame();
    if (first > 0 && second > 0) noise.push_back(first / second);
  }
  std::vector<double> ratios;
  for (size_t i = 0; i < g_engine.size() && i < g_bare.size(); ++i)
    ratios.push_back(g_engine[i] / g_bare[i]);
  const double engine = cdl::bench::median(g_engine);
  const double bare = cdl::bench::median(g_bare);
  std::printf(
      "first decoded frame (%zu pairs): engine %.1f ms, bare libVLC %.1f ms, ratio %.2f, mean "
      "pair ratio %.2f, median pair ratio %.2f, first pair %.2f (goal <= 1.2)\n",
      ratios.size(), engine, bare, bare > 0 ? engine / bare : 0.0, cdl::bench::mean(ratios),
      cdl::bench::median(ratios), ratios.empty() ? 0.0 : ratios.front());
  std::printf(
      "noise: two bare players in %zu pairs, mean pair ratio %.2f, median pair ratio %.2f, first "
      "pair %.2f\n",
      noise.size(), cdl::bench::mean(noise), cdl::bench::median(noise),
      noise.empty() ? 0.0 : noise.front());
  std::printf("longest UI-thread stall: %.1f ms (goal < 50)\n", g_stalls.longestMs());
  return 0;
}
