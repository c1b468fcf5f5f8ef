// CPU cost of the player page around the picture: the 2-minute clip plays 10 s under Xvfb in the
// full page and in the engine's bare video widget, each in a process of its own, and the CPU time
// (user and system, all threads) of both runs is printed with their ratio (goal: at most 1.3).
#include <sys/resource.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <cstdio>

#include "capabilities/display/screen_awake_coordinator.h"
#include "features/player/page/player_page.h"
#include "packages/mpv_engine/mpv_backend.h"
#include "tests/support/xvfb_display.h"

namespace {

using namespace cdl;
using namespace std::chrono_literals;

constexpr int kPlaySeconds = 10;

// Runs the calling thread's event loop in slices of up to 5 ms until the predicate holds. The
// predicate is tested before the deadline, so a condition that is already true succeeds even with
// no time left.
bool pageBenchSpin(const std::function<bool()>& pred, int ms) {
  QDeadlineTimer deadline(ms);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// User plus system time of this process since it began, over all its threads but not its children.
// It is a running total, so a caller subtracts an earlier reading; 1 s and 250000 us add up to
// 1.25.
double pageBenchCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Both modes make their engine here, so the two runs differ in what surrounds the picture and not
// in the player options.
std::unique_ptr<playback::PlayerBackend> pageBenchMpv() {
  return std::make_unique<media::MpvBackend>(media::MpvBackend::Options{"null", false});
}

// Plays for the measured time once the first frames are shown; prints the CPU seconds.
int pageBenchMeasure(const std::function<playback::SnapshotPtr()>& snapshot) {
  // Waiting for a position past 500 ms keeps loading and window creation out of the measured CPU
  // time. After 60 s without that, the child exits with 1, which the parent reads as a failed run.
  if (!pageBenchSpin(
          [&] {
            const auto s = snapshot();
            return s->status == playback::PlaybackStatus::playing && s->position > 500ms;
          },
          60000)) {
    std::fprintf(stderr, "the clip did not start\n");
    return 1;
  }
  const double start = pageBenchCpuSeconds();
  QElapsedTimer wall;
  wall.start();
  pageBenchSpin([&] { return wall.elapsed() >= kPlaySeconds * 1000; }, kPlaySeconds * 1000 + 5000);
  // The parent takes the last line of standard output as the result, so nothing may be printed
  // there after this; messages go to standard error.
  std::printf("%.3f\n", pageBenchCpuSeconds() - start);
  return 0;
}

int pageBenchRunPage(const QString& clip) {
  // The coordinator and the sources are declared before the page, which holds pointers to them, so
  // they are destroyed after it.
  ScreenAwakeCoordinator awake([](bool) -> QCoro::Task<void> { co_return; });
  SourceManager sources;
  player::PlayerPage::Options options;
  options.backend = std::make_unique<media::RoutedPlayerBackend>(
      media::EngineRouter(QList<playback::MediaEngine>{playback::MediaEngine::mpv}), pageBenchMpv,
      pageBenchMpv);
  options.sources = &sources;
  options.tuneController = [&awake](player::PlayerController::Options& controller) {
    controller.screenAwake = &awake;
    controller.analytics = [](const QString&, const OrderedJson&) {};
  };
  player::PlayerPage page(std::move(options));
  // The same size as the bare view, so that both runs draw a picture area from an equal window.
  page.resize(960, 540);
  page.show();
  SourceSelection chosen;
  chosen.name = QStringLiteral("subtitled.mkv");
  chosen.stream = PlayableStream::create(QUrl::fromLocalFile(clip));
  QCoro::waitFor(page.playSelection(chosen));
  return pageBenchMeasure([&] { return page.snapshot(); });
}

int pageBenchRunBare(const QString& clip) {
  auto backend = pageBenchMpv();
  QWidget* view = backend->buildVideo(nullptr);
  view->resize(960, 540);
  view->show();
  QCoro::waitFor(backend->open(QUrl::fromLocalFile(clip)));
  const int rc = pageBenchMeasure([&] { return backend->snapshot(); });
  // The view was built without a parent, so it is deleted here, before its backend closes.
  delete view;
  QCoro::waitFor(backend->close());
  return rc;
}

// Runs one measurement in a child on the display; the CPU seconds it printed, or a negative value.
double pageBenchChild(const QString& mode, const QString& clip, const QString& display) {
  QProcess child;
  auto env = QProcessEnvironment::systemEnvironment();
  // Replaces the "offscreen" that main put into the environment copied above; the child has to
  // draw on the Xvfb display.
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("DISPLAY"), display);
  child.setProcessEnvironment(env);
  // Starts this same program with two arguments, which makes argc 3 and sends main into its
  // measuring branch.
  child.start(QCoreApplication::applicationFilePath(), {mode, clip});
  if (!child.waitForFinished(120000) || child.exitCode() != 0) {
    std::fprintf(stderr, "%s run failed: %s\n", qPrintable(mode),
                 child.readAllStandardError().constData());
    return -1;
  }
  // Earlier output lines are ignored. Text that is not a number becomes 0, which main rejects
  // along with -1.
  const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
  return lines.isEmpty() ? -1 : lines.last().toDouble();
}

}  // namespace

int main(int argc, char** argv) {
  // With a mode and a clip the process is a measuring child; otherwise it prepares the clip and
  // display and starts the children.
  if (argc == 3) {
    QApplication app(argc, argv);
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString clip = QString::fromLocal8Bit(argv[2]);
    return mode == QLatin1String("page") ? pageBenchRunPage(clip) : pageBenchRunBare(clip);
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication app(argc, argv);
  if (!media::MpvBackend::isSupported()) {
    // A missing libmpv or Xvfb ends with 0, as a skip, while a failure to make the clip or start
    // the display ends with 1.
    std::printf("skipped: no libmpv here\n");
    return 0;
  }
  const QString reason = test::XvfbDisplay::unavailableReason();
  if (!reason.isEmpty()) {
    std::printf("skipped: %s\n", qPrintable(reason));
    return 0;
  }
  QTemporaryDir media;
  QProcess make;
  make.start(QStringLiteral("bash"),
             {QStringLiteral(CDL_SOURCE_DIR "/tests/support/make_test_media.sh"), media.path(),
              QStringLiteral("player")});
  if (!make.waitForFinished(120000) || make.exitCode() != 0) {
    std::fprintf(stderr, "could not make the clip\n");
    return 1;
  }
  const QString clip = media.path() + QStringLiteral("/subtitled.mkv");
  test::XvfbDisplay xvfb(QStringLiteral("1280x800x24"));
  if (!xvfb.start()) {
    std::fprintf(stderr, "Xvfb: %s\n", qPrintable(xvfb.error()));
    return 1;
  }
  // The children run one after the other, so they don't compete for the processor, and the display
  // stays up until both are done.
  const double bare = pageBenchChild(QStringLiteral("bare"), clip, xvfb.display());
  const double page = pageBenchChild(QStringLiteral("page"), clip, xvfb.display());
  if (bare <= 0 || page <= 0) return 1;
  std::printf("CPU for %d s of the clip: bare video widget %.3f s, full page %.3f s\n",
              kPlaySeconds, bare, page);
  // The goal is only printed: 2.5 s against 2.0 s gives 1.25, and a ratio above 1.30 still exits
  // with 0.
  std::printf("ratio page/bare: %.2f (goal: at most 1.30)\n", page / bare);
  return 0;
}
