// Media processing through the service against the ffmpeg command line doing the same job, in
// one run, on a two-hour film (made once by stream-copying a one-minute clip, in
// $CDL_BENCH_MEDIA, default /var/tmp/cdl-bench):
//   speech  the 16 kHz mono WAV of the film through submit (task row, progress writes, the
//           validation probe, the final move) against ffmpeg -vn -ac 1 -ar 16000 -c:a pcm_s16le;
//           goal: at most 1.1x
//   cover   the video cover at a fifth (1440 s) against ffmpeg -ss 1440 -i ... -frames:v 1
//           -vf scale=1280:720 -c:v libwebp -quality 75; goal: at most 1.25x
// Both report the main thread's longest stall while our side ran (bench_stats.h's meter); goal
// under 50 ms.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <map>

#include "bench_stats.h"
#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/sources/source_manager.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_write_worker.h"
#include "data/library/library_writer.h"
#include "data/sources/config/source_configuration_service.h"
#include "media_bench_service.h"
#include "platform/secure_store/secure_storage.h"

namespace {

QString film;

bool runFfmpeg(const QStringList& arguments) {
  QProcess p;
  p.start("ffmpeg",
          QStringList{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + arguments);
  return p.waitForFinished(-1) && p.exitCode() == 0;
}

QString makeFilm() {
  const QString dir = qEnvironmentVariable("CDL_BENCH_MEDIA", "/var/tmp/cdl-bench");
  QDir().mkpath(dir);
  const QString minute = dir + "/minute720.mkv";
  const QString twoHours = dir + "/film2h.mkv";
  if (!QFile::exists(minute) &&
      !runFfmpeg({"-f",       "lavfi",    "-i",   "testsrc2=size=1280x720:rate=24:duration=60",
                  "-f",       "lavfi",    "-i",   "sine=f=440:r=48000:d=60",
                  "-ac",      "2",        "-c:v", "libx264",
                  "-preset",  "veryfast", "-g",   "240",
                  "-pix_fmt", "yuv420p",  "-c:a", "aac",
                  "-b:a",     "128k",     minute}))
    return {};
  if (!QFile::exists(twoHours) &&
      !runFfmpeg({"-stream_loop", "119", "-i", minute, "-c", "copy", twoHours}))
    return {};
  return twoHours;
}

// Seconds from the submission to each first sight of a task state.
std::map<std::string, double> stateTimes;

double ourSpeech(cdl::bench::MediaBenchService& s, double* stall) {
  cdl::bench::UiStallMeter meter;
  meter.start();
  QElapsedTimer timer;
  timer.start();
  stateTimes.clear();
  QObject::connect(s.service.get(), &cdl::MediaProcessingService::changed, s.service.get(),
                   [&](const QString& id) {
                     const std::string state = s.service->task(id)->value("status", std::string());
                     if (!stateTimes.count(state))
                       stateTimes[state] = double(timer.nsecsElapsed()) / 1e9;
                   });
  std::optional<cdl::OrderedJson> task;
  auto submitting = [](cdl::MediaProcessingService* service,
                       std::optional<cdl::OrderedJson>* out) -> QCoro::Task<void> {
    QCoro::Task<cdl::OrderedJson> work =
        service->submit(cdl::MediaOperation::extractAudio, "audio.speech.wav", 1,
                        cdl::ResourceRef{"@local", film}, {}, "Film.mkv");
    *out = co_await std::move(work);
  };
  QCoro::Task<void> started = submitting(s.service.get(), &task);
  cdl::bench::spinUntil([&] { return task.has_value(); });
  const QString id = QString::fromStdString((*task)["task_id"].get<std::string>());
  QString status;
  cdl::bench::spinUntil([&] {
    status = QString::fromStdString(s.service->task(id)->value("status", std::string()));
    return status == "succeeded" || status == "failed" || status == "cancelled";
  });
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  meter.stop();
  *stall = meter.longestMs();
  if (status != "succeeded") return -1;
  return seconds;
}

double ourCover(cdl::bench::MediaBenchService& s, double* stall) {
  cdl::bench::UiStallMeter meter;
  meter.start();
  QElapsedTimer timer;
  timer.start();
  std::optional<QByteArray> bytes;
  auto covering = [](cdl::SourceManager* sources, cdl::MediaProcessor* processor,
                     std::optional<QByteArray>* out) -> QCoro::Task<void> {
    QCoro::Task<QByteArray> work = cdl::MediaProcessingService::videoCover(
        sources, cdl::ResourceRef{"@local", film}, processor);
    *out = co_await std::move(work);
  };
  QCoro::Task<void> started = covering(s.sources.get(), &s.processor, &bytes);
  cdl::bench::spinUntil([&] { return bytes.has_value() || started.isReady(); });
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  meter.stop();
  *stall = meter.longestMs();
  return bytes && !bytes->isEmpty() ? seconds : -1;
}

// The command line's time; the main thread's longest stall meanwhile (it only runs the stall timer
// then) is the machine's own scheduling delay, the baseline of ours.
double timed(const QStringList& arguments, double* baselineStall) {
  cdl::bench::UiStallMeter meter;
  QProcess p;
  QElapsedTimer timer;
  timer.start();
  meter.start();
  p.start("ffmpeg",
          QStringList{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + arguments);
  cdl::bench::spinUntil([&] { return p.state() == QProcess::NotRunning; });
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  meter.stop();
  *baselineStall = meter.longestMs();
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? seconds : -1;
}

void BM_SpeechWavAgainstFfmpeg(benchmark::State& state) {
  double cli = 1e9, ours = 1e9, stall = 0, baseline = 0;
  QTemporaryDir out;
  for (auto _ : state) {
    cdl::bench::MediaBenchService s;
    double runBaseline = 0;
    const double c = timed({"-i", film, "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le",
                            out.filePath("speech.wav")},
                           &runBaseline);
    double runStall = 0;
    const double o = ourSpeech(s, &runStall);
    if (c < 0 || o < 0) state.SkipWithError("a run failed");
    cli = std::min(cli, c);
    ours = std::min(ours, o);
    stall = std::max(stall, runStall);
    baseline = std::max(baseline, runBaseline);
  }
  state.counters["baseline_stall_ms"] = baseline;
  state.counters["ffmpeg_s"] = cli;
  state.counters["service_s"] = ours;
  for (const auto& [name, at] : stateTimes) state.counters["at_" + name + "_s"] = at;
  state.counters["ratio"] = ours / cli;
  state.counters["longest_stall_ms"] = stall;
}
BENCHMARK(BM_SpeechWavAgainstFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_VideoCoverAgainstFfmpeg(benchmark::State& state) {
  double cli = 1e9, ours = 1e9, stall = 0, baseline = 0;
  QTemporaryDir out;
  for (auto _ : state) {
    cdl::bench::MediaBenchService s;
    double runBaseline = 0;
    const double c = timed({"-ss", "1440", "-i", film, "-frames:v", "1", "-vf", "scale=1280:720",
                            "-c:v", "libwebp", "-quality", "75", out.filePath("cover.webp")},
                           &runBaseline);
    double runStall = 0;
    const double o = ourCover(s, &runStall);
    if (c < 0 || o < 0) state.SkipWithError("a run failed");
    cli = std::min(cli, c);
    ours = std::min(ours, o);
    stall = std::max(stall, runStall);
    baseline = std::max(baseline, runBaseline);
  }
  state.counters["baseline_stall_ms"] = baseline;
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
  {
    // The first load maps FFmpeg's libraries: a one-time cost of the process, kept out of the
    // measured runs and reported here.
    QElapsedTimer load;
    load.start();
    cdl::MediaNative::load(cdl::bench::kMediaBenchLibrary);
    std::fprintf(stderr, "first library load: %.1f ms\n", double(load.nsecsElapsed()) / 1e6);
  }
  if (film.isEmpty()) {
    std::fprintf(stderr, "could not make the film\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
