#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the detail sections, the episode section and the file details. Each has an English,
// a Simplified and a Traditional Chinese form (detail_sections_texts.cpp).
enum class DetailSectionsText {
  Genres,
  CastAndCrew,
  Director,
  Extras,
  Collection,
  Play,
  ContinueWatching,
  RuntimeSuffix,
  EpisodeCountPrefix,
  EpisodeCountSuffix,
  SeasonPrefix,
  SeasonSuffix,
  Episodes,
  NoEpisodes,
  BackToStart,
  JumpToEnd,
  ViewAll,
  EpisodePrefix,
  EpisodeSuffix,
  VideoFile,
  NoDetailsNote,
  PlaybackProgress,
  VideoFiles,
};

QString detailSectionsText(DetailSectionsText id, const QString& localeName);
// The text in the language of the root view above context.
QString detailSectionsText(const QWidget* context, DetailSectionsText id);

// "Season 2", "第 2 季".
QString detailSeasonTitle(const QWidget* context, qint64 number);
// "Episode 3", "第 3 集".
QString detailEpisodeTitle(const QWidget* context, qint64 number);
// "12 episodes", "共 12 集".
QString detailEpisodeCount(const QWidget* context, qint64 count);
// "48 min", "48 分钟".
QString detailRuntime(const QWidget* context, qint64 minutes);

}  // namespace cdl
