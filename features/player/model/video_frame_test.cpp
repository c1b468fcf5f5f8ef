/*
 * Table-driven checks of the plain functions and value types that decide how large a video is
 * drawn. Zoom stepping and layout are each run through a list of inputs with expected results, so
 * a new rule is covered by adding a row. The last test covers how the settings and layout types
 * copy, compare, hash and print, and how aspect ratio indexes map to labels and numbers.
 */
#include "features/player/model/video_frame.h"

#include <gtest/gtest.h>

#include <QSet>
#include <cmath>
#include <limits>

using namespace cdl::player;

TEST(VideoFrame, NextZoomStepTable) {
  struct Case {
    double zoom;
    bool reverse;
    double next;
  };
  const Case cases[] = {
      {1.0, false, 2.0},  {2.0, false, 0.25},
      {0.25, true, 2.0},  {1.5, false, 2.0},
      {1.5, true, 0.5},   {0.5000000001, false, 1.0},
      {0.25, false, 0.5}, {0.5, false, 1.0},
      {2.0, true, 1.0},   {1.0, true, 0.5},
      {0.5, true, 0.25},  {std::numeric_limits<double>::quiet_NaN(), false, 2.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nextZoomStep(c.zoom, c.reverse), c.next) << c.zoom << (c.reverse ? " back" : "");
}

// A forced aspect ratio is expressed as a frame in the video's own ratio plus a horizontal scale.
// For 4:3 in the square the height is 750 and the 16:9 width is 1333.33; times 0.75 that shows
// 1000 wide.
TEST(VideoFrame, LayoutVideoTable) {
  struct Case {
    QSizeF area;
    std::optional<QSizeF> video;
    VideoFrameSettings settings;
    QSizeF size;
    double scaleX;
  };
  const QSizeF hd(1920, 1080);
  const Case cases[] = {
      // The default, and no video size yet: the whole area.
      {{800, 450}, hd, {}, {800, 450}, 1.0},
      {{800, 450}, std::nullopt, {VideoFitMode::fill, 2, 2.0}, {800, 450}, 1.0},
      {{800, 450}, QSizeF(0, 1080), {VideoFitMode::fill, 2, 2.0}, {800, 450}, 1.0},
      {{0, 450}, hd, {VideoFitMode::fill, 2, 2.0}, {0, 450}, 1.0},
      // 4:3 in a square: fit gives a 1000 x 750 frame, fill 1333.33 x 1000.
      {{1000, 1000}, hd, {VideoFitMode::fit, 2, 1.0}, {1333.3333333333333, 750}, 0.75},
      {{1000, 1000}, hd, {VideoFitMode::fill, 2, 1.0}, {1777.7777777777778, 1000}, 0.75},
      // Own pixel size, doubled, whatever the area.
      {{300, 200}, QSizeF(1280, 720), {VideoFitMode::original, 0, 2.0}, {2560, 1440}, 1.0},
      // Fit at zoom 2 keeps the video's ratio and doubles the letterboxed frame.
      {{1000, 1000}, hd, {VideoFitMode::fit, 0, 2.0}, {2000, 1125}, 1.0},
  };
  for (const auto& c : cases) {
    const VideoLayout layout = layoutVideo(c.area, c.video, c.settings);
    EXPECT_NEAR(layout.size.width(), c.size.width(), 1e-9) << layout.toString().toStdString();
    EXPECT_NEAR(layout.size.height(), c.size.height(), 1e-9) << layout.toString().toStdString();
    EXPECT_NEAR(layout.scaleX, c.scaleX, 1e-12) << layout.toString().toStdString();
    // Ratio changes act on the width alone, so the vertical scale is exactly 1 in each row.
    EXPECT_EQ(layout.scaleY, 1.0);
  }
}

TEST(VideoFrame, SettingsValueSemantics) {
  const VideoFrameSettings base;
  EXPECT_TRUE(base.isDefault());
  // An argument left empty keeps the old value, which is why index 3 arrives with fit and zoom 1.0
  // unchanged.
  EXPECT_EQ(base.copyWith(std::nullopt, 3), (VideoFrameSettings{VideoFitMode::fit, 3, 1.0}));
  EXPECT_EQ(base.copyWith(VideoFitMode::fill).copyWith(std::nullopt, std::nullopt, 0.5),
            (VideoFrameSettings{VideoFitMode::fill, 0, 0.5}));
  EXPECT_FALSE(base.copyWith(std::nullopt, std::nullopt, 2.0).isDefault());
  // Three items go in but two are equal, so equality and hash together must leave two.
  QSet<VideoFrameSettings> set{base, base.copyWith(VideoFitMode::fill), base};
  EXPECT_EQ(set.size(), 2);
  // 0.0 and -0.0 compare equal as doubles, so their hashes must match or a set could hold both.
  EXPECT_EQ(qHash(VideoFrameSettings{VideoFitMode::fit, 0, 0.0}),
            qHash(VideoFrameSettings{VideoFitMode::fit, 0, -0.0}));
  EXPECT_EQ(videoAspectLabel(5), "2.21:1");
  EXPECT_EQ(videoAspectLabel(0), "");
  EXPECT_EQ(videoAspectLabel(9), "");
  EXPECT_EQ(videoAspectRatio(1), 16.0 / 9.0);
  // Index 0 has no ratio of its own: the label is empty and the optional holds nothing.
  EXPECT_FALSE(videoAspectRatio(0));
  // Layouts compare by size and horizontal scale.
  EXPECT_EQ((VideoLayout{{10, 10}, 0.5, 1.0}), (VideoLayout{{10, 10}, 0.5, 2.0}));
  EXPECT_EQ((VideoLayout{{1333.3333, 750}, 0.75, 1.0}).toString(),
            "VideoLayout(Size(1333.3, 750.0), ×0.75, ×1.0)");
}
