// Intro and outro detection over a season of eight generated 10-minute episodes (made once per
// build tree by tests/support/make_season.sh):
//   batch   a whole batch through the season service with an empty fingerprint cache (sixteen
//           fingerprint tasks, the 28 pairs matched on workers, eight segment files written)
//           against the ffmpeg command line writing the same sixteen raw fingerprints (-ss a -to b
//           -ac 1 -ar 11025 -f chromaprint -fp_format raw), rounds taking turns; goal: at most
//           1.3x. The main thread's longest stall during the batch; goal under 50 ms.
//   match   the matcher alone over the 28 pairs of head prints, of tail prints, and of prints of
//           whole episodes (~4800 items each), on the command line's prints.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "bench_stats.h"
#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/media_processing/season_skip_service.h"
#include "capabilities/sources/source_manager.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_write_worker.h"
#include "data/library/library_writer.h"
#include "data/sources/config/source_configuration_service.h"
#include "media_bench_service.h"
#include "packages/media_binding/audio_fingerprint.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/season_fixture.h"

namespace {

struct Window {
  qint64 startMs, endMs;
};
struct BenchEpisode {
  QString path;
  Window head, tail;
};
QList<BenchEpisode> season;

// The windows the batch takes, from the container's duration as ffprobe reads it.
bool measureWindows(const QList<cdl::test::SeasonEpisode>& made) {
  for (const cdl::test::SeasonEpisode& episode : made) {
    QProcess probe;
    probe.start("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of",
                            "default=nw=1:nk=1", episode.path});
    if (!probe.waitForFinished(-1) || probe.exitCode() != 0) return false;
    bool ok = false;
    const double seconds = probe.readAllStandardOutput().trimmed().toDouble(&ok);
    if (!ok) return false;
    const qint64 durationMs = qint64(seconds * 1e6) / 1000;
    const qint64 headEnd = std::min<qint64>(durationMs / 2, 600000);
    season << BenchEpisode{
        episode.path, {0, headEnd}, {std::max(headEnd, durationMs - 300000), durationMs}};
  }
  return true;
}

QCoro::Task<void> startBatch(cdl::SeasonSkipService* skips,
                             QList<std::pair<cdl::ResourceRef, QString>> episodes,
                             std::optional<cdl::OrderedJson>* out, QString* error) {
  QCoro::Task<cdl::OrderedJson> starting = skips->start(std::move(episodes));
  try {
    *out = co_await std::move(starting);
  } catch (const std::exception& e) {
    *error = QString::fromUtf8(e.what());
  }
}

// Seconds of one batch, or -1 when it did not succeed; the main thread's longest stall meanwhile.
double ourBatch(cdl::bench::MediaBenchService& s, double* stall, int* matches) {
  cdl::SeasonSkipService* skips = cdl::SeasonSkipService::of(*s.service);
  QList<std::pair<cdl::ResourceRef, QString>> episodes;
  for (const BenchEpisode& episode : season)
    episodes.append({cdl::ResourceRef{"@local", episode.path}, QFileInfo(episode.path).fileName()});
  cdl::bench::StallMeter meter;
  std::optional<cdl::OrderedJson> started;
  cdl::OrderedJson status;
  QString error;
  double seconds = 0;
  {
    cdl::bench::LoopStallProbe probe(&meter);
    QElapsedTimer timer;
    timer.start();
    QCoro::Task<void> starting = startBatch(skips, episodes, &started, &error);
    cdl::bench::spinUntil([&] { return started.has_value() || !error.isEmpty(); });
    if (started) {
      const QString id = QString::fromStdString((*started)["task_id"].get<std::string>());
      cdl::bench::spinUntil([&] {
        status = *skips->task(id);
        const std::string state = status["status"].get<std::string>();
        return state != "running" && state != "cancelling";
      });
    }
    seconds = double(timer.nsecsElapsed()) / 1e9;
    meter.tick();
  }
  *stall = meter.longestMs();
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", qPrintable(error));
    return -1;
  }
  *matches = status["matches"].get<int>();
  if (status["status"] != "succeeded") {
    std::fprintf(stderr, "batch ended %s\n", status.dump().c_str());
    return -1;
  }
  return seconds;
}

QString printPath(const QString& dir, int episode, const Window& window) {
  return QStringLiteral("%1/%2-%3-%4.chroma")
      .arg(dir)
      .arg(episode)
      .arg(window.startMs)
      .arg(window.endMs);
}

// The command line writing the sixteen prints one after another (the service runs one media job
// at a time); the main thread's longest stall meanwhile is the machine's own scheduling delay.
double cliPrints(const QString& dir, double* baselineStall) {
  cdl::bench::StallMeter meter;
  bool ok = true;
  double seconds = 0;
  {
    cdl::bench::LoopStallProbe probe(&meter);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < season.size() && ok; ++i) {
      for (const Window& window : {season[i].head, season[i].tail}) {
        QProcess p;
        p.start("ffmpeg", {"-nostdin",
                           "-hide_banner",
                           "-loglevel",
                           "error",
                           "-y",
                           "-ss",
                           QString::number(double(window.startMs) / 1000.0, 'f', 3),
                           "-to",
                           QString::number(double(window.endMs) / 1000.0, 'f', 3),
                           "-i",
                           season[i].path,
                           "-ac",
                           "1",
                           "-ar",
                           "11025",
                           "-f",
                           "chromaprint",
                           "-fp_format",
                           "raw",
                           printPath(dir, i, window)});
        cdl::bench::spinUntil([&] { return p.state() == QProcess::NotRunning; });
        ok = ok && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
      }
    }
    seconds = double(timer.nsecsElapsed()) / 1e9;
    meter.tick();
  }
  *baselineStall = meter.longestMs();
  return ok ? seconds : -1;
}

