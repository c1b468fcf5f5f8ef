// Reading a large media-server page: a Jellyfin-like answer of CDL_BENCH_MB megabytes (60) of small
// items, read whole (parseJson) and as a page keeps it (a shaped parse of 201 items), against
// nlohmann's own reader without a depth limit as the floor. CDL_BENCH_RUNS sets the runs (5).
#include <QByteArray>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "core/util/json.h"

namespace {

// An unset variable or one that isn't a number reads as 0, so it gives the fallback, as do zero
// and negative values. The result is therefore positive as long as the fallback is, which medianMs
// relies on for its run count.
int envOr(const char* name, int fallback) {
  const int value = qEnvironmentVariableIntValue(name);
  return value > 0 ? value : fallback;
}

// The size is tested before an item is added, so the text passes the wanted size by at most one
// item and the closing part.
QByteArray page(qint64 bytes) {
  QByteArray text = R"({"Items":[)";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    // One arg call replaces every %1, so item 7 gets the ids "m7" and "s7", the name "Film 7" and
    // the Tmdb id "7".
    text += QStringLiteral(
                R"({"Id":"m%1","Name":"Film %1","Type":"Movie","MediaType":"Video","IsFolder":false,)"
                R"("ProductionYear":1999,"Genres":["Drama","Crime"],"ProviderIds":{"Tmdb":"%1"},)"
                R"("People":[{"Name":"A","Id":"p1"},{"Name":"B","Id":"p2"}],)"
                R"("MediaSources":[{"Id":"s%1","Container":"mkv"}]})")
                .arg(i)
                .toUtf8();
  }
  return text + R"(],"TotalRecordCount":1})";
}

// Needs at least one run, since it indexes the sorted times. With an even count it takes the upper
// of the two middle values: for 4 runs, the third smallest.
double medianMs(int runs, const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    QElapsedTimer clock;
    clock.start();
    run();
    times.push_back(double(clock.nsecsElapsed()) / 1e6);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  // Held in 64 bits because of the shift by 20 below: 60 becomes 62 914 560 bytes, while 2048
  // would already overflow a 32-bit int.
  const qint64 megabytes = envOr("CDL_BENCH_MB", 60);
  const int runs = envOr("CDL_BENCH_RUNS", 5);
  const QByteArray text = page(megabytes << 20);
  const char* begin = text.constData();
  const char* end = begin + text.size();
  using S = cdl::JsonShape;
  // Lists the fields wanted of an item and the array limits. People, ProviderIds, ProductionYear
  // and others generated above are left out of it, so the shaped read has parts to pass over.
  const S shape = S::object(
      {{"Items", S::array(201, S::object({{"Id", S()}, {"Name", S()}, {"Type", S()},
                                          {"Genres", S::array(64)},
                                          {"MediaSources", S::array(2, S::object({{"Id", S()}}))}}))},
       {"TotalRecordCount", S()}});
  std::size_t items = 0;  // keeps the reads from being dropped
  // The parsed tree is a temporary inside the timed call, so the time covers freeing it as well as
  // building it. The same holds for the two reads below.
  const double floor =
      medianMs(runs, [&] { items += cdl::Json::parse(begin, end).at("Items").size(); });
  const double whole = medianMs(runs, [&] { items += cdl::parseJson(begin, end).at("Items").size(); });
  const double shaped =
      medianMs(runs, [&] { items += cdl::parseJson(begin, end, shape).at("Items").size(); });
  std::printf("page of %.1f MB, median of %d runs (%zu items read)\n",
              double(text.size()) / (1 << 20), runs, items);
  std::printf("  nlohmann's own reader (floor)  %8.1f ms\n", floor);
  std::printf("  parseJson, whole               %8.1f ms  (%.2fx the floor)\n", whole, whole / floor);
  std::printf("  parseJson, as a page keeps it  %8.1f ms  (%.2fx the floor)\n", shaped,
              shaped / floor);
  return 0;
}
