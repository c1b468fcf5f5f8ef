// Time from PlayerWindows::open to the clip's first frame in the player window it starts, beside
// the embedded player page's playSelection to its first frame, for the same file in the same run.
// A frame counts once the clip's colour is on screen at the picture's centre. Runs under its own
// Xvfb with openbox; every round opens both, in alternating order. As in the program, a spare
// window process is prepared ahead of time and each round opens once it is ready; `--cold` starts
// every window when asked for instead. Prints each round, both medians, the median difference
// and the ratio (goal: the window at most 1.5 times the embedded page with a spare, 2 times with
// `--cold`), and the longest time the UI thread stayed away from its loop: the embedded page's,
// measured here, and the player
// windows', which the program logs when asked (goal: under 50 ms). Each round also says which
// engine the embedded page played on: the anchor is mpv's own first frame, not a fallback to VLC.
// The windows are found and their pictures read over one X connection of this process, so that
// looking costs the starting window little.
#include <QApplication>
#include <QColor>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "app/player_window/player_windows.h"
#include "app/ui_stall_log.h"
#include "bench_stats.h"
#include "capabilities/display/screen_awake_coordinator.h"
#include "core/async/detach.h"
#include "data/storage/server_environment.h"
#include "features/player/adapters/player_engines.h"
#include "features/player/page/player_page.h"
#include "packages/mpv_engine/mpv_library.h"
#include "platform/channels/window_processes.h"
#include "platform/engine/engine.h"
#include "platform/vlc_player/vlc_player_plugin.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

#include <xcb/xcb.h>

namespace {

using namespace cdl;

constexpr char kWindowBenchInner[] = "CDL_PLAYER_WINDOW_BENCH_INNER";
constexpr char kWindowBenchEmbeddedStall[] = "embedded page's longest UI-thread stall:";
constexpr char kWindowBenchProgramStall[] = "longest UI-thread stall:";
constexpr int kWindowBenchRounds = 5;
const QColor kWindowBenchClipColour(0x30, 0x60, 0x90);

cdl::bench::StallMeter g_embeddedStalls;
cdl::bench::StallMeter* g_spinStalls = nullptr;  // the meter of the side being timed, if any

// Looks every 2 ms and sleeps in between: a busy loop here would take a core from the window
// process starting beside it.
bool windowBenchSpin(const std::function<bool()>& pred, int ms) {
  QDeadlineTimer deadline(ms);
  QTimer poll;
  poll.setTimerType(Qt::PreciseTimer);
  poll.start(2);
  if (g_spinStalls) g_spinStalls->start();
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    if (g_spinStalls) g_spinStalls->tick();
  }
  if (g_spinStalls) g_spinStalls->stop();
  return true;
}

// This process's own X connection for finding windows and reading their pixels.
class WindowBenchX {
 public:
  explicit WindowBenchX(const QString& display) {
    const QByteArray name = display.toLocal8Bit();
    connection_ = xcb_connect(name.constData(), nullptr);
    if (xcb_connection_has_error(connection_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    clientList_ = atom("_NET_CLIENT_LIST");
    wmName_ = atom("_NET_WM_NAME");
    utf8_ = atom("UTF8_STRING");
  }
  ~WindowBenchX() { xcb_disconnect(connection_); }
  bool ok() const { return !xcb_connection_has_error(connection_) && root_; }

  // The viewable client windows of the window manager named exactly `name`.
  QList<quint64> windowsNamed(const QByteArray& name) {
    QList<quint64> out;
    for (xcb_window_t window : property<xcb_window_t>(root_, clientList_, XCB_ATOM_WINDOW)) {
      const std::vector<char> title = property<char>(window, wmName_, utf8_);
      if (QByteArray(title.data(), qsizetype(title.size())) != name) continue;
      xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
          connection_, xcb_get_window_attributes(connection_, window), nullptr);
      if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) out << window;
      free(attributes);
    }
    return out;
  }

  // The pixel at the centre of the window's picture, as shown on the screen.
  std::optional<QColor> centre(quint64 window) {
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    if (!geometry) return std::nullopt;
    const int x = geometry->width / 2, y = geometry->height / 2;
    free(geometry);
    if (x < 5) return std::nullopt;
    xcb_get_image_reply_t* image =
        xcb_get_image_reply(connection_,
                            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                          xcb_window_t(window), int16_t(x), int16_t(y), 1, 1, ~0u),
                            nullptr);
    if (!image) return std::nullopt;
    std::optional<QColor> colour;
    // A 24-bit display stores a pixel as 32 bits, blue first.
    if (xcb_get_image_data_length(image) >= 4) {
      const uint8_t* p = xcb_get_image_data(image);
      colour = QColor(p[2], p[1], p[0]);
    }
    free(image);
    return colour;
  }

 private:
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return value;
  }
  template <typename T>
  std::vector<T> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, name, type, 0, 4096), nullptr);
    std::vector<T> out;
    if (reply) {
      const auto* data = static_cast<const T*>(xcb_get_property_value(reply));
      out.assign(data, data + xcb_get_property_value_length(reply) / int(sizeof(T)));
    }
    free(reply);
    return out;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t clientList_ = XCB_ATOM_NONE, wmName_ = XCB_ATOM_NONE, utf8_ = XCB_ATOM_NONE;
};

bool windowBenchShowsClip(WindowBenchX& x, quint64 window) {
  const std::optional<QColor> centre = x.centre(window);
  if (!centre) return false;
  auto near = [](int a, int b) { return std::abs(a - b) <= 12; };
  return near(centre->red(), kWindowBenchClipColour.red()) &&
         near(centre->green(), kWindowBenchClipColour.green()) &&
         near(centre->blue(), kWindowBenchClipColour.blue());
}

