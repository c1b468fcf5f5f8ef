#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QVarLengthArray>
#include <optional>

#include "core/capabilities/media_kind.h"
#include "packages/cinderlux_recognition/ecma_regex.h"
#include "packages/cinderlux_recognition/name_scan.h"

namespace cdl {

// What the parser's files share: the reading of one name (media_name_parser_reading.cpp) and
// the parse of a name in its folders (media_name_parser.cpp).

enum class NameMarker { none, episode, extra };

// The result of parsing one name (a file or a folder).
struct ParsedName {
  QString title;
  bool untitled = false;
  MediaKind kind = MediaKind::movie;
  std::optional<int> year;
  std::optional<int> season;
  QList<int> episodes;
  QStringList tags;
  QStringList evidence;
  NameMarker marker = NameMarker::none;
  std::optional<QString> episodeTitle;
};

// The folders of an item's path, viewing the path.
using Segments = QVarLengthArray<QStringView, 8>;

// Compiled on first use: function statics, never work in a global initialiser.
struct NamePatterns {
  EcmaRegex extraName = EcmaRegex(
      u"\\b(?:deleted[ ._-]scenes?|bloopers|gag[ ._-]reel|featurette)\\b|^sample[ ._-]|"
      u"[ ._-]sample$",
      EcmaCase::insensitive);
  EcmaRegex separators = EcmaRegex(u"[._]");
  // Four-digit episodes ("S01E1116") are read whole, never as "E111".
  EcmaRegex episodeMarker =
      EcmaRegex(u"\\bS(\\d{1,2})((?:E\\d{1,4})+)(?!\\d)", EcmaCase::insensitive);
  EcmaRegex episodeNumber = EcmaRegex(u"E(\\d+)", EcmaCase::insensitive);
  EcmaRegex seasonEpisodeWords =
      EcmaRegex(u"\\bSeason\\s*(\\d{1,2})\\s*Episode\\s*(\\d{1,3})\\b", EcmaCase::insensitive);
  EcmaRegex seasonExtras =
      EcmaRegex(u"\\b(?:S|Season\\s*)(\\d{1,2})\\s*Extras?\\b", EcmaCase::insensitive);
  EcmaRegex chineseSeason = EcmaRegex(u"第\\s*(\\d+)\\s*季(?:\\s*第?\\s*(\\d+)\\s*集)?");
  EcmaRegex parentSeason = EcmaRegex(u"^(?:Season\\s*|S)(\\d{1,2})$", EcmaCase::insensitive);
  EcmaRegex leadingTags = EcmaRegex(u"^(?:\\s*[\\[【][^\\]】]*[\\]】])+\\s*");
  EcmaRegex indexNumber = EcmaRegex(u"\\d{1,3}\\s+(?=(?:19|20)\\d{2}\\s+[^\\W\\d_]{2})");
  EcmaRegex year =
      EcmaRegex(u"(?<!\\d)(?<!\\dx)(?:19|20)\\d{2}(?!\\d)(?!x\\d)", EcmaCase::insensitive);
  EcmaRegex technicalTag = EcmaRegex(
      u"\\b(?:2160p|1080p|720p|480p|4K|BluRay|BDRip|WEB[ ._-]?DL|WEBRip|HDR10\\+?|HDR|DV|"
      u"x26[45]|H[ .]?26[45]|HEVC|AV1|REMUX|AAC|DTS|\\d{3,4}x\\d{3,4}|CD\\s?\\d{1,2}|"
      u"DIS[CK]\\s?\\d{1,2})\\b",
      EcmaCase::insensitive);
  EcmaRegex releaseWords =
      EcmaRegex(u"^[\\s\\-:]*(?:(?:INTERNAL|PROPER|REPACK|REAL|READNFO)\\b[\\s\\-]*)*",
                EcmaCase::insensitive);
  EcmaRegex leadingYear = EcmaRegex(u"(?:19|20)\\d{2}\\s+");
  EcmaRegex country = EcmaRegex(u"\\s*\\((?:US|UK|AU|CA|NZ|IE|JP|KR)\\)?$", EcmaCase::insensitive);
  EcmaRegex showSuffix = EcmaRegex(
      u"(?:^|[\\s\\-])(?:the\\s+)?(?:complete\\s+)?(?:seasons?|series)\\b.*$|"
      u"\\bS\\d{1,2}\\s*-\\s*S?\\d{1,2}\\b.*$|\\+.*$|\\bS\\d{1,2}(?:\\s*E\\d{1,3})*\\b.*$|"
      u"\\bcomplete\\b.*$",
      EcmaCase::insensitive);
  EcmaRegex showEdges = EcmaRegex(u"^[\\s\\-]+|[\\s\\-,]+$");
  EcmaRegex collection = EcmaRegex(u"^(.+?)\\s*\\[((?:19|20)\\d{2})\\]\\s*-\\s*(.+)$");
  EcmaRegex collectionFolder = EcmaRegex(
      u"collection|filmography|anthology|合集|全集|\\b(?:19|20)\\d{2}\\s*-\\s*(?:19|20)\\d{2}\\b");
  EcmaRegex extraSeasonFolder = EcmaRegex(u"^(?:season|s)\\s*(\\d{1,2})$", EcmaCase::insensitive);

