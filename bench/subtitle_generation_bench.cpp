// Subtitles of a 20.5-minute film through the subtitle generation service with an OpenAI-form
// transcription endpoint (the fake of tests/support, over HTTPS on 127.0.0.1, on a thread of its
// own so that its TLS and parsing are not the UI thread's), against the command line doing the
// same work, in one run, rounds taking turns at who goes first:
//   ours  the whole media through `start`: five chunk runs (300 s and 2 s of overlap at each side,
//         the last one short), each extracting its 16 kHz mono WAV through media processing,
//         hashing it, uploading it and reading the segments, then the merge, the cues and the
//         work file, with every task row written through the library's writer thread;
//   cli   for the same five ranges, ffmpeg -ss cs -to ce -i film -ac 1 -ar 16000 -c:a pcm_s16le
//         and then curl posting the WAV to the fake as the same multipart form.
// Goal: ours at most 1.2x the command line (the median of the rounds); the UI thread's longest
// stall under 50 ms in every round (the same meter during the command line's turn is the
// machine's own scheduling delay, printed beside it; of the longest stall, the thread's own CPU
// time is printed too, and the most CPU time it spent between two returns to its loop).
// The film (a 720p test picture over espeak-ng speech and pink noise, AAC stereo) is made once in
// $CDL_BENCH_MEDIA (default /var/tmp/cdl-bench). CDL_BENCH_ROUNDS sets the rounds (default 5).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "bench_stats.h"
#include "capabilities/speech/asr_backend_registry.h"
#include "capabilities/speech/asr_model_store.h"
#include "capabilities/speech/subtitle_generation_service.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/sources/config/system_source_secure_store.h"
#include "media_bench_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_asr_servers.h"

