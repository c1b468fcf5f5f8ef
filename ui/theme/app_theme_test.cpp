/*
 * Checks how palettes become themes, the fallback colours, the spacing and motion tokens, and how
 * nested backgrounds inherit. Most checks compare a built theme with its palette table rather than
 * with literal colours, so retuning a palette doesn't break them. The background test shows and
 * grabs real widgets, so it needs a running QApplication.
 */
#include "ui/theme/app_theme.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QVBoxLayout>

#include "ui/theme/app_background.h"
#include "ui/tokens/app_motion.h"
#include "ui/tokens/app_semantic_colors.h"
#include "ui/tokens/app_spacing.h"

namespace cdl {
namespace {

TEST(AppThemeTest, PalettesFillTheColorRoles) {
  const AppTheme light = AppTheme::build(Brightness::Light);
  EXPECT_EQ(light.colors.background, paletteColors(AppPalette::Light)->background);
  const AppTheme systemDark = AppTheme::build(Brightness::Dark, AppPalette::System);
  EXPECT_EQ(systemDark.colors.background, paletteColors(AppPalette::Dark)->background);
  const PaletteColors& wmc = *paletteColors(AppPalette::Wmc);
  // Wmc is a dark palette built here with light brightness: the colours must follow the palette,
  // not the brightness argument.
  const AppTheme t = AppTheme::build(Brightness::Light, AppPalette::Wmc);
  EXPECT_EQ(t.colors.card, wmc.surface);
  EXPECT_EQ(t.colors.accent, wmc.surface);
  EXPECT_EQ(t.colors.ring, wmc.primary);
  EXPECT_EQ(t.colors.input, wmc.border);
  // QColor stores alpha as an integer, so 0.35 doesn't come back exactly.
  EXPECT_NEAR(t.colors.selection.alphaF(), wmc.selectionOpacity, 0.01);
  EXPECT_EQ(t.muted.color, wmc.mutedForeground);
  EXPECT_TRUE(t.muted.families.contains("Noto Sans CJK SC"));
  EXPECT_EQ(t.buttonHeight, 48);
  EXPECT_EQ(t.toastDurationMs, 5000);
  // The muted list has the SC family at index 3; pinning puts TC there and moves SC to 4.
  EXPECT_EQ(t.withLocaleFonts("zh_Hant").muted.families.indexOf("Noto Sans CJK TC") <
                t.withLocaleFonts("zh_Hant").muted.families.indexOf("Noto Sans CJK SC"),
            true);
  EXPECT_EQ(paletteMode(AppPalette::System), AppThemeMode::System);
  EXPECT_EQ(paletteMode(AppPalette::Light), AppThemeMode::Light);
  EXPECT_EQ(parsePalette("nonsense"), AppPalette::Dark);
  EXPECT_EQ(parsePalette("purplehaze"), AppPalette::PurpleHaze);
}

TEST(AppThemeTest, SemanticColoursFallBackToTheBuiltInDefaults) {
  AppTheme dark = AppTheme::build(Brightness::Dark);
  // With the custom map empty, the expected colours can only come from the defaults for the
  // theme's brightness.
  dark.colors.custom.clear();
  EXPECT_EQ(AppSemanticColors::fromTheme(dark).success, QColor("#86EFAC"));
  AppTheme light = AppTheme::build(Brightness::Light);
  light.colors.custom.clear();
  EXPECT_EQ(AppSemanticColors::fromTheme(light).success, QColor("#166534"));
  EXPECT_EQ(AppSemanticColors::fromTheme(light).infoSurface, QColor("#DBEAFE"));
}

TEST(AppThemeTest, SpacingAndMotionTokens) {
  // Widths 599 and 600 sit on either side of the step from 16 to 24 pixel insets.
  EXPECT_EQ(AppSpacing::page(599).left(), 16);
  EXPECT_EQ(AppSpacing::page(600).top(), 24);
  EXPECT_EQ(AppMotion::duration(200), 200);
  AppMotion::setAnimationsDisabled(true);
  EXPECT_EQ(AppMotion::duration(200), 0);
  // The switch outlasts the call, so it is reset for tests that run later in the same process.
  AppMotion::setAnimationsDisabled(false);
}

TEST(AppThemeTest, NestedBackgroundsRepeatTheRootGradient) {
  QWidget window;
  window.resize(200, 200);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  // Black must not show: with two gradient colours the plain colour is ignored.
  auto* root = new AppBackground(&window, BackgroundDecoration{Qt::black, {Qt::red, Qt::blue}});
  layout->addWidget(root);
  auto* inner = new QVBoxLayout(root);
  inner->setContentsMargins(0, 0, 0, 0);
  auto* middle = new AppBackground(root);
  inner->addWidget(middle);
  auto* innermost = new QVBoxLayout(middle);
  innermost->setContentsMargins(0, 0, 0, 0);
  auto* page = new AppBackground(middle);
  innermost->addWidget(page);
  window.show();
  // Neither page nor middle has a decoration, so the lookup climbs two levels to root.
  EXPECT_EQ(page->effectiveDecoration().gradient.size(), 2);
  const QImage image = window.grab().toImage();
  // With zero margins the page covers the whole window. Pixel (2, 2) lies about 1% along the
  // diagonal, so it is nearly pure red, and (197, 197) is nearly pure blue.
  EXPECT_GT(qRed(image.pixel(2, 2)), 200);
  EXPECT_GT(qBlue(image.pixel(197, 197)), 200);

  // No parent and no provider, so the lookup ends at the dark theme's background.
  AppBackground plain(nullptr);
  EXPECT_EQ(plain.effectiveDecoration().color, AppTheme::dark().colors.background);
  EXPECT_TRUE(plain.effectiveDecoration().gradient.isEmpty());
}

}  // namespace
}  // namespace cdl