  // Forms the rules above leave open.
  // "s03-e01", "S013E18", "S2014E18", "S01 E05", "S01xE03".
  EcmaRegex looseEpisodeMarker =
      EcmaRegex(u"\\bS(\\d{1,4})\\s?[-x]?\\s?E(\\d{1,4})(?!\\d)", EcmaCase::insensitive);
  // "Vikings.s02.09": a season, then the episode's two digits alone.
  EcmaRegex seasonThenNumber =
      EcmaRegex(u"\\bS(\\d{1,2})\\s(\\d{2})(?![\\w])", EcmaCase::insensitive);
  // "1x02", "[05x07]", "5x44x45", "1X7", "Castle1x01".
  EcmaRegex crossMarker =
      EcmaRegex(u"(?<![\\d])(\\d{1,2})x(\\d{1,3})((?:x\\d{2,3})*)(?![\\w])", EcmaCase::insensitive);
  EcmaRegex crossNumber = EcmaRegex(u"x(\\d+)", EcmaCase::insensitive);
  // "-E02", "+E02", " - E02", "-02" or "~02" right after a marker: the last episode of a range
  // (" - 459" is no range: a number after a spaced dash needs its "E").
  EcmaRegex episodeRangeEnd = EcmaRegex(
      u"\\s?[-~+]\\s?E(\\d{1,4})(?!\\d)|[-~](\\d{1,3})(?![\\dpi])|\\s~\\s(\\d{1,3})(?![\\dpi])",
      EcmaCase::insensitive);
  // Season packs in several languages, and season ranges ("S01-S10", "Season 1-5"; "S4 - 11" is
  // season 4's episode 11).
  EcmaRegex seasonWord = EcmaRegex(
      u"\\b(?:S|Seasons?|Saison|Temporada|Staffel|Seizoen|Stagione|Series)\\s?(\\d{1,2})"
      u"(?:\\s?-\\s?(?:S|Seasons?|Saison|Temporada|Staffel|Seizoen|Stagione|Series)\\s?\\d{1,2}|-"
      u"\\d{1,2})?"
      u"(?![\\w])",
      EcmaCase::insensitive);
  EcmaRegex parentSeasonWord =
      EcmaRegex(u"^(?:Saison|Temporada|Staffel|Seizoen|Stagione|Series)\\s*(\\d{1,2})$",
                EcmaCase::insensitive);
  // Absolute episode numbers without a season: "Title - 05", "Title [05]", "Title Episode 366",
  // "Title E576".
  // "Title - 05", "- 05v2", "- 107a", and ranges "- 006-007", "- 01 ~ 12".
  EcmaRegex absoluteDash = EcmaRegex(
      u"\\s-\\s?(\\d{1,4})(?:v\\d|[a-c])?(?:\\s?[-~]\\s?(\\d{1,4})(?:v\\d)?)?"
      u"(?=\\s*(?:$|[\\[(【]|-\\s))");
  EcmaRegex absoluteBracket = EcmaRegex(u"\\s?[\\[【](\\d{1,4})(?:v\\d)?[\\]】]");
  EcmaRegex absoluteWord =
      EcmaRegex(u"\\b(?:Episode|Ep)\\s?#?(\\d{1,4})(?:v\\d)?(?![\\w])", EcmaCase::insensitive);
  EcmaRegex absoluteE = EcmaRegex(u"\\bE(\\d{2,4})(?![\\w])");
  // "[Group] Title 112 [1080p]": a bare number right before the bracketed tags, in a name that
  // opens with a releaser's group (elsewhere "Apollo 13 [1080p]" is a film).
  EcmaRegex absoluteBare = EcmaRegex(u"\\s(\\d{2,4})(?:v\\d)?(?=\\s*[\\[(【])");
  // "Kingdom 3rd Season", "2nd Season".
  EcmaRegex ordinalSeason =
      EcmaRegex(u"\\b(\\d{1,2})(?:st|nd|rd|th)\\s+Season\\b", EcmaCase::insensitive);
  // The episodes after a season word: "S3 Eps 05-08", "Season 05 Ep(01-10)", "Season 5 Episodes
  // 1-10", "S4 - 11", "3rd Season - 02".
  EcmaRegex episodesAfterSeason = EcmaRegex(
      u"\\s?(?:(?:Episodes?|Eps?)\\s?[(#]?\\s?|-\\s?(?=\\d{1,4}(?:v\\d)?(?:\\s*(?:$|[\\[(【]|-\\s))"
      u"))"
      u"(\\d{1,4})(?:v\\d)?(?:\\s?[-~]\\s?(\\d{1,4}))?(?![\\w])",
      EcmaCase::insensitive);
  // Words that say a whole series is in the file, at a title's end: "Friends Complete Series".
  EcmaRegex completeTail =
      EcmaRegex(u"\\s+(?:the\\s+)?(?:complete|completo|completa|integrale)(?:\\s+series)?$",
                EcmaCase::insensitive);
  // "Show 101" under "Season 1": season digits then two episode digits.
  EcmaRegex packedNumber = EcmaRegex(u"(?<![\\w])(\\d{1,2})(\\d{2})(?![\\w])");
  // Release, source, language and edition words: they end a title but are no technical tags.
  EcmaRegex releaseCut = EcmaRegex(
      u"\\b(?:DVDRip|DVDScr|DVD[59R]?|HDTV|PDTV|HDRip|BRRip|BDRemux|Blu-?Ray|UHD|XviD|DivX|"
      u"E?AC3|DDP?\\s?\\d\\s\\d|TrueHD|Atmos|FLAC|10bit|8bit|TRUEFRENCH|VOSTFR|VFF|MULTi|"
      u"SUBFRENCH|PROPER|REPACK|INTERNAL|LIMITED|UNRATED|UNCUT|REMASTERED|EXTENDED(?:\\s+(?:CUT|"
      u"EDITION))?|Director'?s\\s+Cut|Theatrical\\s+Cut|DUBBED|AMZN|DSNP|HMAX|ATVP|IMAX|PPV)\\b",
      EcmaCase::insensitive);
  EcmaRegex upperReleaseCut =
      EcmaRegex(u"\\b(?:FRENCH|GERMAN|ITALIAN|SPANISH|DUTCH|NORDIC|RUSSIAN|WEB|NF|DC|SUBS?)\\b");
  EcmaRegex alsoKnownAs = EcmaRegex(u"\\s+a\\s?k\\s?a\\s+.*$", EcmaCase::insensitive);
  EcmaRegex alternativeTitle = EcmaRegex(u"(?<=\\S)\\s*\\([^()]*[^\\W\\d_]{2}[^()]*\\)");
  EcmaRegex halfBracket = EcmaRegex(u"\\s*[\\[(【][^\\])】]*$");
  EcmaRegex bracketGroup = EcmaRegex(u"[\\[【]([^\\]】]*)[\\]】]");
  EcmaRegex bracketNumber = EcmaRegex(u"^(\\d{1,4})(?:v\\d)?$");
  EcmaRegex bracketCode = EcmaRegex(
      u"^(?:[0-9A-F]{8}|CH[ST]|GB|BIG5|JP|SC|TC|JP[ST]C|[简繁][体日中]+|简繁.*|MP4|MKV|AVC|"
      u"10-?bit|.*\\d{3,4}[pP].*)$",
      EcmaCase::insensitive);
  // Folders that hold a library, never a title ("/media/Extras/a.mkv").
  EcmaRegex libraryFolder = EcmaRegex(
      u"^(?:media|movies|films|videos?|tv|tv[ ._-]?shows|shows|series|anime|downloads?|"
      u"library|mnt|home|volumes|data|share|public|nas|storage|电影|电视剧|动漫|视频)$",
      EcmaCase::insensitive);
};

const NamePatterns& namePatterns();

inline QString removeFirst(const QString& text, const EcmaRegex& regex) {
  return regex.removeFirst(text);
}

// Every match removed, as String.prototype.replace with a global pattern does.
inline QString removeAll(const QString& text, const EcmaRegex& regex) {
  return regex.removeAll(text);
}

// The name without its extension ("\\.(?=[a-z0-9]*[a-z])[a-z0-9]{2,5}$", case-insensitive when
// `anyCase`). An extension needs a letter, so "Movie.2010" keeps 2010.
inline QStringView stemView(QStringView name, bool anyCase) {
  const qsizetype start = name_scan::extensionStart(name, anyCase);
  return start < 0 ? name : name.left(start);
}

inline std::optional<int> smallNumber(QStringView digits) {
  bool ok = false;
  const int value = digits.toInt(&ok);
  if (!ok) return std::nullopt;
  return value;
}

QString stripCountry(const QString& title);

// One name (a file's, or with `folder` a folder's) read on its own; `parent` is the folder above.
ParsedName parseOneName(const QString& name, std::optional<MediaKind> givenKind,
                        std::optional<QStringView> parent, int currentYear, bool folder = false);

}  // namespace cdl