namespace {

constexpr int64_t kFilmSeconds = 1230;
const QString kToken = QStringLiteral("bench-token");

QString film;
int64_t filmMs = 0;

struct Range {
  int64_t start, end;
};
std::vector<Range> ranges;

bool runTool(const QString& program, const QStringList& arguments) {
  QProcess p;
  p.start(program, arguments);
  return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QStringList ffmpegArguments(const QStringList& arguments) {
  return QStringList{"-nostdin", "-hide_banner", "-loglevel", "error", "-y"} + arguments;
}

QString makeFilm() {
  const QString dir = qEnvironmentVariable("CDL_BENCH_MEDIA", "/var/tmp/cdl-bench") + "/subtitles";
  QDir().mkpath(dir);
  const QString speech = dir + "/speech.wav";
  const QString spoken = dir + "/speech30.wav";
  const QString minute = dir + "/minute720.mkv";
  const QString whole = dir + "/film20m.mkv";
  if (!QFile::exists(speech) &&
      !runTool("espeak-ng", {"-v", "en", "-s", "150", "-w", speech,
                             "The lantern keeper climbs the stairs every evening. Ships pass the "
                             "bay before the tide turns. The harbour master counts the boats "
                             "and writes their names in a book. Rain comes in from the west "
                             "and the lamps are lit early. Nobody remembers when the old bell "
                             "last rang, but everybody knows its sound."}))
    return {};
  // The picture: one encoded minute looped by stream copy. The sound is encoded whole (speech
  // every 30 s over pink noise): looped AAC would repeat its priming at every seam, and a range
  // would then decode to more samples than its length.
  if (!QFile::exists(minute) &&
      !runTool("ffmpeg",
               ffmpegArguments({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=24:duration=60",
                                "-an", "-c:v", "libx264", "-preset", "veryfast", "-g", "240",
                                "-pix_fmt", "yuv420p", minute})))
    return {};
  if (!QFile::exists(spoken) &&
      !runTool("ffmpeg",
               ffmpegArguments({"-i", speech, "-af", "aresample=48000,apad=whole_dur=30", spoken})))
    return {};
  if (!QFile::exists(whole) &&
      !runTool(
          "ffmpeg",
          ffmpegArguments({"-stream_loop",
                           "20",
                           "-i",
                           minute,
                           "-stream_loop",
                           "-1",
                           "-i",
                           spoken,
                           "-f",
                           "lavfi",
                           "-i",
                           QStringLiteral("anoisesrc=colour=pink:amplitude=0.02:sample_rate=48000:"
                                          "duration=%1")
                               .arg(kFilmSeconds),
                           "-filter_complex",
                           "[1][2]amix=inputs=2:normalize=0:duration=shortest[a]",
                           "-map",
                           "0:v",
                           "-map",
                           "[a]",
                           "-t",
                           QString::number(kFilmSeconds),
                           "-c:v",
                           "copy",
                           "-c:a",
                           "aac",
                           "-ac",
                           "2",
                           "-b:a",
                           "128k",
                           whole})))
    return {};
  return whole;
}

// The container's duration as ffprobe reads it, and the chunk ranges the service takes of it.
bool measureFilm() {
  QProcess probe;
  probe.start("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of",
                          "default=nw=1:nk=1", film});
  if (!probe.waitForFinished(-1) || probe.exitCode() != 0) return false;
  bool ok = false;
  const double seconds = probe.readAllStandardOutput().trimmed().toDouble(&ok);
  if (!ok) return false;
  filmMs = int64_t(seconds * 1e6) / 1000;
  const int64_t chunk = cdl::SubtitleGenerationService::kChunkMs;
  const int64_t overlap = cdl::SubtitleGenerationService::kChunkOverlapMs;
  for (int64_t c = 0; c < filmMs; c += chunk)
    ranges.push_back({std::max<int64_t>(0, c - overlap), std::min(filmMs, c + chunk + overlap)});
  return true;
}

// A spoken line every 3 s of media time, 2.4 s long; a chunk hears those starting in its range
// (the overlaps hear some twice, as a real service does).
cdl::test::OpenAiAsrAnswer answerFor(const Range& range) {
  QList<cdl::test::FakeAsrSegment> segments;
  for (int64_t at = 1000; at < range.end; at += 3000) {
    if (at < range.start) continue;
    const double start = double(at - range.start) / 1000.0;
    segments.append(
        {start, start + 2.4,
         QStringLiteral(" Line %1 of the lantern keeper's long evening.").arg(at / 3000), 0.02});
  }
  return cdl::test::OpenAiAsrAnswer::segments(segments);
}

// The fake endpoint on a thread of its own; one per round (it keeps every upload it saw).
class FakeHost {
 public:
  explicit FakeHost(const cdl::test::TestCa& ca) {
    context_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_.start();
    QMetaObject::invokeMethod(
        context_,
        [this, &ca] {
          server_ = new cdl::test::FakeOpenAiAsrServer(ca);
          server_->requireToken(kToken);
          listening_ = server_->listen();
        },
        Qt::BlockingQueuedConnection);
  }
  ~FakeHost() {
    QMetaObject::invokeMethod(
        context_, [this] { delete server_; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
  }
  bool listening() const { return listening_; }
  QString url(const QString& path) const { return server_->url(path); }
  // Queues the five answers of one side's turn.
  void script() {
    QMetaObject::invokeMethod(
        context_,
        [this] {
          for (const Range& range : ranges) server_->enqueue(answerFor(range));
        },
        Qt::BlockingQueuedConnection);
  }
  // What each request sent: its form fields (names and values, the file part's name, file
  // name and type) and the file's size, in arrival order.
  struct Sent {
    QByteArray form;
    qsizetype fileBytes = 0;
  };
  QList<Sent> sent() {
    QList<Sent> out;
    QMetaObject::invokeMethod(
        context_,
        [this, &out] {
          for (const cdl::test::OpenAiAsrUpload& upload : server_->requests()) {
            QByteArray form;
            for (const auto& [name, value] : upload.fields) form += name + "=" + value + "&";
            form += upload.fileField + ":" + upload.fileName + ":" + upload.fileContentType;
            out.append({upload.multipart ? form : QByteArray(), upload.file.size()});
          }
        },
        Qt::BlockingQueuedConnection);
    return out;
  }

 private:
  QThread thread_;
  QObject* context_ = new QObject;  // lives on the thread, deleted as it finishes
  cdl::test::FakeOpenAiAsrServer* server_ = nullptr;
  bool listening_ = false;
};

// Runs the main loop until done() holds, sleeping between events as the program's loop does
// (processEvents with a time bound returns at once when nothing is pending, so a loop of it
// keeps a core busy and takes it from the workers being measured); the timer bounds each wait.
template <typename Done>
void sleepUntil(Done done) {
  QTimer wake;
  wake.start(50);
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// bench_stats.h's loop probe, also reading the main thread's CPU clock: of the longest gap, how
// much the thread ran (our own work) rather than waited for a core (the machine's load).
class CpuStallMeter {
 public:
  CpuStallMeter() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.setTimerType(Qt::PreciseTimer);
    clock_.start();
    cpu_ = threadCpuMs();
    timer_.start(4);
  }
  void tick() {
    const double gap = double(clock_.nsecsElapsed()) / 1e6;
    const double cpu = threadCpuMs();
    if (gap > longest_) {
      longest_ = gap;
      longestCpu_ = cpu - cpu_;
    }
    busiest_ = std::max(busiest_, cpu - cpu_);
    clock_.restart();
    cpu_ = cpu;
  }
  double longestMs() const { return longest_; }
  double longestCpuMs() const { return longestCpu_; }
  // The most CPU time the thread spent between two returns to its loop.
  double busiestMs() const { return busiest_; }

 private:
  static double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
  }
  QTimer timer_;
  QElapsedTimer clock_;
  double cpu_ = 0, longest_ = 0, longestCpu_ = 0, busiest_ = 0;
};

struct Turn {
  double seconds = -1;
  double stallMs = 0;
  double stallCpuMs = 0;  // of that stall, the main thread's own running time
  double busiestMs = 0;
  // ours: the run's stage times summed over its chunks; cli: "ffmpeg" and "curl".
  QMap<QString, int64_t> partsMs;
  int64_t segments = 0;
};

// The service over the round's media processing service, with the fake as its default backend.
struct SubtitleBench {
  cdl::bench::MediaBenchService& media;
  cdl::sql::Database configuration;
  std::unique_ptr<cdl::AsrModelStore> models;
  std::unique_ptr<cdl::AsrBackendRegistry> registry;
  std::unique_ptr<cdl::SubtitleGenerationService> service;
  QString backendId;

