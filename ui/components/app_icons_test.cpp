/*
 * Checks that the embedded icon font loads, contains the listed icons and draws a plus at the
 * expected code point, by rendering it and sampling pixels.
 */
#include "ui/components/app_icons.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QImage>
#include <QPainter>

namespace cdl {
namespace {

QImage draw(char32_t codePoint) {
  QImage image(48, 48, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  paintIconGlyph(painter, codePoint, QRectF(0, 0, 48, 48), Qt::black);
  return image;
}

// Requires more than half opacity, so faint antialiased edges do not count as ink.
bool inked(const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)) > 128; }

TEST(AppIcons, TheEmbeddedLucideFontHasThePlusAt0xE13D) {
  // Stops here on failure, since an empty family would let the later checks run against some other
  // font.
  ASSERT_FALSE(appIconFamily().isEmpty());
  const QFontMetrics metrics(appIconFont(24));
  for (AppIcon icon :
       {AppIcon::Plus, AppIcon::House, AppIcon::FolderOpen, AppIcon::Settings,
        AppIcon::MessageCircle, AppIcon::Info, AppIcon::Loader, AppIcon::Inbox, AppIcon::Lock})
    EXPECT_TRUE(metrics.inFontUcs4(uint(icon))) << std::hex << uint(icon);
  // A plus: both strokes through the centre, the corners empty.
  const QImage plus = draw(0xE13D);
  // The four samples lie 14 pixels from the centre (24, 24), one on each arm.
  EXPECT_TRUE(inked(plus, 24, 10));
  EXPECT_TRUE(inked(plus, 24, 38));
  EXPECT_TRUE(inked(plus, 10, 24));
  EXPECT_TRUE(inked(plus, 38, 24));
  for (auto [x, y] : {std::pair{12, 12}, {36, 12}, {12, 36}, {36, 36}})
    EXPECT_FALSE(inked(plus, x, y)) << x << "," << y;
}

}  // namespace
}  // namespace cdl
