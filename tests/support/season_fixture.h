#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace cdl::test {

// One generated episode: a testsrc picture over audio that holds the season's 20 s intro at
// introStartMs and, unless it is the last episode, the season's 20 s outro as its last 20 s.
struct SeasonEpisode {
  QString path;
  qint64 durationMs = 0;
  qint64 introStartMs = 0;
  qint64 introEndMs = 0;
  std::optional<qint64> outroStartMs;  // the outro runs to durationMs
};

// The season's shape: one episode per intro offset, each episodeSeconds long.
struct SeasonShape {
  int episodeSeconds = 240;
  QList<int> introOffsetsSeconds{0, 15, 40, 75};
};

// Four 4-minute episodes, intros at 0, 15, 40 and 75 s, outros on the first three.
SeasonShape fourEpisodeSeason();
// Eight 10-minute episodes, outros on the first seven (the benchmark's season).
SeasonShape eightEpisodeSeason();

constexpr qint64 kSeasonPartMs = 20000;

// Writes the season into `dir` (made when missing) as "Lantern.Bay.S01E01.mkv" and on, and gives
// its episodes in order. The ffmpeg CLI makes each shape once per build tree (parallel test
// processes wait for the first); later calls copy those files. Empty, with the script's output in
// *error, when making them failed.
QList<SeasonEpisode> writeSeason(const QString& dir, const SeasonShape& shape = fourEpisodeSeason(),
                                 QString* error = nullptr);

// Writes the raw Chromaprint fingerprint of [startMs, endMs] of `media` to `output` with the ffmpeg
// CLI (mono, 11025 Hz), as the processing preset makes it. Gives ffmpeg's error output, empty on
// success.
QString writeCliFingerprint(const QString& media, qint64 startMs, qint64 endMs,
                            const QString& output);

}  // namespace cdl::test
