// Names per second through MediaNameParser on 100 000 generated release and library names,
// beside the same names through a bare std::regex_search of one simple episode pattern, and the
// slowest name.
#include <benchmark/benchmark.h>

#include <QString>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "packages/cinderlux_recognition/media_name_parser.h"
#include "bench_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

// One generated input in the forms the two sides need: UTF-16 name and path for the parser, and
// the same name as UTF-8 bytes for std::regex. Converting it here keeps the conversion out of the
// timed loops.
struct GeneratedName {
  QString name;
  QString path;
  std::string utf8;
};

// Builds the names from a fixed seed, so two runs time the same input. The index picks the shape
// and the random numbers pick title, tail, season and episode. Count must not be negative, as it
// goes straight to reserve.
std::vector<GeneratedName> generate(int count) {
  const QStringList titles = {"The Matrix",      "Breaking Bad",  "Sousou no Frieren",
                              "Wonder Woman 1984", "Le Diner de Cons", "One Piece",
                              "Doctor Who",      "2001 A Space Odyssey", "某剧",
                              "Planet Earth II"};
  const QStringList tails = {"1080p.BluRay.x264-GROUP", "720p.WEB-DL.AAC", "FRENCH.DVDRip.XviD",
                             "2160p.UHD.REMUX.HDR10.HEVC", "", "[1080p][HEVC]",
                             "PROPER.REPACK.HDTV"};
  std::mt19937 random(42);
  std::vector<GeneratedName> names;
  names.reserve(count);
  for (int i = 0; i < count; ++i) {
    // Dots stand in for the spaces of a title, as in release names: "Breaking Bad" becomes
    // "Breaking.Bad".
    const QString title = QString(titles[random() % titles.size()]).replace(u' ', u'.');
    const QString tail = tails[random() % tails.size()];
    const int season = 1 + random() % 12;
    const int episode = 1 + random() % 24;
    QString name;
    // The shapes take turns, so with 100 000 names each of the eight gets 12 500.
    switch (i % 8) {
      // With the empty tail this shape ends in a dot, and the extension added below then gives two
      // in a row, as in "The.Matrix.1999..mkv".
      case 0: name = QStringLiteral("%1.%2.%3").arg(title).arg(1950 + random() % 75).arg(tail); break;
      // Chained arg calls fill the lowest-numbered marker still left, so their order must follow
      // the numbers. Width 2 with a zero fill turns season 3, episode 7 into S03E07.
      case 1: name = QStringLiteral("%1.S%2E%3.%4").arg(title).arg(season, 2, 10, QLatin1Char('0')).arg(episode, 2, 10, QLatin1Char('0')).arg(tail); break;
      // Adding 100 gives numbers from 101 to 124, three digits with no season, as in long-running
      // series.
      case 2: name = QStringLiteral("[Group] %1 - %2 [1080p]").arg(title).arg(episode + 100); break;
      case 3: name = QStringLiteral("%1 %2x%3").arg(title).arg(season).arg(episode, 2, 10, QLatin1Char('0')); break;
      case 4: name = QStringLiteral("[Group][%1][%2][1080p]").arg(title).arg(episode, 2, 10, QLatin1Char('0')); break;
      // A file with two episodes: episode 7 of season 3 becomes S03E07-E08.
      case 5: name = QStringLiteral("%1.S%2E%3-E%4.%5").arg(title).arg(season, 2, 10, QLatin1Char('0')).arg(episode, 2, 10, QLatin1Char('0')).arg(episode + 1, 2, 10, QLatin1Char('0')).arg(tail); break;
      case 6: name = QStringLiteral("%1 Saison %2 %3").arg(title).arg(season).arg(tail); break;
      default: name = QStringLiteral("%1 第%2季第%3集").arg(title).arg(season).arg(episode); break;
    }
    name += QStringLiteral(".mkv");
    // The folder states the same season as the name where the name has one. For shapes without a
    // season, the path is where the number appears.
    const QString path = QStringLiteral("/media/TV/%1/Season %2/%3").arg(title).arg(season).arg(name);
    names.push_back({name, path, name.toStdString()});
  }
  return names;
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// The machine may be busy: the two sides alternate over several rounds and medians are shown,
// and a name's own cost is the least of several timings (a single one may include being
// preempted).
int main() {
  constexpr int kNames = 100000;
  constexpr int kRounds = 5;
  constexpr int kRetimed = 200;
  const std::vector<GeneratedName> names = generate(kNames);
  const cdl::MediaNameParser parser;
  // Of the eight shapes, just the two with SxxEyy can match. For the other names the search has to
  // try the whole string before giving up, and that is part of the floor.
  const std::regex simple(R"(S(\d{1,2})E(\d{1,3}))", std::regex::icase);

  // One warm-up pass compiles the parser's patterns.
  for (int i = 0; i < 100; ++i) (void)parser.parse(names[i].name, names[i].path);

  // Each name timed on its own once, apart from the rounds.
  std::vector<double> nameMs(names.size(), 0);
  // The clock is read around a single parse, and DoNotOptimize stops the compiler from dropping a
  // result nobody reads. These values rank the names for the second timing below and don't enter
  // the rates.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(parser.parse(names[i].name, names[i].path));
    nameMs[i] = seconds(start) * 1000;
  }

  std::vector<double> oursRate;
  std::vector<double> bareRate;
  std::vector<double> ratios;
  // Takes something from both sides' results, so that neither loop can be optimised away; it is
  // printed as the checksum.
  std::size_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto oursStart = Clock::now();
    for (const GeneratedName& name : names) {
      const cdl::MediaNameEvidence evidence = parser.parse(name.name, name.path);
      sink += static_cast<std::size_t>(evidence.title.size() + evidence.episodes.size());
    }
    const double ours = seconds(oursStart);
    const auto bareStart = Clock::now();
    for (const GeneratedName& name : names) {
      std::smatch match;
      // Adds the offset of the match, so a name without one leaves the sum unchanged.
      if (std::regex_search(name.utf8, match, simple)) sink += match.position(0);
    }
    const double bare = seconds(bareStart);
    oursRate.push_back(kNames / ours);
    bareRate.push_back(kNames / bare);
    // Time over time, so 2.0 means the parser took twice as long as the bare search. Both sides of
    // a ratio come from the same round, which lets a slow spell of the machine weigh on both.
    ratios.push_back(ours / bare);
  }

  // The slowest names, each timed again.
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes rather than names, slowest first, and puts just the first kRetimed in order.
  // There must be at least that many names, or the middle iterator would pass the end.
  std::partial_sort(order.begin(), order.begin() + kRetimed, order.end(),
                    [&](std::size_t a, std::size_t b) { return nameMs[a] > nameMs[b]; });
  double slowestMs = 0;
  QString slowest;
  for (int k = 0; k < kRetimed; ++k) {
    const GeneratedName& name = names[order[k]];
    // Starts from the first timing, so five more make the six that the report mentions. A name
    // that took 3 ms once through preemption and 0.02 ms later counts as 0.02 ms.
    double least = nameMs[order[k]];
    for (int again = 0; again < 5; ++again) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(parser.parse(name.name, name.path));
      least = std::min(least, seconds(start) * 1000);
    }
    if (least > slowestMs) {
      slowestMs = least;
      slowest = name.name;
    }
  }

  std::printf("media name parser, %d generated names, %d rounds (checksum %zu)\n", kNames, kRounds,
              sink);
  std::printf("  MediaNameParser.parse        %10.0f names/s (median)\n", cdl::bench::median(oursRate));
  std::printf("  bare std::regex_search       %10.0f names/s (median)\n", cdl::bench::median(bareRate));
  std::printf("  ratio                        %10.2f x   (median of rounds; goal: within 3x)\n",
              cdl::bench::median(ratios));
  std::printf(
      "  slowest name                 %10.3f ms  (least of 6 timings; goal: below 1 ms) %s\n",
      slowestMs, slowest.toStdString().c_str());
  // Timing the names again left nameMs untouched, so the first index still leads to the largest
  // single timing.
  std::printf("  slowest single timing        %10.3f ms  (may include being preempted)\n",
              nameMs[order[0]]);
  return 0;
}
