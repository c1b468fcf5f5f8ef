/*
 * Tests how a text is looked up by row id and language, and how languages map to and from their
 * codes. The tables are constexpr, so static_asserts check their rows against the enum while
 * compiling, and the run-time tests then read from two of the same tables. Tests that need another
 * current language set it through ScopedTextLanguage for one block or test.
 */
#include "core/l10n/text_table.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace cdl {
namespace {

// Each id names one way of filling a row; covers() holds only when the rows follow this order.
enum class Sample { Full, EnglishOnly, EmptyCells, HansOnly };

// EnglishOnly omits its Chinese cells while EmptyCells passes empty strings; both must fall back
// alike.
constexpr auto kSample = makeTextTable<Sample>({
    {Sample::Full, "Scan failed", "扫描失败", "掃描失敗"},
    {Sample::EnglishOnly, "Token expired"},
    {Sample::EmptyCells, "Connection verified", "", ""},
    {Sample::HansOnly, "Folder", "文件夹"},
});
static_assert(kSample.covers(Sample::HansOnly));

// A row out of order, a missing last row and a missing English cell are caught at compile time.
constexpr auto kSwapped = makeTextTable<Sample>({{Sample::EnglishOnly, "b"}, {Sample::Full, "a"}});
static_assert(!kSwapped.covers(Sample::EnglishOnly));
constexpr auto kShort = makeTextTable<Sample>({{Sample::Full, "a"}, {Sample::EnglishOnly, "b"}});
// Two rows for four ids: HansOnly would need the fourth.
static_assert(!kShort.covers(Sample::HansOnly));
constexpr auto kNoEnglish = makeTextTable<Sample>({{Sample::Full, nullptr, "甲"}});
static_assert(!kNoEnglish.covers(Sample::Full));

TEST(TextTable, EachLanguageFallsBackToEnglishWhereItsCellIsEmpty) {
  using L = TextLanguage;
  struct Case {
    Sample id;
    L language;
    const char* expected;
  } cases[] = {
      {Sample::Full, L::English, "Scan failed"},
      {Sample::Full, L::SimplifiedChinese, "扫描失败"},
      {Sample::Full, L::TraditionalChinese, "掃描失敗"},
      {Sample::EnglishOnly, L::SimplifiedChinese, "Token expired"},
      {Sample::EnglishOnly, L::TraditionalChinese, "Token expired"},
      {Sample::EmptyCells, L::SimplifiedChinese, "Connection verified"},
      {Sample::EmptyCells, L::TraditionalChinese, "Connection verified"},
      {Sample::HansOnly, L::SimplifiedChinese, "文件夹"},
      {Sample::HansOnly, L::TraditionalChinese, "Folder"},  // never the other Chinese form
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kSample.text(c.id, c.language), QString::fromUtf8(c.expected))
        << static_cast<int>(c.id) << " in " << textLanguageCode(c.language).toStdString();
  }
  EXPECT_EQ(kShort.text(Sample::HansOnly, L::English), QString());  // no row: no text
}

TEST(TextTable, WithoutALanguageTheCurrentOneIsRead) {
  EXPECT_EQ(kSample.text(Sample::Full), "Scan failed");  // English before any root view
  {
    test::ScopedTextLanguage hant(TextLanguage::TraditionalChinese);
    EXPECT_EQ(kSample.text(Sample::Full), "掃描失敗");
    EXPECT_EQ(kSample.text(Sample::EnglishOnly), "Token expired");
  }
  // Leaving the block must bring English back, or the setting would leak into later tests.
  EXPECT_EQ(currentTextLanguage(), TextLanguage::English);
}

TEST(TextLanguage, CodesNameTheChineseFormsAndAnEmptyCodeTheCurrentLanguage) {
  // Simplified Chinese is made current so that the empty code's result differs from the English
  // given for unknown codes.
  test::ScopedTextLanguage hans(TextLanguage::SimplifiedChinese);
  EXPECT_EQ(textLanguageFromCode(""), TextLanguage::SimplifiedChinese);
  EXPECT_EQ(textLanguageFromCode("zh-Hant"), TextLanguage::TraditionalChinese);
  EXPECT_EQ(textLanguageFromCode("zh-Hans"), TextLanguage::SimplifiedChinese);
  // Codes match exactly: a bare zh, an underscore or capitals give English, although Simplified
  // Chinese is current here.
  for (const char* other : {"en", "fr", "zh", "zh_Hant", "ZH-HANT"})
    EXPECT_EQ(textLanguageFromCode(other), TextLanguage::English) << other;
  for (TextLanguage l :
       {TextLanguage::English, TextLanguage::SimplifiedChinese, TextLanguage::TraditionalChinese})
    EXPECT_EQ(textLanguageFromCode(textLanguageCode(l)), l);
}

}  // namespace
}  // namespace cdl
