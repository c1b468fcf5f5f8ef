// Media processing through the service against the ffmpeg command line doing the same job, in
// one run, on a two-hour film (made once by stream-copying a one-minute clip, in
// $CDL_BENCH_MEDIA, default /var/tmp/cdl-bench):
//   speech  the 16 kHz mono WAV of the film through submit (task row, progress writes, the
//           validation probe, the final move) against ffmpeg -vn -ac 1 -ar 16000 -c:a pcm_s16le;
//           goal: at most 1.1x
//   cover   the video cover at a fifth (1440 s) against ffmpeg -ss 1440 -i ... -frames:v 1
//           -vf scale=1280:720 -c:v libwebp -quality 75; goal: at most 1.25x
// Both report the main thread's longest stall while our side ran (a 5 ms timer); goal under 50 ms.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/sources/source_manager.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_writer.h"
#include "data/sources/config/source_configuration_service.h"
#include "platform/secure_store/secure_storage.h"

namespace {

const QString kBenchLibrary = QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so");
QString film;

bool runFfmpeg(const QStringList& arguments) {
  QProcess p;
  p.start("ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + arguments);
  return p.waitForFinished(-1) && p.exitCode() == 0;
}

QString makeFilm() {
  const QString dir = qEnvironmentVariable("CDL_BENCH_MEDIA", "/var/tmp/cdl-bench");
  QDir().mkpath(dir);
  const QString minute = dir + "/minute720.mkv";
  const QString twoHours = dir + "/film2h.mkv";
  if (!QFile::exists(minute) &&
      !runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=24:duration=60", "-f", "lavfi",
                  "-i", "sine=f=440:r=48000:d=60", "-ac", "2", "-c:v", "libx264", "-preset",
                  "veryfast", "-g", "240", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
                  minute}))
    return {};
  if (!QFile::exists(twoHours) &&
      !runFfmpeg({"-stream_loop", "119", "-i", minute, "-c", "copy", twoHours}))
    return {};
  return twoHours;
}

// The longest gap between ticks of a 5 ms timer on this thread.
class StallMeter : public QObject {
 public:
  StallMeter() {
    timer_.setInterval(5);
    connect(&timer_, &QTimer::timeout, this, [this] {
      longest_ = std::max(longest_, clock_.restart());
    });
  }
  void start() {
    longest_ = 0;
    clock_.start();
    timer_.start();
  }
  double stop() {
    timer_.stop();
    return double(longest_);
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 longest_ = 0;
};

QCoro::Task<std::optional<QString>> benchRoot(QString root) { co_return root; }

struct BenchService {
  QTemporaryDir dir;
  cdl::sql::Database writes;
  std::unique_ptr<cdl::LibraryWriteScope> scope;
  std::unique_ptr<cdl::InlineLibraryWriter> writer;
  cdl::MediaProcessor processor{kBenchLibrary};
  std::unique_ptr<cdl::SourceManager> sources;
  std::unique_ptr<cdl::MediaProcessingService> service;

