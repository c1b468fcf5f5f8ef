/*
 * Provides the labels of the detail sections and builds the numbered titles from them. Fixed
 * labels come straight from the table, while season, episode, count and runtime texts are put
 * together from a number and the table's prefix or suffix pieces. Each piece is looked up through
 * the same widget, so the parts of one title share a language.
 */
#include "l10n/detail_sections_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// A piece that a language does not need is stored as an empty literal, not left out, so each row
// still fills all three columns.
struct DetailSectionsRow {
  DetailSectionsText id;
  const char* en;
  const char* hans;
  const char* hant;
};

using DST = DetailSectionsText;

// clang-format off
const DetailSectionsRow kDetailSectionsRows[] = {
    {DST::Genres, "Genres", "风格", "風格"},
    {DST::CastAndCrew, "Cast & Crew", "演职人员", "演職人員"},
    {DST::Director, "Director", "导演", "導演"},
    {DST::Extras, "Extras", "花絮", "花絮"},
    {DST::Collection, "Collection", "系列电影", "系列電影"},
    {DST::Play, "Play", "播放", "播放"},
    {DST::ContinueWatching, "Continue watching", "继续观看", "繼續觀看"},
    {DST::RuntimeSuffix, " min", " 分钟", " 分鐘"},
    {DST::EpisodeCountPrefix, "", "共 ", "共 "},
    {DST::EpisodeCountSuffix, " episodes", " 集", " 集"},
    {DST::SeasonPrefix, "Season ", "第 ", "第 "},
    {DST::SeasonSuffix, "", " 季", " 季"},
    {DST::Episodes, "Episodes", "单集", "單集"},
    {DST::NoEpisodes, "No episodes yet.", "还没有可播放的剧集。", "還沒有可播放的劇集。"},
    {DST::BackToStart, "Back to start", "回到开头", "回到開頭"},
    {DST::JumpToEnd, "Jump to end", "跳到末尾", "跳到末尾"},
    {DST::ViewAll, "View all", "查看全部", "查看全部"},
    {DST::EpisodePrefix, "Episode ", "第 ", "第 "},
    {DST::EpisodeSuffix, "", " 集", " 集"},
    {DST::VideoFile, "Video file", "视频文件", "影片檔案"},
    {DST::NoDetailsNote, "No movie or TV details yet. This video can be played directly.",
     "暂无影片资料，可直接播放视频。", "暫無影視資料，可直接播放影片。"},
    {DST::PlaybackProgress, "Playback progress", "播放进度", "播放進度"},
    {DST::VideoFiles, "Video files", "视频文件", "影片檔案"},
};
// clang-format on

QString detailSectionsAround(const QWidget* context, DST prefix, qint64 number, DST suffix) {
  // Adds no spaces, so they must be in the table pieces. For season 2, English joins "Season ",
  // "2" and an empty suffix into "Season 2"; Simplified Chinese joins "第 ", "2" and " 季" into "第 2
  // 季". QString::number writes plain digits without grouping, so 1200 stays "1200", and zero or
  // negative numbers are not treated specially.
  return detailSectionsText(context, prefix) + QString::number(number) +
         detailSectionsText(context, suffix);
}

}  // namespace

QString detailSectionsText(DetailSectionsText id, const QString& localeName) {
  return textTableCell(kDetailSectionsRows, id, localeName);
}

QString detailSectionsText(const QWidget* context, DetailSectionsText id) {
  return detailSectionsText(id, AppLocalizations::of(context).localeName());
}

QString detailSeasonTitle(const QWidget* context, qint64 number) {
  return detailSectionsAround(context, DST::SeasonPrefix, number, DST::SeasonSuffix);
}

QString detailEpisodeTitle(const QWidget* context, qint64 number) {
  return detailSectionsAround(context, DST::EpisodePrefix, number, DST::EpisodeSuffix);
}

QString detailEpisodeCount(const QWidget* context, qint64 count) {
  return detailSectionsAround(context, DST::EpisodeCountPrefix, count, DST::EpisodeCountSuffix);
}

// Needs no prefix piece because the number comes first in all three languages.
QString detailRuntime(const QWidget* context, qint64 minutes) {
  return QString::number(minutes) + detailSectionsText(context, DST::RuntimeSuffix);
}

}  // namespace cdl
