// Fitting a 4 MiB external tool result of 50,000 records (ExternalTools::fit), beside one
// nlohmann dump of the same value in the same run. Goal: under 50 ms and at most 5x the dump.
// fit runs on the UI thread, so its time is also that thread's longest stall.
// CDL_BENCH_RUNS sets the runs (7).
#include <QElapsedTimer>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "capabilities/assistant/external/external_tools.h"
#include "core/assistant/json_size.h"

namespace {

double fitMedianMs(int runs, const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    QElapsedTimer clock;
    clock.start();
    run();
    times.push_back(double(clock.nsecsElapsed()) / 1e6);
  }
  return cdl::bench::median(times);
}

}  // namespace

int main() {
  const int runs = qEnvironmentVariableIntValue("CDL_BENCH_RUNS") > 0
                       ? qEnvironmentVariableIntValue("CDL_BENCH_RUNS")
                       : 7;
  cdl::OrderedJson records = cdl::OrderedJson::array();
  for (int i = 0; i < 50'000; ++i)
    records.push_back({{"id", i},
                       {"title", "Result " + std::to_string(i)},
                       {"url", "https://example.org/page/" + std::to_string(i)},
                       {"score", 0.25 + i * 1e-5}});
  const cdl::OrderedJson result = {{"query", "bench"}, {"results", std::move(records)}};
  std::size_t bytes = 0;
  const double dump =
      fitMedianMs(runs, [&] { bytes = cdl::assistant::compactJson(result).size(); });
  std::size_t kept = 0;
  qsizetype fitted = 0;
  const double fit = fitMedianMs(runs, [&] {
    const cdl::OrderedJson out = cdl::assistant::ExternalTools::fit(result);
    kept = out.contains("results") ? out["results"].size() : 0;
    fitted = cdl::assistant::jsonSize(out);
  });
  const double ratio = fit / dump;
  std::printf("result of %.2f MiB, 50000 records, median of %d runs\n", double(bytes) / (1 << 20),
              runs);
  std::printf("  one nlohmann dump (floor)  %8.2f ms\n", dump);
  std::printf(
      "  ExternalTools::fit         %8.2f ms  goal < 50 ms: %s  (%zu records kept, %lld "
      "characters)\n",
      fit, fit < 50 ? "met" : "MISSED", kept, static_cast<long long>(fitted));
  std::printf("  ratio to the dump          %8.2fx     goal <= 5x: %s\n", ratio,
              ratio <= 5 ? "met" : "MISSED");
  std::printf("  longest UI-thread stall    %8.2f ms  (the fit itself)\n", fit);
  return 0;
}
