// Time to the first decoded frame of the VLC engine (plugin start, open, first picture in the
// view's texture) beside the cvlc command line on the same file, in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "packages/vlc_engine/lib_vlc_backend.h"
#include "platform/engine/texture_registry.h"
#include "platform/vlc_player/vlc_player_plugin.h"

namespace {

QString g_file;

bool spinUntil(const std::function<bool()>& pred, int ms) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

void BM_VlcEngineFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    cdl::platform::BinaryMessenger messenger;
    cdl::platform::VlcPlayerPlugin plugin(&messenger);
    auto backend =
        std::make_unique<cdl::playback::LibVlcBackend>(QStringList{"--aout=adummy"}, &messenger);
    std::unique_ptr<QWidget> view(backend->buildVideo(nullptr));
    auto open = backend->open(QUrl::fromLocalFile(g_file));
    auto* controller = backend->controller();
    const bool ok = spinUntil(
        [&] {
          if (!controller->textureId()) return false;
          auto texture =
              cdl::platform::TextureRegistry::instance().texture(*controller->textureId());
          return texture && !texture->frame().isNull();
        },
        20000);
    const double ms = double(t.nsecsElapsed()) / 1e6;
    if (!ok) state.SkipWithError("no frame from the VLC engine");
    state.SetIterationTime(ms / 1000.0);
    state.PauseTiming();
    view.reset();
    backend.reset();
    spinUntil([&] { return plugin.viewCount() == 0; }, 3000);
    state.ResumeTiming();
  }
}

// cvlc decodes until the first frame is out and exits; its wall time covers the same steps as
// above plus leaving. VLC refuses to run as root, so it runs as nobody there.
void BM_CvlcFirstFrame(benchmark::State& state) {
  QStringList args{"--ignore-config",
                   "-I",
                   "dummy",
                   "--aout=adummy",
                   "--vout=vdummy",
                   "--no-video-title-show",
                   "--play-and-exit",
                   "--stop-time=0.04",
                   g_file};
  QString program = "cvlc";
  if (geteuid() == 0) {
    args = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups",
                       "env",           "HOME=/tmp",     "cvlc"} +
           args;
    program = "setpriv";
  }
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.start(program, args);
    const bool ok = p.waitForFinished(30000) && p.exitCode() == 0;
    state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
    if (!ok) state.SkipWithError(("cvlc failed: " + p.readAllStandardError()).constData());
  }
}

BENCHMARK(BM_VlcEngineFirstFrame)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CvlcFirstFrame)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
