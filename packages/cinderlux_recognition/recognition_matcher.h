#pragma once

#include "core/util/json.h"
#include "packages/cinderlux_recognition/media_name_parser.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <concepts>
#include <functional>
#include <optional>

namespace cdl {

// What the matcher reads of a search result: its provider fields ("title", "originalTitle",
// "year", "popularity", "ratings"."tmdb"."votes"). MetadataRecord is one.
template <typename C>
concept RecognitionCandidate = requires(const C& candidate) {
  { candidate.fields } -> std::convertible_to<const OrderedJson&>;
};

// Picks the one search result that a file's evidence leaves plausible, or none: every doubtful
// case is left to the user. All operations are pure; aliasMatch awaits only the caller's lookup.
class RecognitionMatcher {
 public:
  template <RecognitionCandidate C>
  using AlternativeTitles = std::function<QCoro::Task<QStringList>(const C&)>;

  // Some candidate's title or original title is a name the evidence wants.
  template <RecognitionCandidate C>
  static bool hasTitleMatch(const MediaNameEvidence& evidence, const QList<C>& candidates) {
    const QSet<QString> wanted = wantedNames(evidence);
    if (wanted.isEmpty()) return false;
    return std::any_of(candidates.begin(), candidates.end(), [&](const C& candidate) {
      return titleWanted(candidate.fields, wanted) || originalTitleWanted(candidate.fields, wanted);
    });
  }

  // The single candidate whose (original) title and year fit; `complete` says no further page of
  // results exists, and without it nothing is accepted.
  template <RecognitionCandidate C>
  static std::optional<C> uniqueMatch(const MediaNameEvidence& evidence, const QList<C>& candidates,
                                      bool complete) {
    if (!complete) return std::nullopt;
    const QSet<QString> wanted = wantedNames(evidence);
    if (wanted.isEmpty()) return std::nullopt;
    QList<C> first;
    for (const C& candidate : candidates) {
      if (originalTitleWanted(candidate.fields, wanted) && sameYear(evidence, candidate.fields))
        first.append(candidate);
    }
    if (first.size() == 1) return first.front();
    if (!first.isEmpty()) return dominant(first);
    QList<C> second;
    for (const C& candidate : candidates) {
      if ((titleWanted(candidate.fields, wanted) ||
           originalTitleWanted(candidate.fields, wanted)) &&
          sameYear(evidence, candidate.fields))
        second.append(candidate);
    }
    if (second.size() == 1) return second.front();
    return dominant(second);
  }

  // The one same-year candidate (of at most three) whose alternative titles hold a wanted name.
  // Four or more same-year candidates are not looked up at all.
  template <RecognitionCandidate C>
  static QCoro::Task<std::optional<C>> aliasMatch(MediaNameEvidence evidence, QList<C> candidates,
                                                  AlternativeTitles<C> alternativeTitles,
                                                  bool complete) {
    if (!complete || !evidence.year) co_return std::nullopt;
    const QSet<QString> wanted = wantedNames(evidence);
    if (wanted.isEmpty()) co_return std::nullopt;
    QList<C> sameYearCandidates;
    for (const C& candidate : candidates) {
      if (sameYear(evidence, candidate.fields)) sameYearCandidates.append(candidate);
    }
    if (sameYearCandidates.isEmpty() || sameYearCandidates.size() > 3) co_return std::nullopt;
    std::optional<C> counting;
    int counted = 0;
    for (const C& candidate : sameYearCandidates) {
      QCoro::Task<QStringList> lookup = alternativeTitles(candidate);
      const QStringList titles = co_await std::move(lookup);  // g++ 12: see docs/ARCHITECTURE.md
      const bool counts = std::any_of(titles.begin(), titles.end(), [&](const QString& title) {
        return wanted.contains(normalizedName(title));
      });
      if (counts) {
        ++counted;
        counting = candidate;
      }
    }
    if (counted == 1) co_return counting;
    co_return std::nullopt;
  }

  // The most popular candidate when it stands out: popularity at least 1.0 and ten times the
  // runner-up's, and no other candidate has more TMDB votes.
  template <RecognitionCandidate C>
  static std::optional<C> dominant(const QList<C>& candidates) {
    if (candidates.isEmpty()) return std::nullopt;
    if (candidates.size() == 1) return candidates.front();
    QList<C> ordered = candidates;
    std::stable_sort(ordered.begin(), ordered.end(), [](const C& a, const C& b) {
      return popularity(a.fields) > popularity(b.fields);
    });
    const double top = popularity(ordered[0].fields);
    if (top < 1.0 || top < 10.0 * popularity(ordered[1].fields)) return std::nullopt;
    const qint64 topVotes = votes(ordered[0].fields);
    for (qsizetype i = 1; i < ordered.size(); ++i) {
      if (votes(ordered[i].fields) > topVotes) return std::nullopt;
    }
    return ordered[0];
  }

  // Another episode number whose known titles clearly name `title`; none keeps `expected`.
  // `titles` maps episode numbers to the known titles of each.
  static std::optional<int> episodeByTitle(const QString& title, int expected,
                                           const QMap<int, QStringList>& titles);

  // Lower case without blanks and punctuation ("The Office (US)" -> "theofficeus").
  static QString normalizedName(const QString& text);
  // normalizedName without part numbers ("Pilot (1)", "Part 2") and with "&" as "and".
  static QString normalizedEpisodeName(const QString& text);
  // 0..1: equal 1, containment of at least 8 characters 0.9, else by edit distance.
  static double similarity(const QString& a, const QString& b);
  // The normalised evidence title, and for "... The Movie" also what stands before it.
  static QSet<QString> wantedNames(const MediaNameEvidence& evidence);

 private:
  static bool titleWanted(const OrderedJson& fields, const QSet<QString>& wanted);
  static bool originalTitleWanted(const OrderedJson& fields, const QSet<QString>& wanted);
  static bool sameYear(const MediaNameEvidence& evidence, const OrderedJson& fields);
  static double popularity(const OrderedJson& fields);
  static qint64 votes(const OrderedJson& fields);
};

}  // namespace cdl
