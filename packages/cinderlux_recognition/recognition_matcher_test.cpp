/*
 * Exercises the matcher's decisions on small in-memory candidates: normalised names and
 * similarity, dominance by popularity and votes, unique title matches, alias look-ups and the
 * choice of an episode by title. Builder functions make the candidates and the evidence, and
 * results are compared by id, with "none" for no match. For the alias tests the coroutine is run
 * to its end while a table records which candidates were asked about, so a test can also show that
 * a refusal came before any look-up.
 */
#include "packages/cinderlux_recognition/recognition_matcher.h"

#include <gtest/gtest.h>

#include <QCoroTask>

#include "core/capabilities/metadata_types.h"
#include "tests/support/qt_printers.h"

using namespace cdl;

namespace {

// A search result as the matcher sees it.
struct MatcherCandidate {
  QString id;
  OrderedJson fields = OrderedJson::object();
};

// An optional argument that is not given leaves its key out of the JSON instead of writing null,
// so records without a year, votes or an original title are covered too. Popularity is written
// even when it is 0.
MatcherCandidate matcherCandidate(const char* id, const char* title, std::optional<int> year,
                                  double popularity = 0, std::optional<qint64> votes = {},
                                  const char* originalTitle = nullptr) {
  MatcherCandidate c{QString::fromUtf8(id)};
  c.fields["title"] = title;
  if (originalTitle) c.fields["originalTitle"] = originalTitle;
  if (year) c.fields["year"] = *year;
  c.fields["popularity"] = popularity;
  // Indexing creates the missing "ratings" and "tmdb" objects on the way, so without votes the
  // whole path is absent.
  if (votes) c.fields["ratings"]["tmdb"]["votes"] = *votes;
  return c;
}

// The title goes in unparsed: case and punctuation reach the matcher just as the test wrote them.
MediaNameEvidence matcherEvidence(const QString& title, std::optional<int> year = {}) {
  MediaNameEvidence e;
  e.name = title + QStringLiteral(".mkv");
  e.title = title;
  e.year = year;
  return e;
}

// Fails the build if the metadata record stops offering the fields the matcher reads. The tests
// below run on their own candidate type and would not notice.
static_assert(RecognitionCandidate<MetadataRecord>);

// No candidate in these tests has the id "none", so the word cannot be mistaken for a match.
QString matchedId(const std::optional<MatcherCandidate>& c) {
  return c ? c->id : QStringLiteral("none");
}

TEST(RecognitionMatcher, SimilarityAndNormalisedNames) {
  // "matrix" is contained in "thematrix", but six characters are under the eight that containment
  // needs. Edit distance decides: three deletions over the longer length of nine, about 0.67.
  EXPECT_NEAR(RecognitionMatcher::similarity("thematrix", "matrix"), 1.0 - 3.0 / 9.0, 1e-9);
  // Nine shared characters are enough for containment and its fixed 0.9; edit distance would give
  // 1 - 2/11, about 0.82.
  EXPECT_DOUBLE_EQ(RecognitionMatcher::similarity("theoffice", "theofficeus"), 0.9);
  // Seven characters are too few for containment.
  EXPECT_NEAR(RecognitionMatcher::similarity("theoffi", "theoffice"), 1.0 - 2.0 / 9.0, 1e-9);
  EXPECT_NEAR(RecognitionMatcher::similarity("pilot", "pilot1"), 1.0 - 1.0 / 6.0, 1e-9);
  EXPECT_DOUBLE_EQ(RecognitionMatcher::similarity("same", "same"), 1.0);
  // Two empty names score 0 although they are equal, so the score of 1 for equal names holds only
  // for names with something in them.
  EXPECT_DOUBLE_EQ(RecognitionMatcher::similarity("", ""), 0.0);
  EXPECT_EQ(RecognitionMatcher::normalizedEpisodeName("Rock & Roll"), "rockandroll");
  EXPECT_EQ(RecognitionMatcher::normalizedEpisodeName("Rock and Roll"), "rockandroll");
  EXPECT_EQ(RecognitionMatcher::normalizedEpisodeName("Pilot (1)"), "pilot");
  EXPECT_EQ(RecognitionMatcher::normalizedEpisodeName("Pilot Part 2"), "pilot");
  // The full-width colon and exclamation mark go while the Chinese characters stay, so
  // normalisation is not limited to ASCII.
  EXPECT_EQ(RecognitionMatcher::normalizedName(QStringLiteral("名侦探柯南：黑铁的鱼影！")),
            QStringLiteral("名侦探柯南黑铁的鱼影"));
  EXPECT_EQ(RecognitionMatcher::wantedNames(matcherEvidence("Pokemon The Movie")),
            (QSet<QString>{"pokemonthemovie", "pokemon"}));
  // Nothing stands before "Movie" here, so no second name is added, and no empty one either.
  EXPECT_EQ(RecognitionMatcher::wantedNames(matcherEvidence("Movie")), (QSet<QString>{"movie"}));
}

TEST(RecognitionMatcher, DominantNeedsTenfoldPopularityAndNoVoteVeto) {
  using M = RecognitionMatcher;
  // 50 reaches ten times 4. The winner comes second in the list, which shows that popularity
  // decides and not the order of the results.
  EXPECT_EQ(matchedId(M::dominant<MatcherCandidate>(
                {matcherCandidate("a", "X", 2000, 4), matcherCandidate("b", "X", 2000, 50)})),
            "b");
  EXPECT_EQ(matchedId(M::dominant<MatcherCandidate>({matcherCandidate("a", "X", 2000, 50, 100),
                                                     matcherCandidate("b", "X", 2000, 4, 101)})),
            "none");
  // Equal votes do not veto, since the comparison is strict; one vote more, as in the case above,
  // does.
  EXPECT_EQ(matchedId(M::dominant<MatcherCandidate>({matcherCandidate("a", "X", 2000, 50, 100),
                                                     matcherCandidate("b", "X", 2000, 4, 100)})),
            "a");
  // 30 is short of ten times 4.
  EXPECT_EQ(matchedId(M::dominant<MatcherCandidate>(
                {matcherCandidate("a", "X", 2000, 30), matcherCandidate("b", "X", 2000, 4)})),
            "none");
  // 0.5 passes the tenfold test against 0 but not the floor of 1.0, which keeps two obscure
  // entries from being told apart by a tiny number.
  EXPECT_EQ(matchedId(M::dominant<MatcherCandidate>(
                {matcherCandidate("a", "X", 2000, 0.5), matcherCandidate("b", "X", 2000, 0)})),
            "none");
  // A lone candidate is returned before its popularity is read, so the floor of 1.0 does not apply
  // to it.
  EXPECT_EQ(matchedId(M::dominant<MatcherCandidate>({matcherCandidate("a", "X", 2000, 0.1)})), "a");
  EXPECT_EQ(matchedId(M::dominant<MatcherCandidate>({})), "none");
  // A third candidate's votes veto as well, not only the runner-up's.
  EXPECT_EQ(matchedId(M::dominant<MatcherCandidate>({matcherCandidate("a", "X", 2000, 50, 10),
                                                     matcherCandidate("b", "X", 2000, 4, 5),
                                                     matcherCandidate("c", "X", 2000, 1, 11)})),
            "none");
}

TEST(RecognitionMatcher, UniqueMatchTakesTheOneFittingTitleAndYear) {
  using M = RecognitionMatcher;
  const QList<MatcherCandidate> matrix = {
      matcherCandidate("603", "The Matrix", 1999, 80, 20000),
      matcherCandidate("55", "The Matrix Reloaded", 2003, 40, 9000),
      matcherCandidate("9", "The Matrix", 2021, 3, 10),
  };
  // Only 603 fits both title and year: 55 differs in title and 9 in year. A single hit is returned
  // without asking for dominance.
  EXPECT_EQ(matchedId(M::uniqueMatch(matcherEvidence("The Matrix", 1999), matrix, true)), "603");
  // A copy with the year as a real number, 1999.0, which must still equal the integer year. The
  // original list stays unchanged for the checks below.
  QList<MatcherCandidate> asReal = matrix;
  asReal[0].fields["year"] = 1999.0;
  EXPECT_EQ(matchedId(M::uniqueMatch(matcherEvidence("The Matrix", 1999), asReal, true)), "603");
  // Another page could hold a rival.
  EXPECT_EQ(matchedId(M::uniqueMatch(matcherEvidence("The Matrix", 1999), matrix, false)), "none");
  // The right title in another year is never taken.
  EXPECT_EQ(matchedId(M::uniqueMatch(matcherEvidence("The Matrix", 2000), matrix, true)), "none");
  // Without a year, the two "The Matrix" decide by dominance: 80 >= 10 x 3.
  EXPECT_EQ(matchedId(M::uniqueMatch(matcherEvidence("The Matrix"), matrix, true)), "603");
  // An original-title hit wins over a title hit.
  const QList<MatcherCandidate> localised = {
      matcherCandidate("1", "Spirited Away", 2001, 5, 0, "千と千尋の神隠し"),
      matcherCandidate("2", "千と千尋の神隠し", 2001, 90),
  };
  // Candidate 2 has the wanted name as its title and leads 90 to 5 in popularity, but the first
  // pass reads original titles only and returns its single hit before titles count.
  EXPECT_EQ(matchedId(M::uniqueMatch(matcherEvidence("千と千尋の神隠し", 2001), localised, true)),
            "1");
  // Two original-title hits, popularities 50 and 4: the first unless the second has more votes.
  const QList<MatcherCandidate> twins = {matcherCandidate("a", "X", 2010, 50, 7, "Twin"),
                                         matcherCandidate("b", "Y", 2010, 4, 3, "Twin")};
  EXPECT_EQ(matchedId(M::uniqueMatch(matcherEvidence("Twin", 2010), twins, true)), "a");
  const QList<MatcherCandidate> vetoed = {matcherCandidate("a", "X", 2010, 50, 7, "Twin"),
                                          matcherCandidate("b", "Y", 2010, 4, 8, "Twin")};
  // Eight votes against seven veto the first. The answer is then none at once: after hits on the
  // original title, the wider title pass is not tried.
  EXPECT_EQ(matchedId(M::uniqueMatch(matcherEvidence("Twin", 2010), vetoed, true)), "none");
  // Only punctuation wants nothing.
  EXPECT_EQ(matchedId(M::uniqueMatch(matcherEvidence("!?."), matrix, true)), "none");
  EXPECT_FALSE(M::hasTitleMatch(matcherEvidence("!?."), matrix));
  // Names are compared normalised, so the dot and the lower case do not matter, but the whole name
  // must fit: "Matrix" alone, below, is no match.
  EXPECT_TRUE(M::hasTitleMatch(matcherEvidence("the.matrix"), matrix));
  EXPECT_FALSE(M::hasTitleMatch(matcherEvidence("Matrix"), matrix));
}

// Alternative titles from a table, counting the look-ups.
struct AliasTable {
  QMap<QString, QStringList> titles;
  // Ids in the order of the look-ups.
  QStringList asked;
};

// The id is taken by value, since a coroutine keeps its parameters in its frame and a reference
// could dangle there. The table is only pointed to and must outlive the task.
QCoro::Task<QStringList> aliasTableLookup(AliasTable* table, QString id) {
  table->asked.append(id);
  co_return table->titles.value(id);
}

std::optional<MatcherCandidate> runAliasMatch(const MediaNameEvidence& evidence,
                                              const QList<MatcherCandidate>& candidates,
                                              AliasTable* table, bool complete = true) {
  // The std::function is spelled out because the candidate type is deduced from this argument as
  // well, and deduction does not see through a lambda's conversion.
  RecognitionMatcher::AlternativeTitles<MatcherCandidate> lookup =
      [table](const MatcherCandidate& c) { return aliasTableLookup(table, c.id); };
  // Runs an event loop until the task is done, so the tests can stay ordinary functions.
  return QCoro::waitFor(
      RecognitionMatcher::aliasMatch(evidence, candidates, std::move(lookup), complete));
}

TEST(RecognitionMatcher, AliasMatchAsksAtMostThreeSameYearCandidates) {
  AliasTable table;
  table.titles = {{"1", {"Le Fabuleux Destin"}}, {"2", {"Amelie", "Amélie"}}, {"3", {}}};
  const QList<MatcherCandidate> three = {
      matcherCandidate("1", "A", 2001), matcherCandidate("2", "B", 2001),
      matcherCandidate("3", "C", 2001), matcherCandidate("4", "D", 1999)};
  EXPECT_EQ(matchedId(runAliasMatch(matcherEvidence("Amelie", 2001), three, &table)), "2");
  // Candidate 4 is dropped for its year before any look-up. Candidate 3 is still asked after 2 has
  // matched, because a second match would make the result none.
  EXPECT_EQ(table.asked, (QStringList{"1", "2", "3"}));

  table.asked.clear();
  const QList<MatcherCandidate> four = {
      matcherCandidate("1", "A", 2001), matcherCandidate("2", "B", 2001),
      matcherCandidate("3", "C", 2001), matcherCandidate("5", "E", 2001)};
  EXPECT_EQ(matchedId(runAliasMatch(matcherEvidence("Amelie", 2001), four, &table)), "none");
  EXPECT_TRUE(table.asked.isEmpty());

  // No year, an incomplete list, a title of punctuation only, or two counting candidates: none.
  EXPECT_EQ(matchedId(runAliasMatch(matcherEvidence("Amelie"), three, &table)), "none");
  EXPECT_EQ(matchedId(runAliasMatch(matcherEvidence("Amelie", 2001), three, &table, false)),
            "none");
  EXPECT_EQ(matchedId(runAliasMatch(matcherEvidence("!?", 2001), three, &table)), "none");
  EXPECT_TRUE(table.asked.isEmpty());
  // Candidates 1 and 2 now both bear the name, so the count reaches two and neither is taken.
  table.titles["1"] = {"amelie"};
  EXPECT_EQ(matchedId(runAliasMatch(matcherEvidence("Amelie", 2001), three, &table)), "none");
}

TEST(RecognitionMatcher, EpisodeByTitleNamesAClearlyBetterEpisode) {
  using M = RecognitionMatcher;
  const QMap<int, QStringList> breakingBad = {
      {1, {"Pilot"}}, {2, {"The Fly"}}, {3, {"Cats in the Bag..."}}};
  // The dots vanish in normalisation, so episode 3 equals the title while the expected episode 2
  // is "The Fly".
  EXPECT_EQ(M::episodeByTitle("Cats in the Bag", 2, breakingBad), 3);
  // Parts of a title split at ";" count on their own.
  EXPECT_EQ(M::episodeByTitle("The Fly", 1, {{1, {"Pilot"}}, {4, {"Bugs; The Fly"}}}), 4);
  // Two episodes score 1.0: no answer.
  EXPECT_EQ(M::episodeByTitle("Pilot", 3, {{1, {"Pilot (1)"}}, {2, {"Pilot (2)"}}, {3, {"X"}}}),
            std::nullopt);
  // The expected episode already scores as well as the best.
  EXPECT_EQ(M::episodeByTitle("Pilot", 1, {{1, {"Pilot"}}, {2, {"Pilot"}}}), std::nullopt);
  // Too short after normalisation.
  EXPECT_EQ(M::episodeByTitle("Ab", 1, {{1, {"X"}}, {2, {"Ab"}}}), std::nullopt);
  EXPECT_EQ(M::episodeByTitle("Rock & Roll", 1, {{1, {"Jazz"}}, {2, {"Rock and Roll"}}}), 2);
}

}  // namespace
