// Time from PlayerWindows::open to the clip's first frame in the player window it starts, beside
// the embedded player page's playSelection to its first frame, for the same file in the same run.
// A frame counts once the clip's colour is on screen at the picture's centre. Runs under its own
// Xvfb with openbox; every round opens both, in alternating order. As in the program, a spare
// window process is prepared ahead of time and each round opens once it is ready; `--cold` starts
// every window when asked for instead. Prints each round, both medians, the median difference
// and the ratio (goal: the window under 1 s behind the embedded page).
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <vector>

#include "app/player_window/player_windows.h"
#include "capabilities/display/screen_awake_coordinator.h"
#include "core/async/detach.h"
#include "data/storage/server_environment.h"
#include "features/player/adapters/player_engines.h"
#include "features/player/page/player_page.h"
#include "platform/channels/window_processes.h"
#include "platform/engine/engine.h"
#include "platform/vlc_player/vlc_player_plugin.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace {

using namespace cdl;

constexpr char kWindowBenchInner[] = "CDL_PLAYER_WINDOW_BENCH_INNER";
constexpr int kWindowBenchRounds = 5;
const QColor kWindowBenchClipColour(0x30, 0x60, 0x90);

bool windowBenchSpin(const std::function<bool()>& pred, int ms) {
  QDeadlineTimer deadline(ms);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

bool windowBenchShowsClip(WId window) {
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(window).toImage();
  if (shot.isNull() || shot.width() < 10) return false;
  const QColor centre = shot.pixelColor(shot.width() / 2, shot.height() / 2);
  auto near = [](int a, int b) { return std::abs(a - b) <= 12; };
  return near(centre.red(), kWindowBenchClipColour.red()) &&
         near(centre.green(), kWindowBenchClipColour.green()) &&
         near(centre.blue(), kWindowBenchClipColour.blue());
}

// Visible top-level windows of the display named "Cinderlux" (the player windows).
QList<quint64> windowBenchPlayerWindows(const QString& display) {
  return test::xWindowsNamed(display, QStringLiteral("Cinderlux"));
}

SourceSelection windowBenchSelection(const QString& media) {
  SourceSelection selection;
  selection.ref = ResourceRef{QStringLiteral("@local"), media};
  selection.name = QStringLiteral("bench.mkv");
  selection.stream = PlayableStream::create(QUrl::fromLocalFile(media));
  return selection;
}

// Seconds from open to the first frame in the window; negative when it never showed. `mapped`
// gets the seconds until the window itself appeared (its page drawn, the clip not yet).
double windowBenchWindow(PlayerWindows& windows, platform::ProcessMultiWindow& facility, bool cold,
                         const QString& display, const QString& media, double* mapped) {
  // A user opens a window some time after the main window came up: the spare is ready by then.
  if (!cold && !windowBenchSpin([&] { return facility.spareReady(); }, 120000)) {
    std::fprintf(stderr, "the spare window never got ready\n");
    return -1;
  }
  QElapsedTimer timer;
  timer.start();
  if (!QCoro::waitFor(windows.open(windowBenchSelection(media)))) return -1;
  quint64 shown = 0;
  *mapped = -1;
  const bool ok = windowBenchSpin(
      [&] {
        const auto found = windowBenchPlayerWindows(display);
        if (found.isEmpty()) return false;
        if (*mapped < 0) *mapped = double(timer.nsecsElapsed()) / 1e9;
        shown = found.first();
        return windowBenchShowsClip(WId(shown));
      },
      30000);
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  QCoro::waitFor(windows.closeAll());
  windowBenchSpin([&] { return windowBenchPlayerWindows(display).isEmpty(); }, 30000);
  return ok ? seconds : -1;
}

// Seconds from playSelection to the first frame in the embedded page.
double windowBenchEmbedded(const QString& media) {
  ScreenAwakeCoordinator awake([](bool) -> QCoro::Task<void> { co_return; });
  player::PlayerPage::Options options;
  options.backend = player::createPlayerBackend();
  options.tuneController = [&awake](player::PlayerController::Options& controller) {
    controller.screenAwake = &awake;
    controller.analytics = [](const QString&, const OrderedJson&) {};
  };
  auto page = std::make_unique<player::PlayerPage>(std::move(options));
  page->setWindowTitle(QStringLiteral("Embedded"));
  page->resize(1280, 720);
  page->show();
  windowBenchSpin([&] { return page->isVisible() && page->windowHandle()->isExposed(); }, 20000);
  QElapsedTimer timer;
  timer.start();
  detach(page->playSelection(windowBenchSelection(media)), QStringLiteral("bench play"));
  const bool ok = windowBenchSpin([&] { return windowBenchShowsClip(page->winId()); }, 30000);
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  QCoro::waitFor(page->stopPlayback());
  page.reset();
  return ok ? seconds : -1;
}

double windowBenchMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int windowBenchInner(const QString& display, bool cold) {
  QTemporaryDir dir;
  const QString media = dir.path() + "/bench.mkv";
  if (QProcess::execute("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "color=c=0x306090:s=320x240:r=25:d=60", "-c:v", "mpeg4", "-q:v",
                                   "4", media}) != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return 1;
  }
  QCoro::waitFor(ServerEnvironment::initialize(dir.path() + "/support", std::nullopt));
  // The embedded page gets the engines a window's page gets: the VLC plugin answers here too.
  platform::Engine engine({});
  platform::VlcPlayerPlugin::registerWith(engine.registrarForPlugin(QStringLiteral("vlc_player")));
  platform::ProcessMultiWindow::Options facilityOptions;
  facilityOptions.program = QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux");
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", dir.path() + "/home");
  env.insert("XDG_DATA_HOME", dir.path() + "/home/data");
  env.insert("XDG_CACHE_HOME", dir.path() + "/home/cache");
  env.insert("XDG_CONFIG_HOME", dir.path() + "/home/config");
  env.insert("CDL_CRASH_REPORT_DSN", "");
  facilityOptions.environment = env;
  platform::ProcessMultiWindow facility(facilityOptions);
  platform::MultiWindow::setInstance(&facility);
  PlayerWindows windows;
  if (!cold) preparePlayerWindow();

  std::vector<double> window, embedded, appeared, behind;
  for (int round = 0; round < kWindowBenchRounds; ++round) {
    // A name of its own each round, so that neither side resumes the last round's position.
    const QString clip = media + QStringLiteral(".%1.mkv").arg(round);
    QFile::link(media, clip);
    double w = 0, e = 0, m = 0;
    if (round % 2 == 0) {
      w = windowBenchWindow(windows, facility, cold, display, clip, &m);
      e = windowBenchEmbedded(clip);
    } else {
      e = windowBenchEmbedded(clip);
      w = windowBenchWindow(windows, facility, cold, display, clip, &m);
    }
    std::printf("round %d: window %.0f ms (shown after %.0f ms), embedded page %.0f ms\n", round,
                w * 1000, m * 1000, e * 1000);
    std::fflush(stdout);
    if (w < 0 || e < 0) {
      platform::MultiWindow::setInstance(nullptr);
      std::fprintf(stderr, "a side never showed the clip\n");
      return 1;
    }
    window.push_back(w);
    embedded.push_back(e);
    appeared.push_back(m);
    behind.push_back(w - e);
  }
  platform::MultiWindow::setInstance(nullptr);
  const double wm = windowBenchMedian(window), em = windowBenchMedian(embedded);
  const double dm = windowBenchMedian(behind);
  std::printf(
      "open to first frame (median of %d, %s): player window %.0f ms, embedded page %.0f ms, "
      "window behind by %.0f ms (median of the rounds' differences), ratio %.2f; goal: the "
      "window under 1000 ms behind the embedded page: %s\n",
      kWindowBenchRounds, cold ? "every window started when asked for" : "a spare window ready",
      wm * 1000, em * 1000, dm * 1000, em > 0 ? wm / em : 0.0, dm < 1.0 ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const QString inner = qEnvironmentVariable(kWindowBenchInner);
  if (!inner.isEmpty()) {
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    return windowBenchInner(inner, app.arguments().contains(QStringLiteral("--cold")));
  }
  QCoreApplication app(argc, argv);
  if (!QFileInfo::exists(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux"))) {
    std::fprintf(stderr, "build the cinderlux target first\n");
    return 1;
  }
  if (QString why = test::WindowManager::unavailableReason(); !why.isEmpty()) {
    std::fprintf(stderr, "%s\n", qPrintable(why));
    return 1;
  }
  test::XvfbDisplay xvfb(QStringLiteral("1920x1080x24"));
  if (!xvfb.start()) {
    std::fprintf(stderr, "%s\n", qPrintable(xvfb.error()));
    return 1;
  }
  test::WindowManager openbox(xvfb.display());
  if (!openbox.start()) {
    std::fprintf(stderr, "%s\n", qPrintable(openbox.error()));
    return 1;
  }
  QProcess measured;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", xvfb.display());
  env.insert(QString::fromLatin1(kWindowBenchInner), xvfb.display());
  measured.setProcessEnvironment(env);
  measured.setProcessChannelMode(QProcess::ForwardedChannels);
  measured.start(QCoreApplication::applicationFilePath(), app.arguments().mid(1));
  if (!measured.waitForStarted(10000) || !measured.waitForFinished(600000)) return 1;
  return measured.exitCode();
}