  SubtitleBench(cdl::bench::MediaBenchService& m, const QString& endpoint) : media(m) {
    const QString folder = media.dir.path();
    configuration = cdl::ConfigurationDatabase::openAt(folder);
    models = std::make_unique<cdl::AsrModelStore>(folder + "/asr_models");
    registry = std::make_unique<cdl::AsrBackendRegistry>(
        configuration, models.get(),
        cdl::SystemSourceSecureStore(std::make_shared<cdl::platform::MemorySecureStorage>()));
    cdl::AsrBackendConfig config;
    config.kind = QStringLiteral("http");
    config.protocol = QStringLiteral("openai");
    config.name = QStringLiteral("Bench endpoint");
    config.url = endpoint;
    config.modelId = QStringLiteral("whisper-1");
    config.language = QStringLiteral("auto");
    backendId = registry->save(config).id;
    registry->grantUploadConsent(backendId);
    QCoro::waitFor(registry->setToken(backendId, kToken));
    registry->selectDefault(backendId);
    const QString root = folder + "/subtitles";
    service = std::make_unique<cdl::SubtitleGenerationService>(
        registry.get(), cdl::LibraryDatabase::openPath(folder + "/library.sqlite3"),
        media.service.get(), [root] { return cdl::bench::mediaBenchRoot(root); }, nullptr,
        media.writer.get());
    // Start-up recovery has long finished in the program by the time a user asks.
    QCoro::waitFor(service->recover());
  }
  ~SubtitleBench() { service->dispose(); }
};

Turn ourTurn(cdl::bench::MediaBenchService& media, const QString& endpoint) {
  SubtitleBench bench(media, endpoint);
  Turn turn;
  std::optional<CpuStallMeter> meter;
  std::shared_ptr<cdl::SubtitleRun> run;
  {
    meter.emplace();
    QElapsedTimer timer;
    timer.start();
    cdl::SubtitleRequest request;
    request.resource = cdl::ResourceRef{QStringLiteral("@local"), film};
    request.resourceName = QStringLiteral("Films/Lantern Bay.mkv");
    request.caller = cdl::SubtitleCaller::debug;
    request.wholeMedia = true;
    request.backendId = bench.backendId;
    run = bench.service->start(request);
    // CDL_BENCH_TRACE=1: when each stage of the run and each media task state first showed.
    QStringList trace;
    QMetaObject::Connection stages, tasks;
    if (qEnvironmentVariableIsSet("CDL_BENCH_TRACE")) {
      auto last = std::make_shared<QString>();
      stages = QObject::connect(run.get(), &cdl::SubtitleRun::stateChanged, run.get(),
                                [&timer, &trace, last](const cdl::SubtitleRunState& state) {
                                  const QString stage = cdl::asrStageName(state.stage);
                                  if (stage == *last) return;
                                  *last = stage;
                                  trace << QStringLiteral("%1 run %2")
                                               .arg(double(timer.nsecsElapsed()) / 1e6, 8, 'f', 1)
                                               .arg(stage);
                                });
      auto seen = std::make_shared<QMap<QString, QString>>();
      cdl::MediaProcessingService* processing = media.service.get();
      tasks = QObject::connect(processing, &cdl::MediaProcessingService::changed, processing,
                               [&timer, &trace, seen, processing](const QString& id) {
                                 const std::optional<cdl::OrderedJson> task = processing->task(id);
                                 if (!task) return;
                                 const QString status =
                                     QString::fromStdString(task->value("status", std::string()));
                                 if (seen->value(id) == status) return;
                                 seen->insert(id, status);
                                 trace << QStringLiteral("%1   media %2 %3")
                                              .arg(double(timer.nsecsElapsed()) / 1e6, 8, 'f', 1)
                                              .arg(id.right(6), status);
                               });
    }
    sleepUntil([&] { return run->finished(); });
    turn.seconds = double(timer.nsecsElapsed()) / 1e9;
    meter->tick();
    QObject::disconnect(stages);
    QObject::disconnect(tasks);
    for (const QString& line : trace) std::printf("  %s\n", qPrintable(line));
  }
  turn.stallMs = meter->longestMs();
  turn.stallCpuMs = meter->longestCpuMs();
  turn.busiestMs = meter->busiestMs();
  meter.reset();
  const cdl::SubtitleRunState& state = run->state();
  if (state.status != cdl::SubtitleRunStatus::succeeded || !state.transcript) {
    std::fprintf(stderr, "our run ended %s: %s\n",
                 qPrintable(cdl::subtitleRunStatusName(state.status)),
                 qPrintable(state.error.value_or(QString())));
    turn.seconds = -1;
    return turn;
  }
  turn.partsMs = state.stageMs;
  turn.segments = int64_t(state.transcript->segments.size());
  // The chunk rows name the ranges the service took: the command line must take the same.
  cdl::sql::Database library =
      cdl::LibraryDatabase::openPath(media.dir.filePath("library.sqlite3"));
  auto rows = library.prepare(
      "SELECT range_start_ms,range_end_ms FROM transcription_tasks WHERE id<>? ORDER BY "
      "range_start_ms");
  rows.bindAll(run->taskId());
  std::vector<Range> taken;
  while (rows.step()) taken.push_back({rows.int64At(0), rows.int64At(1)});
  const bool same =
      taken.size() == ranges.size() &&
      std::equal(taken.begin(), taken.end(), ranges.begin(), [](const Range& x, const Range& y) {
        return x.start == y.start && x.end == y.end;
      });
  if (!same) {
    std::fprintf(stderr, "the service took %zu chunks, not the command line's %zu ranges\n",
                 taken.size(), ranges.size());
    turn.seconds = -1;
  }
  return turn;
}

QString seconds(int64_t ms) { return QString::number(double(ms) / 1000.0, 'f', 3); }

// Runs the program with the stall probe's loop turning; false unless it exits 0.
bool spinProcess(const QString& program, const QStringList& arguments, QByteArray* out = nullptr) {
  QProcess p;
  p.start(program, arguments);
  sleepUntil([&] { return p.state() == QProcess::NotRunning; });
  if (out) *out = p.readAllStandardOutput();
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    std::fprintf(stderr, "%s failed: %s\n", qPrintable(program),
                 p.readAllStandardError().constData());
    return false;
  }
  return true;
}

Turn cliTurn(const QString& endpoint, const QString& caFile, const QString& folder) {
  Turn turn;
  std::optional<CpuStallMeter> meter;
  bool ok = true;
  {
    meter.emplace();
    QElapsedTimer timer, part;
    timer.start();
    for (std::size_t i = 0; i < ranges.size() && ok; ++i) {
      const QString wav = QStringLiteral("%1/chunk-%2.wav").arg(folder).arg(i);
      part.start();
      ok = spinProcess(
          "ffmpeg", ffmpegArguments({"-ss", seconds(ranges[i].start), "-to", seconds(ranges[i].end),
                                     "-i", film, "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000",
                                     "-c:a", "pcm_s16le", wav}));
      turn.partsMs["ffmpeg"] += part.restart();
      QByteArray status;
      // No "Expect: 100-continue": the fake, like many servers, does not answer it, and curl
      // would wait a second before each body.
      ok = ok && spinProcess("curl",
                             {"-sS",
                              "--cacert",
                              caFile,
                              "-H",
                              "Authorization: Bearer " + kToken,
                              "-H",
                              "Expect:",
                              "-F",
                              "model=whisper-1",
                              "-F",
                              "response_format=verbose_json",
                              "-F",
                              "timestamp_granularities[]=segment",
                              "-F",
                              "temperature=0",
                              "-F",
                              "file=@" + wav + ";filename=audio.wav;type=audio/wav",
                              "-o",
                              folder + "/answer.json",
                              "-w",
                              "%{http_code}",
                              endpoint},
                             &status);
      turn.partsMs["curl"] += part.elapsed();
      if (ok && status != "200") {
        std::fprintf(stderr, "curl got %s\n", status.constData());
        ok = false;
      }
    }
    turn.seconds = double(timer.nsecsElapsed()) / 1e9;
    meter->tick();
  }
  turn.stallMs = meter->longestMs();
  turn.stallCpuMs = meter->longestCpuMs();
  turn.busiestMs = meter->busiestMs();
  meter.reset();
  if (!ok) turn.seconds = -1;
  return turn;
}

QString parts(const QMap<QString, int64_t>& ms) {
  QStringList out;
  for (auto it = ms.cbegin(); it != ms.cend(); ++it)
    out << QStringLiteral("%1 %2").arg(it.key()).arg(double(it.value()) / 1000.0, 0, 'f', 2);
  return out.join(", ");
}

void summary(const char* name, std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  std::printf("%-22s min %8.3f  median %8.3f  max %8.3f %s\n", name, values.front(),
              cdl::bench::median(values), values.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  film = makeFilm();
  if (film.isEmpty() || !measureFilm()) {
    std::fprintf(stderr, "could not make the film\n");
    return 1;
  }
  cdl::test::TestCa ca;
  if (!ca.error().isEmpty()) {
    std::fprintf(stderr, "no test CA: %s\n", qPrintable(ca.error()));
    return 1;
  }
  ca.trustInThisProcess();
  {
    // The first load maps FFmpeg's libraries: a one-time cost of the process, kept out of the
    // measured runs.
    QElapsedTimer load;
    load.start();
    cdl::MediaNative::load(cdl::bench::kMediaBenchLibrary);
    std::printf("first library load: %.1f ms\n", double(load.nsecsElapsed()) / 1e6);
  }
  const int rounds = std::max(1, qEnvironmentVariableIntValue("CDL_BENCH_ROUNDS") > 0
                                     ? qEnvironmentVariableIntValue("CDL_BENCH_ROUNDS")
                                     : 5);
  std::printf("film %s: %.3f s, %zu chunks:", qPrintable(QFileInfo(film).fileName()),
              double(filmMs) / 1000.0, ranges.size());
  for (const Range& r : ranges) std::printf(" %lld..%lld", (long long)r.start, (long long)r.end);
  std::printf("\ngoal: ratio (service / ffmpeg + curl) at most 1.20; UI stall under 50 ms\n");
  std::fflush(stdout);

  std::vector<double> ratios, stalls, stallCpu, busiest, baselines, oursSeconds, cliSeconds;
  for (int round = 0; round < rounds; ++round) {
    FakeHost fake(ca);
    if (!fake.listening()) {
      std::fprintf(stderr, "the fake endpoint did not listen\n");
      return 1;
    }
    QTemporaryDir out;
    Turn ours, cli;
    auto runOurs = [&] {
      cdl::bench::MediaBenchService media;
      fake.script();
      ours = ourTurn(media, fake.url("/v1"));
    };
    auto runCli = [&] {
      fake.script();
      cli = cliTurn(fake.url("/v1/audio/transcriptions"), ca.caFile(), out.path());
    };
    // Turns: the side that goes first alternates, so neither always meets a warm page cache.
    if (round % 2 == 0) {
      runCli();
      runOurs();
    } else {
      runOurs();
      runCli();
    }
    if (ours.seconds < 0 || cli.seconds < 0) return 1;
    // Both sides must have sent the same form, with files of about the same size.
    const QList<FakeHost::Sent> sent = fake.sent();
    if (sent.size() != qsizetype(2 * ranges.size())) {
      std::fprintf(stderr, "the fake saw %lld uploads, not %zu\n", (long long)sent.size(),
                   2 * ranges.size());
      return 1;
    }
    const qsizetype n = qsizetype(ranges.size());
    qsizetype ourBytes = 0, cliBytes = 0;
    for (qsizetype i = 0; i < n; ++i) {
      const FakeHost::Sent& first = sent[i];
      const FakeHost::Sent& second = sent[i + n];
      if (first.form.isEmpty() || first.form != second.form ||
          std::abs(first.fileBytes - second.fileBytes) > 4096) {
        std::fprintf(stderr,
                     "chunk %lld: the two sides sent different uploads: %s (%lld bytes) "
                     "and %s (%lld bytes)\n",
                     (long long)i, first.form.constData(), (long long)first.fileBytes,
                     second.form.constData(), (long long)second.fileBytes);
        return 1;
      }
      (round % 2 == 0 ? cliBytes : ourBytes) += first.fileBytes;
      (round % 2 == 0 ? ourBytes : cliBytes) += second.fileBytes;
    }
    if (round == 0)
      std::printf("form: %s; WAV bytes uploaded: service %lld, cli %lld\n",
                  sent.front().form.constData(), (long long)ourBytes, (long long)cliBytes);
    ratios.push_back(ours.seconds / cli.seconds);
    stalls.push_back(ours.stallMs);
    stallCpu.push_back(ours.stallCpuMs);
    busiest.push_back(ours.busiestMs);
    baselines.push_back(cli.stallMs);
    oursSeconds.push_back(ours.seconds);
    cliSeconds.push_back(cli.seconds);
    std::printf(
        "round %d: service %.3f s (%s; %lld segments), cli %.3f s (%s), ratio %.3f, "
        "UI stall %.1f ms (%.1f on CPU; busiest gap %.1f ms on CPU; baseline %.1f ms)\n",
        round + 1, ours.seconds, qPrintable(parts(ours.partsMs)), (long long)ours.segments,
        cli.seconds, qPrintable(parts(cli.partsMs)), ours.seconds / cli.seconds, ours.stallMs,
        ours.stallCpuMs, ours.busiestMs, cli.stallMs);
    std::fflush(stdout);
  }
  summary("service_s", oursSeconds, "s");
  summary("cli_s", cliSeconds, "s");
  summary("ratio", ratios, "");
  summary("longest_ui_stall_ms", stalls, "ms");
  summary("  of_it_on_cpu_ms", stallCpu, "ms");
  summary("busiest_ui_gap_cpu_ms", busiest, "ms");
  summary("baseline_stall_ms", baselines, "ms");
  const double worstStall = *std::max_element(stalls.begin(), stalls.end());
  std::printf("goal ratio<=1.20 (median %.3f): %s; UI stall<50 ms (longest %.1f ms): %s\n",
              cdl::bench::median(ratios), cdl::bench::median(ratios) <= 1.2 ? "met" : "missed",
              worstStall, worstStall < 50 ? "met" : "missed");
  return 0;
}