void BM_SeasonBatchAgainstFfmpeg(benchmark::State& state) {
  std::vector<double> cli, ours;
  double stall = 0, baseline = 0;
  int matches = 0;
  int round = 0;
  for (auto _ : state) {
    QTemporaryDir prints;
    cdl::bench::MediaBenchService s;
    double runBaseline = 0, runStall = 0;
    double c = 0, o = 0;
    // Turns: the side that goes first alternates, so neither always meets a warm page cache.
    if (round++ % 2 == 0) {
      c = cliPrints(prints.path(), &runBaseline);
      o = ourBatch(s, &runStall, &matches);
    } else {
      o = ourBatch(s, &runStall, &matches);
      c = cliPrints(prints.path(), &runBaseline);
    }
    if (c < 0 || o < 0) {
      state.SkipWithError("a run failed");
      break;
    }
    cli.push_back(c);
    ours.push_back(o);
    stall = std::max(stall, runStall);
    baseline = std::max(baseline, runBaseline);
  }
  state.counters["ffmpeg_s"] = cdl::bench::median(cli);
  state.counters["batch_s"] = cdl::bench::median(ours);
  state.counters["ratio"] = cdl::bench::median(ours) / cdl::bench::median(cli);
  state.counters["matches"] = matches;
  state.counters["longest_stall_ms"] = stall;
  state.counters["baseline_stall_ms"] = baseline;
}
BENCHMARK(BM_SeasonBatchAgainstFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

struct PrintSet {
  QList<cdl::AudioFingerprint> heads, tails, wholes;
};
PrintSet printSet;

bool loadPrints() {
  static QTemporaryDir dir;
  const auto read = [](const QString& media, const Window& window, const char* kind,
                       QList<cdl::AudioFingerprint>* into) {
    const QString path = QStringLiteral("%1/%2-%3.raw").arg(dir.path(), kind).arg(into->size());
    if (!cdl::test::writeCliFingerprint(media, window.startMs, window.endMs, path).isEmpty())
      return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    into->append(cdl::AudioFingerprint::fromBytes(file.readAll(), window.startMs));
    return true;
  };
  for (const BenchEpisode& episode : season) {
    if (!read(episode.path, episode.head, "head", &printSet.heads) ||
        !read(episode.path, episode.tail, "tail", &printSet.tails) ||
        !read(episode.path, {0, episode.tail.endMs}, "whole", &printSet.wholes))
      return false;
  }
  return true;
}

// All 28 pairs of one kind, as the batch pairs them.
void matchAllPairs(benchmark::State& state, const QList<cdl::AudioFingerprint>& prints) {
  int found = 0;
  for (auto _ : state) {
    found = 0;
    for (qsizetype j = 0; j < prints.size(); ++j)
      for (qsizetype k = j + 1; k < prints.size(); ++k)
        found += cdl::AudioFingerprintMatcher::match(prints[j], prints[k]) ? 1 : 0;
  }
  state.counters["pairs_matched"] = found;
  state.counters["items_per_print"] = double(prints.first().items.size());
}
void BM_MatchHeadPairs(benchmark::State& state) { matchAllPairs(state, printSet.heads); }
void BM_MatchTailPairs(benchmark::State& state) { matchAllPairs(state, printSet.tails); }
void BM_MatchWholeEpisodePairs(benchmark::State& state) { matchAllPairs(state, printSet.wholes); }
BENCHMARK(BM_MatchHeadPairs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatchTailPairs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatchWholeEpisodePairs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The season is made once per build tree, where the tests keep theirs.
  if (qEnvironmentVariableIsEmpty("CDL_TEST_TMP"))
    qputenv("CDL_TEST_TMP", CDL_BINARY_DIR "/test-tmp");
  const QString media = qEnvironmentVariable("CDL_BENCH_MEDIA", "/var/tmp/cdl-bench") + "/season";
  QString error;
  const QList<cdl::test::SeasonEpisode> made =
      cdl::test::writeSeason(media, cdl::test::eightEpisodeSeason(), &error);
  if (made.isEmpty() || !measureWindows(made) || !loadPrints()) {
    std::fprintf(stderr, "could not make the season: %s\n", qPrintable(error));
    return 1;
  }
  {
    // The first load maps FFmpeg's libraries: a one-time cost of the process, kept out of the
    // measured runs.
    QElapsedTimer load;
    load.start();
    cdl::MediaNative::load(cdl::bench::kMediaBenchLibrary);
    std::fprintf(stderr, "first library load: %.1f ms\n", double(load.nsecsElapsed()) / 1e6);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
