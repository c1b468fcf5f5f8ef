#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the media detail page and its television layout. Each has an English, a Simplified
// and a Traditional Chinese form (media_detail_page_texts.cpp).
enum class MediaDetailPageText {
  Loading,
  Metadata,
  AudioSubtitleDebug,
  ChooseVersion,
  Versions,
  ChooseEpisode,
  SeasonN,   // {n}
  EpisodeN,  // {n}
  WatchHistory,
  NotSynced,
  SyncFailed,  // {code}
  Back,
  Close,
  // Television layout.
  RuntimeMinutes,  // {n}
  Play,
  ContinueWatching,
  EpisodeLine,  // {season}, {episode}
  CastAndCrew,
};

QString mediaDetailPageText(MediaDetailPageText id, const QString& localeName);
// The text in the language of the root view above context.
QString mediaDetailPageText(const QWidget* context, MediaDetailPageText id);

}  // namespace cdl
