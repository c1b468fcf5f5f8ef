/*
 * Checks the header height, the wide limit and the version label as plain input and output,
 * without creating a widget.
 */
#include "features/library/detail/page/media_detail_layout.h"

#include <gtest/gtest.h>

namespace cdl {
namespace {

TEST(MediaDetailLayoutRules, HeaderHeightFollowsWidthHeightAndHero) {
  struct Case {
    int width, height;
    bool hero;
    int header;
    bool wide;
  };
  // Widths 639 and 640 lie on either side of the wide limit. 1000 × 9 / 16 is 562.5, cut to 562;
  // 1280 asks for 720, but 600 × 0.85 holds it to 510.
  const Case cases[] = {
      {640, 800, false, 420, true},  {639, 800, false, 300, false},
      {1000, 900, true, 562, true},  // width × 9 / 16
      {1280, 600, true, 510, true},  // at most 85 % of the height
      {400, 900, true, 260, false},  // at least 260
      {800, 200, true, 260, true},   // 85 % of the height below 260: the lower bound wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " hero " << c.hero);
    EXPECT_EQ(MediaDetailLayout::headerHeight(c.width, c.height, c.hero), c.header);
    EXPECT_EQ(MediaDetailLayout::isWide(c.width), c.wide);
  }
}

TEST(MediaDetailLayoutRules, VersionLabelJoinsSizeAndResourceLabel) {
  // 1536 bytes are 1.5 × 1024, hence "1.5 KB" below.
  MediaVersion sized{"r", "a.mkv", {"lib", "/a.mkv"}, 1536};
  MediaVersion unsized{"r", "a.mkv", {"lib", "/a.mkv"}, std::nullopt};
  EXPECT_EQ(mediaVersionLabel(sized, "Local"), "1.5 KB · Local");
  EXPECT_EQ(mediaVersionLabel(sized, ""), "1.5 KB");
  EXPECT_EQ(mediaVersionLabel(unsized, "Local"), "Local");
}

}  // namespace
}  // namespace cdl
