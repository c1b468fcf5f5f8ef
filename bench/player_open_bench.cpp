// Time from the player controller's openSelection to the first playing snapshot, beside the bare
// routed backend's open of the same file to its first playing snapshot, in the same run. Each
// round opens both, in alternating order, each on a fresh headless mpv behind the router; the
// controller's side also tracks its library history. Prints every round, both medians and their
// ratio (goal: at most 1.2).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <vector>

#include "data/library/library_service.h"
#include "features/player/controller/player_controller.h"
#include "packages/mpv_engine/mpv_backend.h"
#include "bench_stats.h"

namespace {

QString gMedia;
QString gLibraryDir;
std::vector<double> gController;
std::vector<double> gBare;

bool spinUntil(const std::function<bool()>& pred, int ms) {
  QDeadlineTimer deadline(ms);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

std::unique_ptr<cdl::media::RoutedPlayerBackend> makeBackend() {
  auto mpv = []() -> std::unique_ptr<cdl::playback::PlayerBackend> {
    return std::make_unique<cdl::media::MpvBackend>(cdl::media::MpvBackend::Options{"null", true});
  };
  return std::make_unique<cdl::media::RoutedPlayerBackend>(
      cdl::media::EngineRouter(QList<cdl::playback::MediaEngine>{cdl::playback::MediaEngine::mpv}),
      mpv, mpv);
}

bool playing(const cdl::playback::PlayerBackend& backend) {
  return backend.snapshot()->status == cdl::playback::PlaybackStatus::playing;
}

std::unique_ptr<cdl::LibraryService> gLibrary;

cdl::LibraryService* library() {
  if (!gLibrary) {
    cdl::LibraryService::OpenOptions options;
    options.directory = gLibraryDir;
    options.watchExternalChanges = false;
    gLibrary = QCoro::waitFor(cdl::LibraryService::open(options));
  }
  return gLibrary.get();
}

// Seconds from openSelection to the first playing snapshot; negative when it never played.
double controllerOpen(cdl::ScreenAwakeCoordinator& awake, const QString& media) {
  auto backend = makeBackend();
  cdl::player::PlayerController::Options options;
  options.backend = backend.get();
  options.library = library();
  options.screenAwake = &awake;
  options.analytics = [](const QString&, const cdl::OrderedJson&) {};
  auto controller = std::make_unique<cdl::player::PlayerController>(std::move(options));
  cdl::SourceSelection selection;
  selection.ref = cdl::ResourceRef{QStringLiteral("@local"), media};
  selection.name = QStringLiteral("bench.mkv");
  selection.stream = cdl::PlayableStream::create(QUrl::fromLocalFile(media));
  controller->beginMedia(selection.name);

  QElapsedTimer timer;
  timer.start();
  QCoro::waitFor(controller->openSelection(selection));
  const bool ok = spinUntil([&] { return playing(*backend); }, 20000);
  const double seconds = double(timer.nsecsElapsed()) / 1e9;

  controller->setClosing(true);
  QCoro::waitFor(controller->stopMedia());
  controller->endMedia();
  controller.reset();
  QCoro::waitFor(backend->close());
  return ok ? seconds : -1;
}

// Seconds from the bare backend's open to its first playing snapshot.
double bareOpen(const QString& media) {
  auto backend = makeBackend();
  QElapsedTimer timer;
  timer.start();
  QCoro::waitFor(backend->open(QUrl::fromLocalFile(media)));
  const bool ok = spinUntil([&] { return playing(*backend); }, 20000);
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  QCoro::waitFor(backend->stop());
  QCoro::waitFor(backend->close());
  return ok ? seconds : -1;
}

// Both sides in every iteration, in alternating order, so a busy moment of the machine falls on
// both alike. The reported time is the controller's.
void BM_OpenToPlaying(benchmark::State& state) {
  cdl::ScreenAwakeCoordinator awake([](bool) -> QCoro::Task<void> { co_return; });
  int round = 0;
  for (auto _ : state) {
    // A name of its own each round: the history would otherwise resume where the last round
    // stopped, which the bare side never does.
    const QString media = gMedia + QStringLiteral(".%1.mkv").arg(round);
    QFile::link(gMedia, media);
    double controller = 0;
    double bare = 0;
    if (round++ % 2 == 0) {
      controller = controllerOpen(awake, media);
      bare = bareOpen(media);
    } else {
      bare = bareOpen(media);
      controller = controllerOpen(awake, media);
    }
    if (controller < 0 || bare < 0) state.SkipWithError("never played");
    state.SetIterationTime(std::max(controller, 0.0));
    gController.push_back(controller);
    gBare.push_back(bare);
  }
}

}  // namespace

BENCHMARK(BM_OpenToPlaying)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  QTemporaryDir dir;
  gLibraryDir = dir.path() + "/library";
  gMedia = dir.path() + "/bench.mkv";
  const int rc = QProcess::execute(
      "ffmpeg",
      {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=20",
       "-f", "lavfi", "-i", "sine=d=20", "-c:v", "mpeg4", "-q:v", "4", "-c:a", "aac", gMedia});
  if (rc != 0 || !cdl::media::MpvBackend::isSupported()) return 1;
  {
    // One untimed open first, so neither side pays for the first load of libmpv and the file.
    auto warm = makeBackend();
    QCoro::waitFor(warm->open(QUrl::fromLocalFile(gMedia)));
    spinUntil([&] { return playing(*warm); }, 20000);
    QCoro::waitFor(warm->close());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gLibrary) gLibrary->close();
  gLibrary.reset();
  for (size_t i = 0; i < gController.size(); ++i) {
    std::printf("round %zu: controller %.1f ms, bare %.1f ms\n", i + 1, gController[i] * 1000,
                gBare[i] * 1000);
  }
  const double controller = cdl::bench::median(gController);
  const double bare = cdl::bench::median(gBare);
  std::printf(
      "open to playing: controller %.1f ms, bare backend %.1f ms, ratio %.2f (goal <= 1.2)\n",
      controller * 1000, bare * 1000, bare > 0 ? controller / bare : 0.0);
  return 0;
}
