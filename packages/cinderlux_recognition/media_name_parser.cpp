/*
 * Works out what a media file name stands for, with its folders as a second source. parse cuts the
 * path into segments, reads the name with parseOneName, and then corrects that result in a fixed
 * order: a collection item may replace it, the extra test looks at its marker, and the show folder
 * may supply title and year. The extra decision governs the later steps, down to which fields
 * reach the evidence. hostFolder stands apart and climbs a path past extras and grouping folders.
 */
#include "packages/cinderlux_recognition/media_name_parser.h"

#include <QDate>
#include <algorithm>
#include <ctime>

#include "packages/cinderlux_recognition/media_name_parser_parts.h"

namespace cdl {

namespace {

struct ShowFolder {
  QString folder;
  QString title;
  std::optional<int> year;
};

struct CollectionItem {
  QString name;
  QString title;
  int year = 0;
};

using name_scan::isExtraFolder;
using name_scan::isGroupFolder;

bool isExtraOrGroupFolder(QStringView trimmedSegment) {
  return isExtraFolder(trimmedSegment) || isGroupFolder(trimmedSegment);
}

std::optional<ShowFolder> findShowFolder(const Segments& segments, int currentYear) {
  const NamePatterns& p = namePatterns();
  for (qsizetype i = segments.size() - 1; i >= 0; --i) {
    const QString segment = ecmaTrimmed(segments[i]);
    if (isExtraOrGroupFolder(segment) || p.libraryFolder.match(segment).hasMatch() ||
        p.parentSeasonWord.match(segment).hasMatch())
      continue;
    const ParsedName parsed = parseOneName(segment, std::nullopt, std::nullopt, currentYear, true);
    const QString rest =
        ecmaTrimmed(removeAll(removeFirst(parsed.title, p.showSuffix), p.showEdges));
    // A folder with no title left does not end the search; the next one up is tried, so the
    // nearest usable folder wins.
    if (!rest.isEmpty() && !parsed.untitled)
      return ShowFolder{segment, stripCountry(rest), parsed.year};
  }
  return std::nullopt;
}

std::optional<CollectionItem> findCollectionItem(const QString& name, const Segments& segments) {
  const NamePatterns& p = namePatterns();
  const QStringView stemText = stemView(name, true);
  if (!name_scan::containsChar(stemText, u'[') || !name_scan::containsChar(stemText, u'-'))
    return std::nullopt;
  QString stem = stemText.toString();
  // Lets "Alien_[1979]_-_Alien" read as "Alien [1979] - Alien".
  stem.replace(u'_', u' ');
  const EcmaMatch match = p.collection.match(stem);
  if (!match.hasMatch()) return std::nullopt;
  const QString collection = ecmaTrimmed(match.captured(1));
  // The name is looked up as a substring of folder names below, where one or two characters would
  // be found almost anywhere.
  if (collection.size() < 3) return std::nullopt;
  const QString wanted = collection.toLower();
  // One segment must pass both tests, at whatever depth it stands. It is lower-cased because
  // contains minds case, so collectionFolder is matched against lower-case text.
  const bool inFolder = std::any_of(segments.begin(), segments.end(), [&](QStringView segment) {
    const QString lower = segment.toString().toLower();
    return lower.contains(wanted) && p.collectionFolder.match(lower).hasMatch();
  });
  if (!inFolder) return std::nullopt;
  return CollectionItem{collection, ecmaTrimmed(match.captured(3)), match.captured(2).toInt()};
}

// "Movie-sample", "Gag Reel", "Featurette": every form holds one of these words.
bool extraByName(QStringView stem) {
  // The pattern only sees names the first test lets through, so a new form in extraName must pass
  // mayBeExtraName too.
  return name_scan::mayBeExtraName(stem) && namePatterns().extraName.match(stem).hasMatch();
}

// The file is an extra by its folders when an extras folder stands in the run of extras and
// grouping folders right above it (the folders hostFolder climbs). An extras-named folder higher
// up ("/Other/Movie (2010)/") is only where the user keeps whole works.
bool inExtrasFolder(const Segments& segments) {
  for (qsizetype i = segments.size() - 1; i >= 0; --i) {
    const QStringView segment = name_scan::trimmedView(segments[i]);
    if (isExtraFolder(segment)) return true;
    if (!isGroupFolder(segment)) return false;
  }
  return false;
}

}  // namespace

MediaNameParser::MediaNameParser(YearSource currentYear) : currentYear_(std::move(currentYear)) {
  // The calendar is read once a second: a parse per name must not cost a time-zone lookup.
  if (!currentYear_) {
    currentYear_ = [] {
      // Per-thread state needs no lock, and -1 makes the first call read the calendar.
      thread_local std::time_t second = -1;
      thread_local int year = 0;
      const std::time_t now = std::time(nullptr);
      if (now != second) {
        second = now;
        year = QDate::currentDate().year();
      }
      return year;
    };
  }
}

MediaNameEvidence MediaNameParser::parse(const QString& name, const std::optional<QString>& path,
                                         std::optional<MediaKind> kind) const {
  const NamePatterns& p = namePatterns();
  const int year = currentYear_();

  // 1. Folder segments and the parent folder.
  Segments segments;
  if (path) {
    const QStringView all(*path);
    qsizetype start = 0;
    // Runs one step past the end to close the last piece and drops empty ones: "/TV/Show//a.mkv"
    // gives "TV", "Show" and "a.mkv". The pieces view *path.
    for (qsizetype i = 0; i <= all.size(); ++i) {
      if (i < all.size() && all[i] != u'/') continue;
      if (i > start) segments.append(all.mid(start, i - start));
      start = i + 1;
    }
  }
  // When the path includes the file itself, it must not count as its own parent folder.
  if (!segments.isEmpty() && segments.last() == name) segments.removeLast();
  const std::optional<QStringView> parent =
      segments.isEmpty() ? std::nullopt : std::optional<QStringView>(segments.last());

  // 2. The name itself.
  ParsedName parsed = parseOneName(name, kind, parent, year);

  // 3. A film inside a collection folder ("Alien [1979] - Alien.mkv" in "Alien Collection").
  if (const auto item = findCollectionItem(name, segments)) {
    const ParsedName inner = parseOneName(item->title, kind, parent, year);
    if (!inner.untitled && inner.marker == NameMarker::none) {
      // Title, kind, season and episodes come from the inner title, the year from the collection
      // match, tags and evidence from the full name.
      ParsedName combined;
      combined.title = inner.title;
      combined.kind = inner.kind;
      combined.season = inner.season;
      combined.episodes = inner.episodes;
      combined.year = item->year;
      combined.tags = parsed.tags;
      combined.evidence = parsed.evidence;
      combined.evidence.append(QStringLiteral("collection:") + item->name);
      combined.marker = NameMarker::none;
      parsed = combined;
    }
  }

  // 4. Extras: by marker, by the folders right above, or by the name (lower-case extension only).
  const bool isExtra = parsed.marker == NameMarker::extra || inExtrasFolder(segments) ||
                       extraByName(stemView(name, false));

  // 5. The show folder names the work when the name cannot.
  const bool askFolder = isExtra ? !(parsed.marker == NameMarker::extra && !parsed.untitled)
                                 : parsed.marker == NameMarker::episode && parsed.untitled;
  // An extra known by its marker keeps a title of its own; other extras take the folder's. A
  // normal file asks only as an episode without a title.
  if (askFolder) {
    if (const auto folder = findShowFolder(segments, year)) {
      parsed.title = folder->title;
      parsed.evidence.append(QStringLiteral("folder:") + folder->folder);
      if (folder->year) {
        parsed.year = folder->year;
      } else if (isExtra) {
        // An extra's own year gives way even when the folder has none, so title and year come from
        // the same source; an episode keeps its year.
        parsed.year.reset();
      }
    }
  }

  // 6. An extra's season from a season folder.
  if (isExtra) {
    parsed.evidence.append(QStringLiteral("extra"));
    // A season in the name itself wins; otherwise the nearest matching folder gives it.
    if (!parsed.season) {
      for (qsizetype i = segments.size() - 1; i >= 0; --i) {
        const EcmaMatch match = p.extraSeasonFolder.match(ecmaTrimmed(segments[i]));
        if (match.hasMatch()) {
          parsed.season = smallNumber(match.capturedView(1));
          break;
        }
      }
    }
  }

  // 7. The result.
  MediaNameEvidence evidence;
  evidence.name = name;
  evidence.title = std::move(parsed.title);
  // For an extra the parsed kind is passed over: the caller's kind holds, or movie.
  evidence.kind = isExtra ? kind.value_or(MediaKind::movie) : parsed.kind;
  evidence.year = parsed.year;
  evidence.season = parsed.season;
  // An extra keeps its season but no episodes or episode title.
  if (!isExtra) evidence.episodes = std::move(parsed.episodes);
  evidence.tags = std::move(parsed.tags);
  evidence.evidence = std::move(parsed.evidence);
  evidence.isExtra = isExtra;
  if (!isExtra) evidence.episodeTitle = std::move(parsed.episodeTitle);
  return evidence;
}

std::optional<QString> MediaNameParser::hostFolder(const QString& path) {
  QStringList parts = path.split(u'/');
  parts.removeLast();
  while (true) {
    if (parts.isEmpty()) return std::nullopt;
    const QString last = ecmaTrimmed(parts.last());
    // An empty part is the root or a doubled slash, and ends the climb. With "Extras" as an extras
    // folder, "/Extras/a.mkv" gives nothing, while "/Movie/Extras/a.mkv" gives "/Movie".
    if (last.isEmpty()) return std::nullopt;
    if (!isExtraOrGroupFolder(last)) return parts.join(u'/');
    parts.removeLast();
  }
}

}  // namespace cdl
