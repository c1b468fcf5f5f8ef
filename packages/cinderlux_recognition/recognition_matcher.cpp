/*
 * Decides how well names and years taken from a media name agree with the JSON fields of a
 * candidate and with known episode titles. Both sides of a name comparison go through the same
 * normalization, so spacing, case and punctuation do not count. Titles are then tested for
 * membership in a set of wanted names, while episode titles are scored by similarity. JSON fields
 * that are absent or of the wrong type give a plain "no match" or zero. The only shared state is a
 * set of patterns built once.
 */
#include "packages/cinderlux_recognition/recognition_matcher.h"

#include "packages/cinderlux_recognition/ecma_regex.h"

#include <QRegularExpression>
#include <cmath>
#include <vector>

namespace cdl {

namespace {

struct MatcherPatterns {
  // The ampersand is not in this class, so it survives until normalizedEpisodeName spells it out.
  QRegularExpression nameNoise = ecmaRegex(u"[\\s._\\-\\[\\](){}:：·,!！?？、，。'’‘]");
  // Takes a single digit only: "(1)", "(Part 2)" and "pt. 3" go, while "Part 12" stays.
  QRegularExpression partNumber =
      ecmaRegex(u"\\((?:\\d|part\\s*\\d)\\)|\\b(?:part|pt)\\.?\\s*\\d\\b", EcmaCase::insensitive);
  // Runs on normalized names, which are already lower case and without spaces.
  QRegularExpression movieSuffix = ecmaRegex(u"(the)?movie$");
};

const MatcherPatterns& matcherPatterns() {
  // Built on the first call and kept, so the expressions are not compiled for each name.
  static const MatcherPatterns patterns;
  return patterns;
}

// Levenshtein distance in two rows, counted in UTF-16 units: "cat" to "cart" is 1.
int editDistance(const QString& a, const QString& b) {
  std::vector<int> previous(b.size() + 1);
  std::vector<int> current(b.size() + 1);
  for (qsizetype j = 0; j <= b.size(); ++j) previous[j] = static_cast<int>(j);
  for (qsizetype i = 1; i <= a.size(); ++i) {
    current[0] = static_cast<int>(i);
    for (qsizetype j = 1; j <= b.size(); ++j) {
      const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    // The finished row becomes previous, which is why the result is read from there, even when a
    // is empty and the loop did not run.
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::optional<QString> fieldString(const OrderedJson& fields, const char* key) {
  if (!fields.is_object()) return std::nullopt;
  const auto it = fields.find(key);
  if (it == fields.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

bool fieldWanted(const OrderedJson& fields, const char* key, const QSet<QString>& wanted) {
  const std::optional<QString> value = fieldString(fields, key);
  return value && wanted.contains(RecognitionMatcher::normalizedName(*value));
}

// Takes the best score over each full title and its parts between semicolons, so a name matching
// one half of "Pilot; The Return" still scores 1.
double matcherEpisodeScore(const QString& normalizedTitle, const QStringList& known) {
  double score = 0;
  for (const QString& title : known) {
    score = std::max(score, RecognitionMatcher::similarity(
                                normalizedTitle, RecognitionMatcher::normalizedEpisodeName(title)));
    for (const QString& part : title.split(u';')) {
      score =
          std::max(score, RecognitionMatcher::similarity(
                              normalizedTitle, RecognitionMatcher::normalizedEpisodeName(part)));
    }
  }
  return score;
}

}  // namespace

QString RecognitionMatcher::normalizedName(const QString& text) {
  QString lower = text.toLower();
  return lower.remove(matcherPatterns().nameNoise);
}

QString RecognitionMatcher::normalizedEpisodeName(const QString& text) {
  // Part numbers must go before normalization, which strips the parentheses, spaces and dots their
  // pattern relies on. "Homecoming (1)" ends as "homecoming".
  QString withoutParts = text;
  withoutParts.remove(matcherPatterns().partNumber);
  return normalizedName(withoutParts).replace(u'&', QStringLiteral("and"));
}

// Ranges from 0 to 1, and two empty names score 0, not 1. "kitten" and "sitting" differ by 3 edits
// over 7 characters, giving about 0.57.
double RecognitionMatcher::similarity(const QString& a, const QString& b) {
  if (a.isEmpty() || b.isEmpty()) return 0;
  if (a == b) return 1;
  const QString& shorter = a.size() <= b.size() ? a : b;
  const QString& longer = a.size() <= b.size() ? b : a;
  // Containment gives a flat 0.9 however long the rest is. The minimum of 8 keeps short words from
  // matching inside longer titles this way.
  if (shorter.size() >= 8 && longer.contains(shorter)) return 0.9;
  return 1.0 - static_cast<double>(editDistance(a, b)) / static_cast<double>(longer.size());
}

QSet<QString> RecognitionMatcher::wantedNames(const MediaNameEvidence& evidence) {
  const QString name = normalizedName(evidence.title);
  if (name.isEmpty()) return {};
  QSet<QString> wanted{name};
  const QRegularExpressionMatch movie = matcherPatterns().movieSuffix.match(name);
  // "Bee Movie" yields "beemovie" and "bee". A suffix at position 0, as in "The Movie", is left
  // alone so that no empty name enters the set.
  if (movie.hasMatch() && movie.capturedStart() > 0)
    wanted.insert(name.left(movie.capturedStart()));
  return wanted;
}

// Looks for one episode other than the expected one whose title fits clearly better; otherwise
// returns nothing and leaves the choice to the caller.
std::optional<int> RecognitionMatcher::episodeByTitle(const QString& title, int expected,
                                                      const QMap<int, QStringList>& titles) {
  const QString normalized = normalizedEpisodeName(title);
  // Too little text to judge by: "Part 2" is empty once normalized.
  if (normalized.size() < 3) return std::nullopt;
  QMap<int, double> scores;
  double best = 0;
  for (auto it = titles.begin(); it != titles.end(); ++it) {
    const double score = matcherEpisodeScore(normalized, it.value());
    scores.insert(it.key(), score);
    best = std::max(best, score);
  }
  // An expected number without known titles counts as 0, leaving the 0.8 floor as the effective
  // bar.
  const double expectedScore = scores.value(expected, 0.0);
  std::optional<int> winner;
  int winners = 0;
  for (auto it = scores.begin(); it != scores.end(); ++it) {
    if (it.key() == expected) continue;
    const double score = it.value();
    // With the expected episode at 0.4 and others at 1.0 and 0.9, only the first passes, since 0.9
    // is below 1.0 - 0.05.
    if (score >= 0.8 && score >= expectedScore + 0.15 && score >= best - 0.05) {
      ++winners;
      winner = it.key();
    }
  }
  // Two episodes that fit about equally well cancel each other out.
  if (winners == 1) return winner;
  return std::nullopt;
}

bool RecognitionMatcher::titleWanted(const OrderedJson& fields, const QSet<QString>& wanted) {
  return fieldWanted(fields, "title", wanted);
}

bool RecognitionMatcher::originalTitleWanted(const OrderedJson& fields,
                                             const QSet<QString>& wanted) {
  return fieldWanted(fields, "originalTitle", wanted);
}

// A name without a year agrees with anything, but once it has one, a candidate lacking a numeric
// year is refused.
bool RecognitionMatcher::sameYear(const MediaNameEvidence& evidence, const OrderedJson& fields) {
  if (!evidence.year) return true;
  if (!fields.is_object()) return false;
  const auto it = fields.find("year");
  if (it == fields.end() || !it->is_number()) return false;
  // A year stored as 1999.0 is the same year.
  return it->get<double>() == static_cast<double>(*evidence.year);
}

double RecognitionMatcher::popularity(const OrderedJson& fields) {
  if (!fields.is_object()) return 0;
  const auto it = fields.find("popularity");
  if (it == fields.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// Reads ratings.tmdb.votes, checking each level before going deeper.
qint64 RecognitionMatcher::votes(const OrderedJson& fields) {
  if (!fields.is_object()) return 0;
  const auto ratings = fields.find("ratings");
  if (ratings == fields.end() || !ratings->is_object()) return 0;
  const auto tmdb = ratings->find("tmdb");
  if (tmdb == ratings->end() || !tmdb->is_object()) return 0;
  const auto count = tmdb->find("votes");
  if (count == tmdb->end() || !count->is_number()) return 0;
  const double value = count->get<double>();
  // Converting NaN or infinity to an integer is undefined behaviour.
  if (!std::isfinite(value)) return 0;
  return static_cast<qint64>(std::trunc(value));
}

}  // namespace cdl