// Visible top-level windows of the display named "Cinderlux" (the player windows).
QList<quint64> windowBenchPlayerWindows(WindowBenchX& x) { return x.windowsNamed("Cinderlux"); }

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
                         WindowBenchX& x, const QString& media, double* mapped) {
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
        if (!shown) {
          const auto found = windowBenchPlayerWindows(x);
          if (found.isEmpty()) return false;
          *mapped = double(timer.nsecsElapsed()) / 1e9;
          shown = found.first();
        }
        return windowBenchShowsClip(x, shown);
      },
      30000);
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  QCoro::waitFor(windows.closeAll());
  windowBenchSpin([&] { return windowBenchPlayerWindows(x).isEmpty(); }, 30000);
  return ok ? seconds : -1;
}

// Seconds from playSelection to the first frame in the embedded page.
double windowBenchEmbedded(WindowBenchX& x, const QString& media) {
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
  g_spinStalls = &g_embeddedStalls;
  detach(page->playSelection(windowBenchSelection(media)), QStringLiteral("bench play"));
  const bool ok = windowBenchSpin([&] { return windowBenchShowsClip(x, page->winId()); }, 30000);
  g_spinStalls = nullptr;
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  const auto kind = page->backend().activeKind();
  const char* engine = kind == playback::MediaEngine::mpv   ? "mpv"
                       : kind == playback::MediaEngine::vlc ? "VLC"
                                                            : "no engine";
  std::printf("embedded page played on %s\n", engine);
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
  env.insert(QString::fromLatin1(kUiStallLogVariable), "1");
  facilityOptions.environment = env;
  platform::ProcessMultiWindow facility(facilityOptions);
  platform::MultiWindow::setInstance(&facility);
  PlayerWindows windows;
  // The program opens libmpv on a pool thread soon after it starts, long before a first play:
  // the embedded page starts from there, not from a library still to be loaded.
  if (!media::loadMpvLibrary()) {
    std::fprintf(stderr, "libmpv did not load\n");
    return 1;
  }
  if (!cold) preparePlayerWindow();
  WindowBenchX x(display);
  if (!x.ok()) {
    std::fprintf(stderr, "no X connection to %s\n", qPrintable(display));
    return 1;
  }

  std::vector<double> window, embedded, appeared, behind;
  for (int round = 0; round < kWindowBenchRounds; ++round) {
    // A name of its own each round, so that neither side resumes the last round's position.
    const QString clip = media + QStringLiteral(".%1.mkv").arg(round);
    QFile::link(media, clip);
    double w = 0, e = 0, m = 0;
    if (round % 2 == 0) {
      w = windowBenchWindow(windows, facility, cold, x, clip, &m);
      e = windowBenchEmbedded(x, clip);
    } else {
      e = windowBenchEmbedded(x, clip);
      w = windowBenchWindow(windows, facility, cold, x, clip, &m);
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
  const double ratio = em > 0 ? wm / em : 0.0;
  // A cold window also loads libmpv and its libraries, which a spare has loaded ahead.
  const double goal = cold ? 2.0 : 1.5;
  std::printf(
      "open to first frame (median of %d, %s): player window %.0f ms, embedded page %.0f ms, "
      "window behind by %.0f ms (median of the rounds' differences), ratio %.2f; goal: the "
      "window at most %.1f times the embedded page: %s\n",
      kWindowBenchRounds, cold ? "every window started when asked for" : "a spare window ready",
      wm * 1000, em * 1000, dm * 1000, ratio, goal, ratio > 0 && ratio <= goal ? "met" : "NOT met");
  std::printf("%s %.1f ms\n", kWindowBenchEmbeddedStall, g_embeddedStalls.longestMs());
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
  // The player windows write to the same output: their stall lines are picked from it.
  measured.setProcessChannelMode(QProcess::MergedChannels);
  double embeddedStall = -1;
  std::vector<double> windowStalls;
  QByteArray pending;
  auto readLines = [&] {
    pending += measured.readAll();
    qsizetype end = 0;
    while ((end = pending.indexOf('\n')) >= 0) {
      const QByteArray line = pending.left(end);
      pending.remove(0, end + 1);
      std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      const auto value = [&](const char* mark) {
        const qsizetype at = line.indexOf(mark);
        return at < 0 ? -1.0
                      : line.mid(at + qsizetype(strlen(mark))).trimmed().split(' ')[0].toDouble();
      };
      if (line.startsWith(kWindowBenchEmbeddedStall))
        embeddedStall = value(kWindowBenchEmbeddedStall);
      else if (line.contains(kWindowBenchProgramStall))
        windowStalls.push_back(value(kWindowBenchProgramStall));
    }
  };
  measured.start(QCoreApplication::applicationFilePath(), app.arguments().mid(1));
  if (!measured.waitForStarted(10000)) return 1;
  QDeadlineTimer deadline(600000);
  while (measured.state() != QProcess::NotRunning && !deadline.hasExpired()) {
    measured.waitForReadyRead(1000);
    readLines();
  }
  if (measured.state() != QProcess::NotRunning) return 1;
  readLines();
  if (measured.exitCode() != 0) return measured.exitCode();
  std::printf(
      "longest UI-thread stall (goal < 50 ms): embedded page %.1f ms, player windows %.1f ms "
      "(the longest of %zu, as they log it from start to close)\n",
      embeddedStall,
      windowStalls.empty() ? -1.0 : *std::max_element(windowStalls.begin(), windowStalls.end()),
      windowStalls.size());
  return 0;
}
