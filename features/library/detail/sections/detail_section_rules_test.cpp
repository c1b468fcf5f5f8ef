/*
 * Pins the text and fallback rules of the detail sections with literal JSON and no widgets. Each
 * test builds its own input and shares nothing with the others. Much of the input is malformed on
 * purpose, since the rules promise an absent or empty result for it and later sections rely on
 * that.
 */
#include "features/library/detail/sections/detail_section_rules.h"

// First in its unity batch: the tests after it await futures, and g++ keeps the first answer to
// whether a future is awaitable.
#include <QCoroFuture>

#include <gtest/gtest.h>

#include "tests/support/qt_printers.h"

namespace cdl {
namespace {

using namespace std::chrono_literals;

// The rows cover both sides of the one-hour change of format, the clamp of negative durations,
// truncation just below a full second and hours beyond a day.
TEST(DetailSectionRules, FileTimeTable) {
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {1h, "1:00:00"}, {59min + 59s, "59:59"}, {5min + 7s, "05:07"},   {1h + 2min + 3s, "1:02:03"},
      {0ms, "00:00"},  {-5s, "00:00"},         {59s + 999ms, "00:59"}, {25h, "25:00:00"},
  };
  for (const auto& [duration, expected] : cases) {
    // The count in milliseconds names the failing row, as all rows share this line.
    EXPECT_EQ(detailFileTime(duration), QString::fromLatin1(expected)) << duration.count();
  }
}

TEST(DetailSectionRules, EpisodeChipsByBlocksOfTen) {
  auto labels = [](int count) {
    QStringList out;
    for (const EpisodeChip& chip : detailEpisodeChips(count)) out << chip.label;
    return out;
  };
  EXPECT_TRUE(labels(0).isEmpty());
  // Ten episodes still fill just one block, so the first chips appear at eleven.
  EXPECT_TRUE(labels(10).isEmpty());
  // A last block of one episode keeps the range form with the same number twice.
  EXPECT_EQ(labels(11), (QStringList{"1-10", "11-11"}));
  EXPECT_EQ(labels(23), (QStringList{"1-10", "11-20", "21-23"}));
  const QList<EpisodeChip> chips = detailEpisodeChips(23);
  EXPECT_EQ(chips[0].offset, 0.0);
  // The second block starts after ten cards of 233 each, the third after twenty.
  EXPECT_EQ(chips[1].offset, 2330.0);
  EXPECT_EQ(chips[2].offset, 4660.0);
}

TEST(DetailSectionRules, InitialIsFirstGraphemeUpperCased) {
  EXPECT_EQ(detailPersonInitial("  ada lovelace"), "A");
  EXPECT_EQ(detailPersonInitial(""), "?");
  // Blanks alone count as an empty name, because trimming comes before the check.
  EXPECT_EQ(detailPersonInitial("   "), "?");
  EXPECT_EQ(detailPersonInitial("张艺谋"), "张");
  // e + combining acute is one grapheme: both code units stay together.
  EXPECT_EQ(detailPersonInitial(QString::fromUtf8("e\xCC\x81mile")),
            QString::fromUtf8("E\xCC\x81"));
  // A character outside the BMP is one grapheme of two UTF-16 units.
  EXPECT_EQ(detailPersonInitial(QString::fromUtf8("\xF0\x9F\x98\x80 x")),
            QString::fromUtf8("\xF0\x9F\x98\x80"));
}

TEST(DetailSectionRules, PeopleAreTwoDirectorsThenThirtyCast) {
  // The number 7 takes the second director position, and only D1 has a profile, so the name lookup
  // is tested as well.
  OrderedJson fields = {{"directors", {"D1", 7, "D2", "D3"}},
                        {"directorProfiles", {{"D1", "https://image.example/t/p/w185/d1.jpg"}}},
                        {"cast", OrderedJson::array()}};
  // These two entries yield no person but use up two of the thirty positions. That leaves 28 of
  // the forty actors, numbers 0 to 27.
  fields["cast"].push_back({{"role", "nameless"}});
  fields["cast"].push_back("not a map");
  for (int i = 0; i < 40; ++i) {
    fields["cast"].push_back(
        {{"name", "Actor " + std::to_string(i)}, {"role", "Role"}, {"profile", "/p.jpg"}});
  }
  const QList<DetailPerson> people = detailPeople(fields, "Director");
  // The first two members are taken before non-texts are skipped: 7 drops out, D2 is not reached.
  ASSERT_EQ(people.size(), 1 + 28);
  EXPECT_EQ(people[0].name, "D1");
  EXPECT_EQ(people[0].role, "Director");
  EXPECT_EQ(people[0].photo, "https://image.example/t/p/w185/d1.jpg");
  EXPECT_EQ(people[1].name, "Actor 0");
  EXPECT_EQ(people.last().name, "Actor 27");

  // A cast that is a text instead of a list is ignored without affecting the directors. With no
  // profiles given, their photos stay absent.
  const OrderedJson plain = {{"directors", {"A", "B", "C"}}, {"cast", "wrong shape"}};
  const QList<DetailPerson> two = detailPeople(plain, "Director");
  ASSERT_EQ(two.size(), 2);
  EXPECT_EQ(two[1].name, "B");
  EXPECT_FALSE(two[1].photo);
  EXPECT_TRUE(detailPeople(OrderedJson::object(), "Director").isEmpty());
}

TEST(DetailSectionRules, PersonPhotoNeedsAnAbsoluteAddress) {
  DetailPerson person{"A", QString("https://image.example/t/p/w185/abc.jpg"), std::nullopt};
  const auto photo = detailPersonPhoto(person);
  ASSERT_TRUE(photo);
  // The id keeps only the file name, while the remote address stays complete.
  EXPECT_EQ(photo->id, "tmdb:profile:abc.jpg");
  EXPECT_EQ(photo->type, "profile");
  EXPECT_EQ(photo->remote, QUrl("https://image.example/t/p/w185/abc.jpg"));
  // The second address has no scheme and the last has a scheme but no host; every one must end
  // without a descriptor.
  for (const char* bad : {"", "/relative/path.jpg", "not an address", "http://"}) {
    person.photo = QString::fromLatin1(bad);
    EXPECT_FALSE(detailPersonPhoto(person)) << bad;
  }
  EXPECT_EQ(detailPersonLabel({"A", std::nullopt, QString("Lead")}), "A, Lead");
  EXPECT_EQ(detailPersonLabel({"A", std::nullopt, std::nullopt}), "A");
}

TEST(DetailSectionRules, DateFallsBackToYear) {
  const QLocale en(QLocale::English, QLocale::UnitedStates);
  const OrderedJson dated = {{"airDate", "2019-05-31"}, {"year", 2019}};
  // Expected texts come from QLocale itself, so the test does not depend on the exact short format
  // of the installed locale data.
  EXPECT_EQ(detailDateText(dated, en), en.toString(QDate(2019, 5, 31), QLocale::ShortFormat));
  const QLocale hant("zh_Hant");
  EXPECT_EQ(detailDateText(dated, hant), hant.toString(QDate(2019, 5, 31), QLocale::ShortFormat));
  // Shows that the locale passed in is really used: the same date must read differently in the
  // two.
  EXPECT_NE(detailDateText(dated, hant), detailDateText(dated, en));
  // A day-first date is not ISO, so the year is shown instead, whether it is stored as a number or
  // as a text.
  EXPECT_EQ(detailDateText({{"airDate", "31/05/2019"}, {"year", 2019}}, en), "2019");
  EXPECT_EQ(detailDateText({{"airDate", "soon"}, {"year", "2019"}}, en), "2019");
  EXPECT_EQ(detailDateText({{"airDate", "soon"}, {"year", nullptr}}, en), "");
  EXPECT_EQ(detailDateText(OrderedJson::object(), en), "");
}

TEST(DetailSectionRules, GenresRuntimeAndValues) {
  // The empty text and the number separate the two genre functions: the joined text keeps both
  // within its first four, the list drops both and goes on to "Extra".
  const OrderedJson fields = {{"genres", {"Drama", "", 3, "Crime", "War", "Extra"}},
                              {"runtime", 48},
                              {"certification", "TV-MA"}};
  EXPECT_EQ(detailGenreText(fields), "Drama,,3,Crime");
  EXPECT_EQ(detailGenres(fields), (QStringList{"Drama", "Crime", "War", "Extra"}));
  EXPECT_EQ(detailRuntimeMinutes(fields), 48);
  // Zero and negative values fail the lower bound; the fraction and the text fail the type check.
  for (const OrderedJson& runtime :
       {OrderedJson(0), OrderedJson(-3), OrderedJson(47.5), OrderedJson("48")}) {
    EXPECT_FALSE(detailRuntimeMinutes({{"runtime", runtime}})) << runtime.dump();
  }
  EXPECT_EQ(detailValueText(fields, "certification"), "TV-MA");
  // A number is shown in its JSON form. A null value and a missing key both give none.
  EXPECT_EQ(detailValueText({{"certification", 12}}, "certification"), "12");
  EXPECT_FALSE(detailValueText({{"certification", nullptr}}, "certification"));
  EXPECT_FALSE(detailValueText(fields, "overview"));
}

}  // namespace
}  // namespace cdl
