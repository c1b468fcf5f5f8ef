/*
 * Makes a season of test episodes through a shell script and works out where the intro and outro
 * of each must lie, so that tests can compare detected times with known ones. The script gets the
 * same shape that the times are computed from, so the two have to agree on the file names and the
 * part length. A separate helper has ffmpeg make a reference fingerprint.
 */
#include "tests/support/season_fixture.h"

#include <QDir>
#include <QFileInfo>

#include "tests/support/test_support.h"

namespace cdl::test {

SeasonShape fourEpisodeSeason() { return SeasonShape{}; }

SeasonShape eightEpisodeSeason() { return SeasonShape{600, {0, 15, 40, 75, 5, 30, 60, 90}}; }

QList<SeasonEpisode> writeSeason(const QString& dir, const SeasonShape& shape, QString* error) {
  QStringList offsets;
  for (int offset : shape.introOffsetsSeconds) offsets << QString::number(offset);
  QByteArray output;
  const int code = runMediaScript(
      QStringLiteral(CDL_SOURCE_DIR "/tests/support/make_season.sh"), dir,
      {QString::number(shape.episodeSeconds), offsets.join(QLatin1Char(','))}, &output);
  if (code != 0) {
    if (error) *error = QString::fromUtf8(output);
    return {};
  }
  QList<SeasonEpisode> episodes;
  const qint64 durationMs = qint64(shape.episodeSeconds) * 1000;
  for (qsizetype i = 0; i < shape.introOffsetsSeconds.size(); ++i) {
    // For the third episode of the default shape (offset 40 s, length 240 s) the intro is 40000 to
    // 60000 ms and the outro starts at 220000 ms. The fourth and last gets no outro.
    SeasonEpisode episode;
    episode.path = QDir(dir).filePath(
        QStringLiteral("Lantern.Bay.S01E%1.mkv").arg(i + 1, 2, 10, QLatin1Char('0')));
    episode.durationMs = durationMs;
    episode.introStartMs = qint64(shape.introOffsetsSeconds[i]) * 1000;
    episode.introEndMs = episode.introStartMs + kSeasonPartMs;
    if (i + 1 < shape.introOffsetsSeconds.size()) episode.outroStartMs = durationMs - kSeasonPartMs;
    if (!QFileInfo::exists(episode.path)) {
      if (error) *error = QStringLiteral("missing ") + episode.path;
      return {};
    }
    episodes << episode;
  }
  return episodes;
}

QString writeCliFingerprint(const QString& media, qint64 startMs, qint64 endMs,
                            const QString& output) {
  // 12345 ms becomes "12.345". Both times stand before -i, so -to is a position in the input and
  // not a length.
  const auto seconds = [](qint64 ms) { return QString::number(double(ms) / 1000.0, 'f', 3); };
  QByteArray out;
  const int code = runProgram(
      QStringLiteral("ffmpeg"),
      {"-nostdin", "-hide_banner", "-loglevel",   "error",      "-y",  "-ss", seconds(startMs),
       "-to",      seconds(endMs), "-i",          media,        "-ac", "1",   "-ar",
       "11025",    "-f",           "chromaprint", "-fp_format", "raw", output},
      &out);
  if (code == 0) return {};
  return out.isEmpty() ? QStringLiteral("ffmpeg ended with %1").arg(code) : QString::fromUtf8(out);
}

}  // namespace cdl::test