  BenchService() {
    const QString path = dir.filePath("library.sqlite3");
    auto db = cdl::LibraryDatabase::openPath(path);
    cdl::LibraryDatabase::initialize(db, false);
    writes = cdl::LibraryDatabase::openPath(path);
    scope = std::make_unique<cdl::LibraryWriteScope>(&writes);
    writer = std::make_unique<cdl::InlineLibraryWriter>(scope.get());
    cdl::SourceManagerOptions options;
    const QString folder = dir.path();
    options.openConfiguration = [folder] {
      return std::make_unique<cdl::SourceConfigurationService>(
          cdl::ConfigurationDatabase::openAt(folder));
    };
    options.openLibrary = [folder] { return cdl::LibraryDatabase::openIn(folder); };
    options.secureStorage = std::make_shared<cdl::platform::MemorySecureStorage>();
    sources = std::make_unique<cdl::SourceManager>(options);
    const QString root = dir.filePath("media_processing");
    service = std::make_unique<cdl::MediaProcessingService>(
        cdl::LibraryDatabase::openPath(path), [root] { return benchRoot(root); }, sources.get(),
        nullptr, writer.get(), &processor);
  }
};

template <typename Done>
void spin(Done done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

double ourSpeech(BenchService& s, double* stall) {
  StallMeter meter;
  meter.start();
  QElapsedTimer timer;
  timer.start();
  std::optional<cdl::OrderedJson> task;
  auto submitting = [](cdl::MediaProcessingService* service,
                       std::optional<cdl::OrderedJson>* out) -> QCoro::Task<void> {
    QCoro::Task<cdl::OrderedJson> work = service->submit(
        cdl::MediaOperation::extractAudio, "audio.speech.wav", 1, cdl::ResourceRef{"@local", film},
        {}, "Film.mkv");
    *out = co_await std::move(work);
  };
  QCoro::Task<void> started = submitting(s.service.get(), &task);
  spin([&] { return task.has_value(); });
  const QString id = QString::fromStdString((*task)["task_id"].get<std::string>());
  QString status;
  spin([&] {
    status = QString::fromStdString(s.service->task(id)->value("status", std::string()));
    return status == "succeeded" || status == "failed" || status == "cancelled";
  });
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  *stall = meter.stop();
  if (status != "succeeded") return -1;
  return seconds;
}

double ourCover(BenchService& s, double* stall) {
  StallMeter meter;
  meter.start();
  QElapsedTimer timer;
  timer.start();
  std::optional<QByteArray> bytes;
  auto covering = [](cdl::SourceManager* sources, cdl::MediaProcessor* processor,
                     std::optional<QByteArray>* out) -> QCoro::Task<void> {
    QCoro::Task<QByteArray> work =
        cdl::MediaProcessingService::videoCover(sources, cdl::ResourceRef{"@local", film}, processor);
    *out = co_await std::move(work);
  };
  QCoro::Task<void> started = covering(s.sources.get(), &s.processor, &bytes);
  spin([&] { return bytes.has_value() || started.isReady(); });
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  *stall = meter.stop();
  return bytes && !bytes->isEmpty() ? seconds : -1;
}

double timed(const QStringList& arguments) {
  QElapsedTimer timer;
  timer.start();
  if (!runFfmpeg(arguments)) return -1;
  return double(timer.nsecsElapsed()) / 1e9;
}

void BM_SpeechWavAgainstFfmpeg(benchmark::State& state) {
  double cli = 1e9, ours = 1e9, stall = 0;
  QTemporaryDir out;
  for (auto _ : state) {
    BenchService s;
    const double c = timed({"-i", film, "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le",
                            out.filePath("speech.wav")});
    double runStall = 0;
    const double o = ourSpeech(s, &runStall);
    if (c < 0 || o < 0) state.SkipWithError("a run failed");
    cli = std::min(cli, c);
    ours = std::min(ours, o);
    stall = std::max(stall, runStall);
  }
  state.counters["ffmpeg_s"] = cli;
  state.counters["service_s"] = ours;
  state.counters["ratio"] = ours / cli;
  state.counters["longest_stall_ms"] = stall;
}
BENCHMARK(BM_SpeechWavAgainstFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_VideoCoverAgainstFfmpeg(benchmark::State& state) {
  double cli = 1e9, ours = 1e9, stall = 0;
  QTemporaryDir out;
  for (auto _ : state) {
    BenchService s;
    const double c = timed({"-ss", "1440", "-i", film, "-frames:v", "1", "-vf", "scale=1280:720",
                            "-c:v", "libwebp", "-quality", "75", out.filePath("cover.webp")});
    double runStall = 0;
    const double o = ourCover(s, &runStall);
    if (c < 0 || o < 0) state.SkipWithError("a run failed");
    cli = std::min(cli, c);
    ours = std::min(ours, o);
    stall = std::max(stall, runStall);
  }
  state.counters["ffmpeg_s"] = cli;
  state.counters["cover_s"] = ours;
  state.counters["ratio"] = ours / cli;
  state.counters["longest_stall_ms"] = stall;
}
BENCHMARK(BM_VideoCoverAgainstFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  film = makeFilm();
  if (film.isEmpty()) {
    std::fprintf(stderr, "could not make the film\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
