/*
 * Checks the clock texts and the clock parser against tables of inputs and expected results, with
 * the edge cases next to the plain ones. Times are written in seconds and turned into microseconds
 * by one helper, and each table failure prints the input that caused it.
 */
#include "features/player/model/player_time.h"

#include <gtest/gtest.h>

using namespace cdl::player;
using cdl::playback::Micros;

namespace {

Micros playerTimeSeconds(double s) { return Micros(qint64(s * 1000000)); }

}  // namespace

TEST(PlayerTime, FormatTimeTable) {
  // 5e9 seconds lies above the cap and so shares its text with 999999999, which is 277777 hours,
  // 46 minutes and 39 seconds. The -0.4 case truncates to zero, while -5 needs the clamp.
  const std::pair<double, const char*> cases[] = {
      {0, "00:00"},          {59.9, "00:59"},     {3599, "59:59"},
      {3600, "1:00:00"},     {-5, "00:00"},       {425, "07:05"},
      {3723, "1:02:03"},     {97200, "27:00:00"}, {999999999, "277777:46:39"},
      {5e9, "277777:46:39"}, {-0.4, "00:00"},     {65, "01:05"}};
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(formatTime(playerTimeSeconds(seconds)), QString::fromUtf8(text)) << seconds;
}

TEST(PlayerTime, FormatClockPadsHoursOnlyForLongMedia) {
  struct Case {
    double position, total;
    const char* text;
  };
  // 3900 of 3000 is a position past the end of short media: the total still picks the short shape,
  // so the hour appears as one digit.
  const Case cases[] = {
      {300, 7200, "00:05:00"},     {300, 3000, "05:00"},     {3900, 3000, "1:05:00"},
      {312, 3600, "00:05:12"},     {3723, 3600, "01:02:03"}, {442800, 3600, "123:00:00"},
      {312, 3599.999999, "05:12"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatClock(playerTimeSeconds(c.position), playerTimeSeconds(c.total)),
              QString::fromUtf8(c.text))
        << c.position << " of " << c.total;
}

TEST(PlayerTime, ParseClockTable) {
  const std::pair<const char*, std::optional<qint64>> cases[] = {
      {"", std::nullopt},
      {"  12:30 ", 750},
      {"1:2:3:4", std::nullopt},
      {"a:10", std::nullopt},
      {":30", std::nullopt},
      {"-5", std::nullopt},
      {"+5", 5},
      {"0", 0},
      {"1:75", 135},
      {"45", 45},
      {"1:23:45", 5025},
      {" 1 : 23 : 45 ", 5025},
      {"1:-2", std::nullopt},
      {"1.5", std::nullopt},
      {"12:", std::nullopt},
      {"++5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    const auto parsed = parseClock(QString::fromUtf8(text));
    if (!seconds) {
      EXPECT_FALSE(parsed) << text;
    } else {
      // The assertion ends the test here on failure, so the next line does not dereference an
      // empty optional.
      ASSERT_TRUE(parsed) << text;
      EXPECT_EQ(parsed->count(), *seconds * 1000000) << text;
    }
  }
}

TEST(PlayerTime, ClockLabelOfMilliseconds) {
  EXPECT_EQ(clockLabel(0), "00:00");
  EXPECT_EQ(clockLabel(65000), "01:05");
  EXPECT_EQ(clockLabel(3725000), "1:02:05");
  // One millisecond short of an hour must truncate, not round up to the next shape.
  EXPECT_EQ(clockLabel(3599999), "59:59");
}
