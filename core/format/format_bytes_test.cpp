/*
 * Checks the size texts on both sides of the unit limits, including past the largest unit, where
 * the number grows instead.
 */
#include "core/format/format_bytes.h"

#include <gtest/gtest.h>

namespace cdl {

TEST(FormatBytes, StepsThroughTheUnitsAndStopsAtTerabytes) {
  const qint64 k = 1024;
  const struct {
    qint64 bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {k, "1.0 KB"},
      {1536, "1.5 KB"},
      {k * k - 1, "1024.0 KB"},  // rounds up without moving to the next unit
      {k * k, "1.0 MB"},
      {k * k * k * 3 / 2, "1.5 GB"},
      {k * k * k * k, "1.0 TB"},
      {k * k * k * k * k, "1024.0 TB"},
  };
  // Streams the byte count so a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), QString(c.text)) << c.bytes;
}

}  // namespace cdl
