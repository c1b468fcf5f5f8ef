#include "packages/cinderlux_recognition/media_name_parser.h"

#include <algorithm>
#include <limits>

#include "packages/cinderlux_recognition/media_name_parser_parts.h"

namespace cdl {

namespace {

using namespace std::string_view_literals;

bool matchesAt(const EcmaRegex& regex, const QString& text, qsizetype offset,
               EcmaMatch* out = nullptr) {
  EcmaMatch match = regex.matchAt(text, offset);
  if (out) *out = match;
  return match.hasMatch();
}

QStringView withoutTitleEdges(QStringView text) {
  return name_scan::withoutEdges(text, name_scan::titleEdge, name_scan::titleEdge);
}

// A part of `text`, sharing its data when the part is all of it.
QString partOf(const QString& text, QStringView part) {
  return part.size() == text.size() ? text : part.toString();
}

bool blank(QStringView text) {
  for (QChar c : text) {
    if (!isEcmaSpace(c) && c != u'[' && c != u']' && c != u'(' && c != u')' && c != u'-' &&
        c != u'【' && c != u'】')
      return false;
  }
  return true;
}

// A four-digit number that reads as a year is no episode number.
bool yearLike(QStringView digits, int currentYear) {
  if (digits.size() != 4) return false;
  const int value = digits.toInt();
  return value >= 1900 && value <= currentYear + 1;
}

// The first word of a word pattern at or after `from`: found by hand, or by the pattern itself in
// a text with surrogates.
template <typename WordAt>
name_scan::Span wordIn(QStringView text, qsizetype from, const EcmaRegex& regex, WordAt wordAt,
                       bool byHand) {
  if (byHand) return name_scan::findWord(text, from, wordAt);
  const EcmaMatch match = regex.match(text, from);
  return match.hasMatch() ? name_scan::Span{match.capturedStart(), match.capturedEnd()}
                          : name_scan::Span{};
}

name_scan::Span technicalTagIn(QStringView text, qsizetype from) {
  return wordIn(text, from, namePatterns().technicalTag, name_scan::technicalTagAt,
                !ecmaHasSurrogate(text));
}

// Where the first release word after some title text stands (the title's first word never counts:
// "Uncut Gems", "French Kiss"); the text's length when there is none.
qsizetype releaseCutIn(const QString& working, qsizetype from) {
  const NamePatterns& p = namePatterns();
  qsizetype cut = working.size();
  const bool byHand = !ecmaHasSurrogate(working);
  const auto firstAfterTitle = [&](const EcmaRegex& regex, auto wordAt) {
    for (name_scan::Span word = wordIn(working, from, regex, wordAt, byHand); word.found();
         word = wordIn(working, word.end, regex, wordAt, byHand)) {
      if (blank(QStringView(working).mid(from, word.start - from))) continue;
      cut = std::min(cut, word.start);
      return;
    }
  };
  firstAfterTitle(p.releaseCut, name_scan::releaseWordAt);
  firstAfterTitle(p.upperReleaseCut, name_scan::upperReleaseWordAt);
  return cut;
}

// Every technical tag in order, as a global search finds them (a tag is never empty).
template <typename Visit>
void forEachTechnicalTag(QStringView text, Visit visit) {
  const EcmaRegex& regex = namePatterns().technicalTag;
  const bool byHand = !ecmaHasSurrogate(text);
  for (name_scan::Span tag = wordIn(text, 0, regex, name_scan::technicalTagAt, byHand); tag.found();
       tag = wordIn(text, tag.end, regex, name_scan::technicalTagAt, byHand))
    visit(tag);
}

// The first technical tag at or after `from`; the text's length when there is none.
qsizetype firstTag(const QString& working, qsizetype from) {
  const name_scan::Span tag = technicalTagIn(working, from);
  return tag.found() ? tag.start : working.size();
}

void appendRange(QList<int>& episodes, int last) {
  if (episodes.isEmpty()) return;
  const int first = episodes.last();
  if (last <= first) return;
  // A long span is more likely two numbers than a range of a hundred files in one.
  if (last - first > 50) {
    episodes.append(last);
    return;
  }
  for (int n = first + 1; n <= last; ++n) episodes.append(n);
}

// The ranges right after an episode number at `from`, appended to `episodes`; where they end.
qsizetype rangeAfter(const QString& working, qsizetype from, QList<int>& episodes) {
  const EcmaRegex& range = namePatterns().episodeRangeEnd;
  EcmaMatch match;
  while (from < working.size() && matchesAt(range, working, from, &match)) {
    const int group = match.hasCaptured(1) ? 1 : match.hasCaptured(2) ? 2 : 3;
    const auto last = smallNumber(match.capturedView(group));
    if (!last || *last <= episodes.last()) break;
    appendRange(episodes, *last);
    from = match.capturedEnd();
  }
  return from;
}

// "[Group][Title][05][1080p]", "【组】【标题】【05】": every part bracketed. The first group names
// the releaser, a bare number is the episode, codes and tags are dropped, the first other group
// is the title.
std::optional<ParsedName> allBracketName(const QString& working, std::optional<MediaKind> givenKind,
                                         std::optional<QStringView> parent, int currentYear) {
  const NamePatterns& p = namePatterns();
  QStringList groups;
  p.bracketGroup.forEach(working, 0, [&](const EcmaMatch& match) {
    groups.append(ecmaTrimmed(match.capturedView(1)));
    return true;
  });
  if (groups.size() < 2) return std::nullopt;
  std::optional<QString> title;
  std::optional<int> episode;
  for (qsizetype i = 1; i < groups.size(); ++i) {
    const QString& group = groups[i];
    if (group.isEmpty()) continue;
    const EcmaMatch number = p.bracketNumber.match(group);
    if (number.hasMatch()) {
      if (!episode && !yearLike(number.capturedView(1), currentYear))
        episode = smallNumber(number.capturedView(1));
      continue;
    }
    if (p.bracketCode.match(group).hasMatch() || technicalTagIn(group, 0).found() ||
        wordIn(group, 0, p.releaseCut, name_scan::releaseWordAt, !ecmaHasSurrogate(group)).found())
      continue;
    if (!title) title = group;
  }
  if (!title) return std::nullopt;
  ParsedName inner = parseOneName(*title, givenKind, parent, currentYear, true);
  if (inner.untitled) return std::nullopt;
  inner.evidence.prepend(QStringLiteral("leadingTag:[") + groups.first() + u']');
  inner.tags.clear();
  forEachTechnicalTag(working, [&](name_scan::Span tag) {
    inner.tags.append(working.mid(tag.start, tag.end - tag.start));
  });
  if (episode && inner.episodes.isEmpty()) {
    inner.episodes.append(*episode);
    inner.kind = MediaKind::episode;
    inner.marker = NameMarker::episode;
  }
  return inner;
}

}  // namespace

const NamePatterns& namePatterns() {
  static const NamePatterns patterns;
  return patterns;
}

QString stripCountry(const QString& title) {
  const QString stripped = name_scan::containsChar(title, u'(')
                               ? ecmaTrimmed(removeFirst(title, namePatterns().country))
                               : partOf(title, name_scan::trimmedView(title));
  return stripped.isEmpty() ? title : stripped;
}

ParsedName parseOneName(const QString& name, std::optional<MediaKind> givenKind,
                        std::optional<QStringView> parent, int currentYear, bool folder) {
  const NamePatterns& p = namePatterns();
  ParsedName parsed;

  // 1. Stem and working text: "." and "_" read as blanks, positions unchanged. A folder has no
  // extension ("Breaking.Bad", "Heat.1995").
  const QStringView stem = folder ? QStringView(name) : stemView(name, true);
  QString working = stem.toString();
  for (QChar& c : working) {
    if (c == u'.' || c == u'_') c = u' ';
  }
  qsizetype cut = stem.size();
  std::optional<qsizetype> episodeTitleStart;
  std::optional<MediaKind> markerKind;

  // 2-3. Markers, the first that matched deciding.
  // Each pattern runs only when the text holds what it needs (a season letter before a digit,
  // its words).
  const name_scan::FoldedText folded(working);
  const bool seasonDigits = folded.seasonBeforeDigit();
  const EcmaMatch episode = seasonDigits ? p.episodeMarker.match(working) : EcmaMatch();
  const EcmaMatch words =
      folded.contains(u"episode"sv) ? p.seasonEpisodeWords.match(working) : EcmaMatch();
  const EcmaMatch extras =
      folded.contains(u"extra"sv) ? p.seasonExtras.match(working) : EcmaMatch();
  if (episode.hasMatch()) {
    parsed.season = smallNumber(episode.capturedView(1));
    p.episodeNumber.forEach(episode.capturedView(2), 0, [&](const EcmaMatch& number) {
      if (const auto value = smallNumber(number.capturedView(1))) parsed.episodes.append(*value);
      return true;
    });
    cut = episode.capturedStart();
    episodeTitleStart = episode.capturedEnd();
    parsed.marker = NameMarker::episode;
    markerKind = MediaKind::episode;
  } else if (words.hasMatch()) {
    parsed.season = smallNumber(words.capturedView(1));
    if (const auto number = smallNumber(words.capturedView(2))) parsed.episodes.append(*number);
    cut = words.capturedStart();
    episodeTitleStart = words.capturedEnd();
    parsed.evidence.append(words.captured());
    parsed.marker = NameMarker::episode;
    markerKind = MediaKind::episode;
  } else if (extras.hasMatch()) {
    parsed.season = smallNumber(extras.capturedView(1));
    cut = extras.capturedStart();
    parsed.evidence.append(extras.captured());
    parsed.marker = NameMarker::extra;
  } else if (const EcmaMatch loose =
                 seasonDigits ? p.looseEpisodeMarker.match(working) : EcmaMatch();
             loose.hasMatch()) {
    parsed.season = smallNumber(loose.capturedView(1));
    if (const auto number = smallNumber(loose.capturedView(2))) parsed.episodes.append(*number);
    cut = loose.capturedStart();
    episodeTitleStart = loose.capturedEnd();
    parsed.marker = NameMarker::episode;
    markerKind = MediaKind::episode;
  } else if (const EcmaMatch cross =
                 folded.digitXDigit() ? p.crossMarker.match(working) : EcmaMatch();
             cross.hasMatch()) {
    parsed.season = smallNumber(cross.capturedView(1));
    if (const auto number = smallNumber(cross.capturedView(2))) parsed.episodes.append(*number);
    p.crossNumber.forEach(cross.capturedView(3), 0, [&](const EcmaMatch& number) {
      if (const auto value = smallNumber(number.capturedView(1))) parsed.episodes.append(*value);
      return true;
    });
    cut = cross.capturedStart();
    episodeTitleStart = cross.capturedEnd();
    parsed.marker = NameMarker::episode;
    markerKind = MediaKind::episode;
  } else if (const EcmaMatch bare = seasonDigits ? p.seasonThenNumber.match(working) : EcmaMatch();
             bare.hasMatch()) {
    parsed.season = smallNumber(bare.capturedView(1));
    if (const auto number = smallNumber(bare.capturedView(2))) parsed.episodes.append(*number);
    cut = bare.capturedStart();
    episodeTitleStart = bare.capturedEnd();
    parsed.marker = NameMarker::episode;
    markerKind = MediaKind::episode;
  }
  // A range after the marker ("S01E01-E02", "S01E01-02", "S01E01-E02-E03") keeps every episode.
  if (episodeTitleStart && !words.hasMatch() && !parsed.episodes.isEmpty())
    episodeTitleStart = rangeAfter(working, *episodeTitleStart, parsed.episodes);
  if (episodeTitleStart && !words.hasMatch())
    parsed.evidence.append(working.mid(cut, *episodeTitleStart - cut));

  // 4. Chinese season (and episode) marker. A number too long for an int is no marker.
  if (parsed.marker == NameMarker::none) {
    const EcmaMatch chinese =
        name_scan::containsChar(stem, u'季') ? p.chineseSeason.match(stem) : EcmaMatch();
    const std::optional<int> season =
        chinese.hasMatch() ? smallNumber(chinese.capturedView(1)) : std::nullopt;
    const std::optional<int> episodeNumber = chinese.hasMatch() && chinese.hasCaptured(2)
                                                 ? smallNumber(chinese.capturedView(2))
                                                 : std::nullopt;
    if (season && (!chinese.hasCaptured(2) || episodeNumber)) {
      parsed.season = season;
      if (episodeNumber) parsed.episodes.append(*episodeNumber);
      cut = std::min(cut, chinese.capturedStart());
      parsed.evidence.append(chinese.captured());
      parsed.marker = NameMarker::episode;
      markerKind = episodeNumber ? MediaKind::episode : MediaKind::season;
    }
  }

  // 7 (early). Leading bracket groups ("[Group]", "【字幕组】").
  qsizetype titleStart = 0;
  const QStringView opening = name_scan::trimmedView(working);
  const EcmaMatch leading =
      !opening.isEmpty() && (opening.front() == u'[' || opening.front() == u'【')
          ? p.leadingTags.match(working)
          : EcmaMatch();
  if (leading.hasMatch() && leading.capturedEnd() < working.size()) {
    titleStart = leading.capturedEnd();
  } else if (leading.hasMatch() && parsed.marker == NameMarker::none) {
    if (auto bracketed = allBracketName(working, givenKind, parent, currentYear)) return *bracketed;
  }
  const auto titleBefore = [&](qsizetype position) {
    return position > titleStart &&
           !blank(QStringView(working).mid(titleStart, position - titleStart));
  };

  // Season packs ("Show S02", "Saison 2", "S01-S10") and absolute episode numbers; each needs a
  // digit after the title start.
  const QStringView rest = QStringView(working).mid(titleStart);
  const bool digitsAfter = name_scan::containsDigit(rest);
  if (parsed.marker == NameMarker::none && digitsAfter) {
    EcmaMatch season = p.seasonWord.match(working, titleStart);
    if (folded.contains(u"season"sv, titleStart)) {
      const EcmaMatch ordinal = p.ordinalSeason.match(working, titleStart);
      if (ordinal.hasMatch() &&
          (!season.hasMatch() || ordinal.capturedStart() < season.capturedStart()))
        season = ordinal;
    }
    if (season.hasMatch() && titleBefore(season.capturedStart())) {
      parsed.season = smallNumber(season.capturedView(1));
      cut = season.capturedStart();
      parsed.evidence.append(season.captured());
      parsed.marker = NameMarker::episode;
      markerKind = MediaKind::season;
      EcmaMatch episodes;
      if (matchesAt(p.episodesAfterSeason, working, season.capturedEnd(), &episodes) &&
          !yearLike(episodes.capturedView(1), currentYear)) {
        if (const auto first = smallNumber(episodes.capturedView(1))) {
          parsed.episodes.append(*first);
          if (episodes.hasCaptured(2)) {
            if (const auto last = smallNumber(episodes.capturedView(2))) {
              appendRange(parsed.episodes, *last);
            }
          }
          episodeTitleStart = episodes.capturedEnd();
          markerKind = MediaKind::episode;
        }
      }
    }
  }
  if (parsed.marker == NameMarker::none && digitsAfter) {
    const bool possible[] = {
        name_scan::containsChar(rest, u'-'),
        name_scan::charBeforeDigit(rest, u'[') || name_scan::charBeforeDigit(rest, u'【'),
        folded.contains(u"ep"sv, titleStart), name_scan::charBeforeDigit(rest, u'E'),
        titleStart > 0 &&
            (name_scan::containsChar(rest, u'[') || name_scan::containsChar(rest, u'(') ||
             name_scan::containsChar(rest, u'【'))};
    int which = 0;
    for (const EcmaRegex* regex :
         {&p.absoluteDash, &p.absoluteBracket, &p.absoluteWord, &p.absoluteE, &p.absoluteBare}) {
      if (!possible[which++]) continue;
      const EcmaMatch match = regex->match(working, titleStart);
      // A bare "E05" is an episode too: the show folder then names the work.
      if (!match.hasMatch() || (regex != &p.absoluteE && !titleBefore(match.capturedStart())) ||
          yearLike(match.capturedView(1), currentYear))
        continue;
      const auto number = smallNumber(match.capturedView(1));
      if (!number) continue;
      parsed.episodes.append(*number);
      cut = match.capturedStart();
      episodeTitleStart = match.capturedEnd();
      if (regex == &p.absoluteDash && match.hasCaptured(2)) {
        if (const auto last = smallNumber(match.capturedView(2)))
          appendRange(parsed.episodes, *last);
      } else if (regex == &p.absoluteWord || regex == &p.absoluteE) {
        episodeTitleStart = rangeAfter(working, *episodeTitleStart, parsed.episodes);
      }
      parsed.evidence.append(ecmaTrimmed(match.captured()));
      parsed.marker = NameMarker::episode;
      markerKind = MediaKind::episode;
      break;
    }
  }

  // 5. Season from the parent folder.
  if (!parsed.season && parent && !parent->isEmpty() && name_scan::isAsciiDigit(parent->back())) {
    EcmaMatch folderMatch = p.parentSeason.match(*parent);
    if (!folderMatch.hasMatch()) folderMatch = p.parentSeasonWord.match(*parent);
    if (folderMatch.hasMatch()) {
      parsed.season = smallNumber(folderMatch.capturedView(1));
      parsed.evidence.append(parent->toString());
      // "Show 101" in "Season 1": the season's digits, then the episode's.
      if (parsed.marker == NameMarker::none && parsed.season) {
        p.packedNumber.forEach(working, titleStart, [&](const EcmaMatch& match) {
          if (smallNumber(match.capturedView(1)) != parsed.season ||
              yearLike(match.capturedView(), currentYear) || !titleBefore(match.capturedStart()))
            return true;
          parsed.episodes.append(match.capturedView(2).toInt());
          cut = match.capturedStart();
          episodeTitleStart = match.capturedEnd();
          parsed.marker = NameMarker::episode;
          markerKind = MediaKind::episode;
          return false;
        });
      }
    }
  }

  // 6. A year is never read after a marker.
  const qsizetype yearLimit =
      parsed.marker != NameMarker::none ? cut : std::numeric_limits<qsizetype>::max();

  // 7. The evidence of the leading bracket groups.
  if (titleStart > 0)
    parsed.evidence.append(QStringLiteral("leadingTag:") + ecmaTrimmed(leading.captured()));

  // 8. An index number in front of a year and a title ("01 1999 The Matrix"), unless only release
  // words follow the year ("9.2009.Blu-ray": the film "9").
  EcmaMatch index;
  bool hasIndex = titleStart < working.size() && name_scan::isAsciiDigit(working[titleStart]) &&
                  matchesAt(p.indexNumber, working, titleStart, &index);
  if (hasIndex) {
    const qsizetype yearEnd = index.capturedEnd() + 4;
    const qsizetype release =
        std::min(firstTag(working, yearEnd), releaseCutIn(working, titleStart));
    if (blank(QStringView(working).mid(yearEnd, std::max<qsizetype>(0, release - yearEnd))))
      hasIndex = false;
  }

  // 9. The year: some title text must stand in front of it.
  bool foundYear = false;
  QVarLengthArray<EcmaMatch, 4> yearMatches;
  if (folded.century()) {
    p.year.forEach(working, 0, [&](const EcmaMatch& match) {
      yearMatches.append(match);
      return true;
    });
  }
  const auto qualifies = [&](const EcmaMatch& match) {
    const qsizetype start = match.capturedStart();
    return start < yearLimit && start > titleStart &&
           !name_scan::trimmedView(QStringView(working).mid(titleStart, start - titleStart))
                .isEmpty() &&
           match.capturedView().toInt() <= currentYear + 1;
  };
  for (qsizetype i = 0; i < yearMatches.size(); ++i) {
    EcmaMatch match = yearMatches[i];
    const qsizetype start = match.capturedStart();
    if (start >= yearLimit) break;
    if (hasIndex && start == index.capturedEnd()) break;
    if (start <= titleStart) continue;
    if (!qualifies(match)) continue;
    // "Wonder.Woman.1984.2020": a year right before another year is part of the title.
    while (i + 1 < yearMatches.size() && qualifies(yearMatches[i + 1]) &&
           name_scan::trimmedView(
               QStringView(working).mid(match.capturedEnd(),
                                        yearMatches[i + 1].capturedStart() - match.capturedEnd()))
               .isEmpty()) {
      match = yearMatches[++i];
    }
    const int number = match.capturedView().toInt();
    parsed.year = number;
    cut = std::min(cut, match.capturedStart());
    parsed.evidence.append(QStringLiteral("year:") + QString::number(number));
    foundYear = true;
    break;
  }

  // 10. Technical tags end the title, and the episode title.
  qsizetype episodeTitleEnd = working.size();
  forEachTechnicalTag(working, [&](name_scan::Span tag) {
    if (tag.start < titleStart) return;
    parsed.tags.append(working.mid(tag.start, tag.end - tag.start));
    cut = std::min(cut, tag.start);
    if (episodeTitleStart && tag.start >= *episodeTitleStart)
      episodeTitleEnd = std::min(episodeTitleEnd, tag.start);
  });
  // Release words end the title too, without being tags.
  cut = std::min(cut, releaseCutIn(working.left(cut), titleStart));

  // 11. The episode title after the marker, without release words; it needs two ASCII letters.
  if (episodeTitleStart && *episodeTitleStart < episodeTitleEnd) {
    QString span = working.mid(*episodeTitleStart, episodeTitleEnd - *episodeTitleStart);
    span = removeFirst(span, p.releaseWords);
    span = span.left(releaseCutIn(span, 0));
    // "S01E01.HDTV.x264": a release word right after the marker is no episode title either.
    const QStringView lead = name_scan::trimmedView(span);
    if (!lead.isEmpty() && !ecmaHasSurrogate(lead) &&
        (name_scan::releaseWordAt(lead, 0) >= 0 || name_scan::upperReleaseWordAt(lead, 0) >= 0))
      span.clear();
    span = ecmaTrimmed(
        name_scan::withoutEdges(span, name_scan::episodeTitleLead, name_scan::episodeTitleTrail));
    if (name_scan::hasTwoLetters(span)) parsed.episodeTitle = span;
  }

  // 12. A year in front of the title ("2001 A Space Odyssey").
  if (!foundYear) {
    qsizetype position = titleStart;
    if (hasIndex) {
      position = index.capturedEnd();
      parsed.evidence.append(QStringLiteral("index:") + ecmaTrimmed(index.captured()));
    }
    EcmaMatch front;
    if (position < working.size() && (working[position] == u'1' || working[position] == u'2') &&
        matchesAt(p.leadingYear, working, position, &front) && front.capturedEnd() < cut) {
      const int number = QStringView(working).mid(front.capturedStart(), 4).toInt();
      if (!name_scan::trimmedView(
               QStringView(working).mid(front.capturedEnd(), cut - front.capturedEnd()))
               .isEmpty() &&
          number <= currentYear + 1) {
        titleStart = front.capturedEnd();
        parsed.year = number;
        parsed.evidence.append(QStringLiteral("year:") + QString::number(number));
      }
    }
  }

  // 13. The title, without an alternative title ("aka", in parentheses) or a half bracket.
  const qsizetype from = titleStart < cut ? titleStart : 0;
  QString title = ecmaTrimmed(
      withoutTitleEdges(QStringView(working).mid(from, std::max<qsizetype>(0, cut - from))));
  if (!title.isEmpty()) {
    QString shorter = title;
    if (name_scan::containsFolded(shorter, QLatin1StringView("k")))
      shorter = removeFirst(shorter, p.alsoKnownAs);
    if (name_scan::containsChar(shorter, u'[') || name_scan::containsChar(shorter, u'(') ||
        name_scan::containsChar(shorter, u'【'))
      shorter = removeFirst(shorter, p.halfBracket);
    if (name_scan::containsChar(shorter, u'(')) shorter = removeAll(shorter, p.alternativeTitle);
    shorter = partOf(shorter, name_scan::trimmedView(withoutTitleEdges(shorter)));
    if (!shorter.isEmpty()) title = shorter;
    // "(500) Days of Summer": a leading group that closes inside the title is the title's.
    if (title.count(u')') > title.count(u'(') &&
        name_scan::trimmedView(QStringView(working).mid(from)).startsWith(u'('))
      title.prepend(u'(');
  }
  if (!title.isEmpty() && (name_scan::containsFolded(title, QLatin1StringView("complet")) ||
                           name_scan::containsFolded(title, QLatin1StringView("integrale")))) {
    const QString whole = ecmaTrimmed(removeFirst(title, p.completeTail));
    if (!whole.isEmpty()) title = whole;
  }
  if (!title.isEmpty()) {
    parsed.title = stripCountry(title);
  } else {
    parsed.title = name;
    parsed.untitled = true;
  }

  // 14. The kind.
  parsed.kind = markerKind.value_or(givenKind.value_or(MediaKind::movie));
  return parsed;
}

}  // namespace cdl
