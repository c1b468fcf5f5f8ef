#include <gtest/gtest.h>

#include <QPixmapCache>

#include <QAccessible>
#include <QCursor>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmapCache>
#include <QTest>
#include <QVBoxLayout>

#include "tests/support/ui_host.h"
#include "ui/adaptive/app_experience.h"
#include "ui/components/app_text.h"
#include "ui/components/media_shelf.h"
#include "ui/components/media_tiles.h"
#include "ui/tokens/app_motion.h"
#include "ui/tokens/app_text_scale.h"
#include "ui/tv/tv_action.h"

namespace cdl {
namespace {

// Stands in for the library's artwork view: a painted gradient that fills its box.
class ShelfTestArtwork : public QWidget {
 public:
  explicit ShelfTestArtwork(int hue) : hue_(hue) { setObjectName("test-artwork"); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient g(0, 0, width(), height());
    g.setColorAt(0, QColor::fromHsv(hue_ % 360, 160, 220));
    g.setColorAt(1, QColor::fromHsv((hue_ + 60) % 360, 200, 90));
    p.fillRect(rect(), g);
  }

 private:
  int hue_;
};

// Moves the pointer to a point of a window, through the window as a mouse does it. The cursor
// position moves too: enter and leave events Qt makes itself (a widget under the pointer hides)
// are computed from it.
void shelfPointerTo(QWidget* window, QPoint point) {
  QCursor::setPos(window->mapToGlobal(point));
  QTest::mouseMove(window->windowHandle(), point);
  QApplication::processEvents();
}

// Animations off for one test (paging then jumps, hover looks apply at once).
struct ShelfReducedMotion {
  ShelfReducedMotion() { AppMotion::setAnimationsDisabled(true); }
  ~ShelfReducedMotion() { AppMotion::setAnimationsDisabled(false); }
};

struct ShelfTelevision {
  ShelfTelevision() { AppExperience::setTelevisionForTesting(true); }
  ~ShelfTelevision() { AppExperience::setTelevisionForTesting(false); }
};

// A window of a given width holding one poster shelf of `count` tiles (120 wide: stride 140).
struct ShelfWindow {
  test::UiHost host;
  QWidget* page = new QWidget;
  MediaShelf* shelf = nullptr;
  QList<int> tapped;
  int built = 0;
  int actions = 0;

  ShelfWindow(int count, int width, Brightness brightness = Brightness::Dark,
              const QString& locale = "en")
      : host(brightness, locale) {
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    MediaShelfOptions options;
    options.title = locale == "en" ? "Recently added" : QStringLiteral("最近新增");
    options.actionLabel = locale == "en" ? "All · 24" : QStringLiteral("全部 · 24");
    options.onAction = [this] { ++actions; };
    options.itemCount = count;
    options.itemWidth = 120;
    options.artworkHeight = 180;
    options.itemBuilder = [this](int i) { return posterAt(i); };
    shelf = new MediaShelf(options);
    column->addWidget(shelf);
    column->addStretch(1);
    host.resize(width, 420);
    host.showPage(page);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&host));
    leave();
  }

  QWidget* posterAt(int i) {
    ++built;
    PosterTileOptions o;
    o.title = QStringLiteral("Film %1").arg(i);
    o.subtitle = "2024 · Film";
    o.onTap = [this, i] { tapped.append(i); };
    return new PosterTile(o);
  }

  QPoint inWindow(QWidget* w, QPoint local) const { return w->mapTo(&host, local); }
  // The pointer moves over a point of a widget, through the window as a mouse does it.
  void pointAt(QWidget* w, QPoint local) { shelfPointerTo(&host, inWindow(w, local)); }
  void clickAt(QWidget* w, QPoint local) {
    QTest::mouseClick(host.windowHandle(), Qt::LeftButton, {}, inWindow(w, local));
    QApplication::processEvents();
  }
  void hoverLine() { pointAt(shelf->lineArea(), {shelf->lineArea()->width() / 2, 60}); }
  void leave() { pointAt(page, {5, page->height() - 5}); }
};

TEST(ShelfMetricsTest, CaptionHeightFollowsTextScaleAndExperience) {
  struct Row {
    double scale;
    bool television;
    double height;
  };
  const Row rows[] = {
      {1.0, false, 15 * 1.35 + 10 + 12.5 * 1.35},  // 47.125
      {1.0, true, 20 * 1.35 + 10 + 17 * 1.35},
      {1.5, false, 15 * 1.5 * 1.35 + 10 + 12.5 * 1.5 * 1.35},
  };
  for (const Row& row : rows) {
    EXPECT_DOUBLE_EQ(ShelfMetrics::captionHeight(row.scale, row.television), row.height)
        << row.scale << " " << row.television;
  }
  EXPECT_DOUBLE_EQ(ShelfMetrics::captionHeight(1.0, false), 47.125);
  // The shelf's line reserves it: artwork + caption + 4, growing with the text scale.
  AppTextScale::setFactor(1.5);
  ShelfWindow large(3, 800);
  EXPECT_EQ(large.shelf->lineArea()->height(), int(std::ceil(180 + 65.6875 + 4)));
  AppTextScale::setFactor(1.0);
  ShelfWindow normal(3, 800);
  EXPECT_EQ(normal.shelf->lineArea()->height(), int(std::ceil(180 + 47.125 + 4)));
}

TEST(MediaShelfPagingTest, PagesByWholeTilesThatFitAndLandsOnTileBoundaries) {
  const int stride = 140;
  struct PageRow {
    double visible;  // width between the insets, in strides
    int tiles;
  };
  for (const PageRow& row : {PageRow{5.4, 5}, PageRow{0.4, 1}, PageRow{1.0, 1}, PageRow{0.0, 1}}) {
    EXPECT_EQ(MediaShelf::tilesPerPage(24 + row.visible * stride + 24, 24, 24, stride), row.tiles)
        << row.visible;
  }
  struct TargetRow {
    double offset;  // strides
    int direction;
    double max;     // strides
    double target;  // strides
  };
  const TargetRow targets[] = {
      {2.6, +1, 100, 8},    // 3 + 5
      {2.6, -1, 100, 0},    // 3 - 5, clamped to the start
      {2.5, +1, 100, 8},    // halves round away from zero
      {2.6, +1, 6.5, 6.5},  // clamped to the end
      {7.0, -1, 100, 2},
  };
  for (const TargetRow& row : targets) {
    EXPECT_DOUBLE_EQ(
        MediaShelf::pageTarget(row.offset * stride, row.direction, 5, stride, 0, row.max * stride),
        row.target * stride)
        << row.offset << " " << row.direction;
  }
}

TEST(MediaShelfTest, ArrowsShowOnlyWhileHoveredAndOnlyTowardsWhereTheLineCanGo) {
  ShelfReducedMotion reduced;
  // 24 + 5.4 strides + 24 wide: five tiles per page.
  ShelfWindow w(20, 48 + int(5.4 * 140));
  MediaShelf* shelf = w.shelf;
  EXPECT_FALSE(shelf->hovering());
  EXPECT_FALSE(shelf->nextArrow()->shown());
  w.hoverLine();
  ASSERT_TRUE(shelf->hovering());
  EXPECT_FALSE(shelf->previousArrow()->shown());
  EXPECT_TRUE(shelf->nextArrow()->shown());
  EXPECT_DOUBLE_EQ(shelf->nextArrow()->opacity(), 1.0);

  w.clickAt(shelf->nextArrow()->button(), shelf->nextArrow()->button()->rect().center());
  EXPECT_EQ(shelf->scrollOffset(), 5 * 140);  // jumped: reduced motion
  EXPECT_TRUE(shelf->previousArrow()->shown());
  EXPECT_TRUE(shelf->nextArrow()->shown());

  shelf->setScrollOffset(shelf->maxScrollOffset());
  QApplication::processEvents();
  EXPECT_TRUE(shelf->previousArrow()->shown());
  EXPECT_FALSE(shelf->nextArrow()->shown());

  w.leave();
  EXPECT_FALSE(shelf->hovering());
  EXPECT_FALSE(shelf->previousArrow()->shown());

  // Keyboard: a focused arrow pages on Enter and shows its hovered look.
  w.hoverLine();
  shelf->setScrollOffset(0);
  Hoverable* next = shelf->nextArrow()->button();
  QTest::keyClick(&w.host, Qt::Key_Shift);  // a keyboard user
  next->setFocus(Qt::TabFocusReason);
  EXPECT_TRUE(next->hovered());
  QTest::keyClick(next, Qt::Key_Return);
  EXPECT_EQ(shelf->scrollOffset(), 5 * 140);
  QTest::keyClick(next, Qt::Key_Space);
  EXPECT_EQ(shelf->scrollOffset(), 10 * 140);
}

TEST(MediaShelfTest, AShelfWhoseTilesAllFitShowsNoArrows) {
  ShelfWindow w(3, 800);
  w.hoverLine();
  ASSERT_TRUE(w.shelf->hovering());
  EXPECT_FALSE(w.shelf->canScrollBack());
  EXPECT_FALSE(w.shelf->canScrollForward());
  EXPECT_FALSE(w.shelf->previousArrow()->shown());
  EXPECT_FALSE(w.shelf->nextArrow()->shown());
  // A count that no longer fits updates the arrows without any scrolling.
  w.shelf->setItemCount(30);
  EXPECT_TRUE(w.shelf->canScrollForward());
  EXPECT_TRUE(w.shelf->nextArrow()->shown());
}

TEST(MediaShelfTest, PagingAnimatesToATileBoundary) {
  ShelfWindow w(40, 48 + int(5.4 * 140));
  w.hoverLine();
  w.shelf->setScrollOffset(int(2.6 * 140));
  w.clickAt(w.shelf->nextArrow()->button(), w.shelf->nextArrow()->button()->rect().center());
  EXPECT_TRUE(w.shelf->animating());
  EXPECT_TRUE(test::waitUntil([&] { return !w.shelf->animating(); }));
  EXPECT_EQ(w.shelf->scrollOffset(), 8 * 140);
}

TEST(MediaShelfTest, BuildsOnlyTilesNearTheViewAndDropsThoseFarOutOfIt) {
  ShelfReducedMotion reduced;
  ShelfWindow w(200, 800);
  MediaShelf* shelf = w.shelf;
  // 800 px show about six tiles; the shelf builds those and a small margin, not 200.
  EXPECT_LE(shelf->builtTileCount(), 12);
  EXPECT_TRUE(shelf->tileAt(0));
  EXPECT_FALSE(shelf->tileAt(100));
  QPointer<QWidget> first = shelf->tileAt(0);
  shelf->setScrollOffset(100 * 140);
  QApplication::processEvents();
  ASSERT_TRUE(shelf->tileAt(100));
  EXPECT_EQ(shelf->tileAt(100)->geometry().x(), 24);
  EXPECT_FALSE(shelf->tileAt(0));
  EXPECT_TRUE(test::waitUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return !first;
  }));  // deleted, not hidden
  EXPECT_LE(shelf->builtTileCount(), 16);
  const int before = w.built;
  // Back again: tile 0 is asked of the builder anew.
  shelf->setScrollOffset(0);
  QApplication::processEvents();
  EXPECT_TRUE(shelf->tileAt(0));
  EXPECT_GT(w.built, before);
}

TEST(MediaShelfTest, AFocusedTileScrollsIntoView) {
  ShelfWindow w(20, 800);
  // Tiles 0..5 are in view (24 + 6 × 140 > 800 − 24): the seventh is partly hidden.
  QWidget* seventh = w.shelf->tileAt(6);
  ASSERT_TRUE(seventh);
  auto* action = seventh->findChild<Hoverable*>("poster-tile-action");
  ASSERT_TRUE(action);
  w.host.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w.host));
  action->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), action);
  EXPECT_EQ(seventh->geometry().right() + 1, 800 - 24);
  EXPECT_TRUE(w.shelf->canScrollBack());
}

TEST(MediaShelfTest, AClickOnAnInvisibleArrowReachesTheTileUnderIt) {
  ShelfWindow w(20, 800);
  w.hoverLine();
  ShelfArrow* previous = w.shelf->previousArrow();
  ASSERT_FALSE(previous->shown());  // at the start
  EXPECT_DOUBLE_EQ(previous->opacity(), 0.0);
  // The circle's left edge is at max(24 − 22, 4) = 4: over the first tile (from 24).
  const QPoint onArrow = previous->button()->geometry().center();
  const QPoint inLine = previous->mapTo(w.shelf->lineArea(), onArrow);
  ASSERT_GE(inLine.x(), 24);
  w.clickAt(w.shelf->lineArea(), inLine);
  EXPECT_EQ(w.tapped, QList<int>{0});
  EXPECT_EQ(w.shelf->scrollOffset(), 0);
  // Shown, the same spot is the arrow's.
  w.shelf->setScrollOffset(3 * 140);
  QApplication::processEvents();
  ASSERT_TRUE(previous->shown());
  w.tapped.clear();
  w.clickAt(w.shelf->lineArea(), inLine);
  EXPECT_TRUE(w.tapped.isEmpty());
}

TEST(MediaShelfTest, HeaderLinkActsOnClickEnterAndSpaceAndLooksHoveredWhileFocused) {
  ShelfWindow w(3, 800);
  Hoverable* link = w.shelf->header()->link();
  EXPECT_EQ(link->accessibleName(), "All · 24");
  QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(link);
  ASSERT_TRUE(a11y);
  EXPECT_EQ(a11y->role(), QAccessible::Button);
  auto* label = link->findChild<ElidedText*>("shelf-link-label");
  ASSERT_TRUE(label);
  const AppTheme& theme = AppTheme::of(link);
  EXPECT_EQ(label->palette().color(QPalette::WindowText), theme.colors.mutedForeground);
  w.clickAt(link, link->rect().center());
  EXPECT_EQ(w.actions, 1);
  // The click's focus shows no highlight; focus moved by a keyboard user does.
  w.leave();
  EXPECT_FALSE(link->hovered());
  QTest::keyClick(&w.host, Qt::Key_Shift);
  link->clearFocus();
  link->setFocus(Qt::TabFocusReason);
  EXPECT_TRUE(link->hovered());
  EXPECT_EQ(label->palette().color(QPalette::WindowText), theme.colors.foreground);
  QTest::keyClick(link, Qt::Key_Return);
  QTest::keyClick(link, Qt::Key_Space);
  EXPECT_EQ(w.actions, 3);
  link->clearFocus();
  EXPECT_FALSE(link->hovered());
}

TEST(MediaShelfTest, TelevisionBuildsEveryTileAsAnActionWithoutArrowsOnATallerLine) {
  ShelfTelevision television;
  ShelfWindow w(30, 800);
  EXPECT_FALSE(w.shelf->previousArrow());
  EXPECT_FALSE(w.shelf->nextArrow());
  EXPECT_EQ(w.shelf->builtTileCount(), 30);
  EXPECT_EQ(w.built, 30);
  // 12 instead of 4 under the caption: 8 more than the desktop line with the same caption.
  const double caption = ShelfMetrics::captionHeight(1.0, true);
  EXPECT_EQ(w.shelf->lineHeight(), int(std::ceil(180 + caption + 12)));
  EXPECT_EQ(w.shelf->lineHeight() - int(std::ceil(180 + caption + 4)), 8);
  auto* tile = qobject_cast<PosterTile*>(w.shelf->tileAt(29));
  ASSERT_TRUE(tile);
  TvAction* action = tile->hoverable()->tvAction();
  ASSERT_TRUE(action);
  EXPECT_EQ(action->accessibleName(), "Film 29");
  // Focusing the last tile scrolls it into view.
  action->setFocus(Qt::OtherFocusReason);
  EXPECT_TRUE(test::waitUntil([&] { return w.shelf->scrollOffset() > 0; }));
  QTest::keyClick(action, Qt::Key_Return);
  EXPECT_EQ(w.tapped, QList<int>{29});
}

// --- tiles -------------------------------------------------------------------------------------

struct TileWindow {
  test::UiHost host;
  QWidget* page = new QWidget;
  explicit TileWindow(QWidget* tile, Brightness brightness = Brightness::Dark, int width = 220)
      : host(brightness) {
    tile->setParent(page);
    tile->setGeometry(20, 20, width, tile->heightForWidth(width));
    host.resize(400, 400);
    host.showPage(page);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&host));
    shelfPointerTo(&host, {395, 395});
  }
};

TEST(MediaTilesTest, ATileWithoutArtworkShowsThePlaceholderAndStillZoomsAndShadesOnHover) {
  ShelfReducedMotion reduced;
  auto* tile = new PosterTile({.title = "No art"});
  TileWindow w(tile, Brightness::Dark, 120);
  TileCover* cover = tile->cover();
  EXPECT_FALSE(cover->artwork());
  EXPECT_TRUE(cover->placeholderShown());
  EXPECT_EQ(cover->placeholderColor(), AppTheme::of(cover).colors.mutedForeground);
  EXPECT_EQ(test::shownColor(&w.host, cover, {3, 40}), AppTheme::of(cover).colors.muted);
  EXPECT_DOUBLE_EQ(cover->zoom(), 1.0);
  EXPECT_DOUBLE_EQ(cover->shadowOpacity(), 0.35);
  shelfPointerTo(&w.host, tile->mapTo(&w.host, QPoint(60, 60)));
  EXPECT_TRUE(tile->hoverable()->hovered());
  EXPECT_DOUBLE_EQ(cover->zoom(), 1.04);
  EXPECT_DOUBLE_EQ(cover->shadowOpacity(), 0.55);
  EXPECT_DOUBLE_EQ(cover->shadowOffset(), 8);
  EXPECT_DOUBLE_EQ(cover->shadowBlur(), 18);
  // Artwork set later replaces the placeholder and is zoomed about its centre.
  tile->setArtwork(new ShelfTestArtwork(10));
  ASSERT_TRUE(cover->artwork());
  EXPECT_FALSE(cover->placeholderShown());
  const QRect art = cover->artwork()->geometry();
  EXPECT_NEAR(art.width(), 120 * 1.04, 2);
  EXPECT_NEAR(art.center().x(), 60, 1);
}

TEST(MediaTilesTest, AHoveredTilesShadowIsDarkerUnderADarkThemeThanUnderALightOne) {
  EXPECT_DOUBLE_EQ(TileCover::shadowOpacityFor(true, true), 0.55);
  EXPECT_DOUBLE_EQ(TileCover::shadowOpacityFor(false, true), 0.28);
  EXPECT_DOUBLE_EQ(TileCover::shadowOpacityFor(true, false), 0.35);
  EXPECT_DOUBLE_EQ(TileCover::shadowOpacityFor(false, false), 0.14);
  ShelfReducedMotion reduced;
  auto* tile = new PosterTile({.title = "Light"});
  TileWindow w(tile, Brightness::Light, 120);
  tile->cover()->setHovered(true);
  EXPECT_DOUBLE_EQ(tile->cover()->shadowOpacity(), 0.28);
}

TEST(MediaTilesTest, BadgesBarsAndSubtitlesAppearOnlyWhenGiven) {
  auto* plain = new PosterTile({.title = "Plain", .subtitle = ""});
  TileWindow pw(plain, Brightness::Dark, 120);
  EXPECT_FALSE(plain->ratingBadge());
  EXPECT_FALSE(plain->caption()->hasSubtitle());
  // The shelf's reserved height does not depend on the subtitle.
  auto* withSubtitle = new PosterTile({.title = "Plain", .subtitle = "2024"});
  EXPECT_EQ(plain->heightForWidth(120), withSubtitle->heightForWidth(120));
  EXPECT_EQ(plain->heightForWidth(120), int(std::ceil(180 + 47.125)));
  delete withSubtitle;

  auto* rated = new PosterTile({.title = "Rated", .rating = "8.3"});
  TileWindow rw(rated, Brightness::Dark, 120);
  ASSERT_TRUE(rated->ratingBadge());
  const QRect badge = rated->ratingBadge()->geometry();
  EXPECT_EQ(badge.right() + 1, 120 - 8);
  EXPECT_EQ(badge.bottom() + 1, 180 - 6);
  rated->setRating({});
  EXPECT_FALSE(rated->ratingBadge());

  auto* noBar = new LandscapeTile({.title = "Label only", .progressLabel = "12:05 / 45:00"});
  TileWindow nw(noBar);
  EXPECT_FALSE(noBar->progressOverlay()->hasBar());
  EXPECT_TRUE(noBar->progressOverlay()->barRect().isEmpty());
  EXPECT_EQ(noBar->progressOverlay()->progressLabel(), "12:05 / 45:00");
  EXPECT_TRUE(noBar->cover()->shade());
}

// Artwork that the tile draws itself, as the library's artwork view does: one flat colour.
class ShelfTileArtwork : public QWidget, public TileArtwork {
 public:
  explicit ShelfTileArtwork(QColor color) : color_(color) {}
  void setColor(QColor color) {
    color_ = color;
    if (changed_) changed_();
  }
  void setTileBox(const QSizeF&) override {}
  void paintTileArtwork(QPainter& painter, const QRectF& box) const override {
    painter.fillRect(box, color_);
  }
  QString tileArtworkKey() const override { return color_.name(); }
  void setTileChanged(std::function<void()> changed) override { changed_ = std::move(changed); }

 private:
  QColor color_;
  std::function<void()> changed_;
};

TEST(MediaTilesTest, ATileDrawnAgainShowsItsNewTitleRatingAndArtworkAndThenTheFirstLookAgain) {
  ShelfReducedMotion reduced;
  auto* art = new ShelfTileArtwork(QColor(200, 40, 40));
  auto* tile = new PosterTile({.title = "First title", .artwork = art, .rating = "7.1"});
  TileWindow w(tile, Brightness::Dark, 120);
  TileCover* cover = tile->cover();
  const QImage first = cover->grab().toImage();
  // What each paint keeps from the last one must follow every change.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"title", [&] { tile->setTitle("Another title"); }},
      {"rating", [&] { tile->setRating("9.4"); }},
      {"artwork", [&] { art->setColor(QColor(40, 40, 200)); }},
  };
  for (const auto& [what, change] : changes) {
    const QImage before = cover->grab().toImage();
    change();
    EXPECT_NE(cover->grab().toImage(), before) << what;
  }
  EXPECT_EQ(test::shownColor(&w.host, cover, {60, 40}), QColor(40, 40, 200));
  tile->setTitle("First title");
  tile->setRating("7.1");
  art->setColor(QColor(200, 40, 40));
  EXPECT_EQ(cover->grab().toImage(), first);
}

// Tiles at rest that show one image share one drawn look (shadow, fill and picture); it is
// shared only by tiles of the same theme and size, so each draws what it would draw alone.
TEST(MediaTilesTest, TilesAtRestShareTheirLookOnlyWithinOneThemeAndSize) {
  ShelfReducedMotion reduced;
  struct Look {
    Brightness brightness;
    int width;
  };
  const std::vector<Look> looks = {
      {Brightness::Dark, 120}, {Brightness::Light, 120}, {Brightness::Dark, 140}};
  auto draw = [](const Look& look) {
    auto* tile = new PosterTile({.title = "Shared", .artwork = new ShelfTileArtwork(Qt::red)});
    TileWindow w(tile, look.brightness, look.width);
    return tile->cover()->grab().toImage();
  };
  std::vector<QImage> alone;
  for (const Look& look : looks) {
    QPixmapCache::clear();
    alone.push_back(draw(look));
  }
  // The shadow under the picture is darker in the dark look.
  const int below = int(120 * 1.5) + 3;
  EXPECT_GT(alone[0].pixelColor(60, below).alpha(), alone[1].pixelColor(60, below).alpha());
  QPixmapCache::clear();
  for (size_t i = 0; i < looks.size(); ++i) EXPECT_EQ(draw(looks[i]), alone[i]) << i;
}

// The rightmost column and the number of rows of a tile's title line that hold text: pixels
// that stand out from the caption's own right edge in the same row.
std::pair<int, int> tileTitleInk(PosterTile* tile) {
  const QImage shot = tile->cover()->grab().toImage();
  const QRect box = tile->caption()->titleBox(shot.width(), tile->cover()->frameRect().height());
  int right = -1;
  int rows = 0;
  for (int y = box.top(); y <= box.bottom() && y < shot.height(); ++y) {
    const QColor edge = shot.pixelColor(shot.width() - 1, y);
    bool inked = false;
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (std::abs(c.red() - edge.red()) + std::abs(c.green() - edge.green()) +
              std::abs(c.blue() - edge.blue()) >
          120) {
        right = std::max(right, x);
        inked = true;
      }
    }
    if (inked) ++rows;
  }
  return {right, rows};
}

// Tiles share their laid-out caption lines: each still shows its title elided to its own width
// and in its own font, whichever tile laid the line out first.
TEST(MediaTilesTest, ACaptionIsElidedToItsOwnTilesWidthAndDrawnInItsTextScale) {
  ShelfReducedMotion reduced;
  const QString title = QStringLiteral("A rather long film title that cannot fit in a tile");
  auto ink = [&](int width) {
    auto* tile = new PosterTile({.title = title});
    TileWindow w(tile, Brightness::Dark, width);
    return tileTitleInk(tile);
  };
  const auto narrow = ink(100);
  ASSERT_GT(narrow.first, 40);
  // Not clipped: elided inside the title box (6 px in, 4 px short of the right edge).
  EXPECT_LE(narrow.first, 100 - 4);
  const auto wide = ink(300);
  EXPECT_GT(wide.first, 100);
  EXPECT_LE(wide.first, 300 - 4);
  EXPECT_EQ(ink(100), narrow);
  AppTextScale::setFactor(1.5);
  const auto larger = ink(100);
  AppTextScale::setFactor(1.0);
  EXPECT_GT(larger.second, narrow.second);
  EXPECT_LE(larger.first, 100 - 4);
  // A short title is drawn whole.
  auto* shortTile = new PosterTile({.title = QStringLiteral("Up")});
  TileWindow w(shortTile, Brightness::Dark, 100);
  const auto shortInk = tileTitleInk(shortTile);
  EXPECT_GT(shortInk.first, 6);
  EXPECT_LT(
      shortInk.first,
      6 + QFontMetrics(shortTile->caption()->titleFont()).horizontalAdvance(QStringLiteral("Up")) +
          2);
}

TEST(MediaTilesTest, ProgressIsClampedToTheBar) {
  struct Row {
    double progress;
    double fill;
  };
  for (const Row& row : {Row{1.3, 1.0}, Row{-0.2, 0.0}, Row{0.25, 0.25}}) {
    auto* tile = new LandscapeTile({.title = "P", .progress = row.progress});
    TileWindow w(tile);
    const TileProgressOverlay* overlay = tile->progressOverlay();
    ASSERT_TRUE(overlay->hasBar());
    EXPECT_DOUBLE_EQ(overlay->fillFraction(), row.fill) << row.progress;
    // What is drawn: white fill near the bar's right end only when full, track elsewhere.
    const QRectF bar = overlay->barRect();
    EXPECT_EQ(bar.height(), 3);
    EXPECT_EQ(bar.left(), 10);
    EXPECT_EQ(bar.right(), 220 - 10);
    const QColor end = test::shownColor(&w.host, tile->cover(),
                                        QPoint(int(bar.right()) - 3, int(bar.center().y())));
    if (row.fill == 1.0) {
      EXPECT_GT(end.lightness(), 230) << row.progress;
    } else {
      EXPECT_LT(end.lightness(), 200) << row.progress;
    }
  }
}

// Keyboard focus draws the theme's focus ring around the picture, in the light and the dark look;
// a click's focus and no focus draw none.
TEST(MediaTilesTest, AKeyboardFocusedTileShowsTheThemesFocusRing) {
  ShelfReducedMotion reduced;
  for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
    SCOPED_TRACE(brightness == Brightness::Dark ? "dark" : "light");
    auto* tile = new PosterTile({.title = "Focus", .onTap = [] {}});
    TileWindow w(tile, brightness, 120);
    const AppTheme& theme = AppTheme::of(tile);
    ASSERT_NE(theme.colors.ring, theme.colors.muted);
    // The frame's left edge, halfway down the picture.
    const QPoint edge(1, 90);
    EXPECT_EQ(test::shownColor(&w.host, tile->cover(), edge), theme.colors.muted);
    w.host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w.host));
    // The activated window may have focused the tile already: focus comes from a key now.
    tile->hoverable()->clearFocus();
    QTest::keyClick(&w.host, Qt::Key_Shift);
    tile->hoverable()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(tile->hoverable()->hasFocus());
    EXPECT_EQ(test::shownColor(&w.host, tile->cover(), edge), theme.colors.ring);
    tile->hoverable()->clearFocus();
    EXPECT_EQ(test::shownColor(&w.host, tile->cover(), edge), theme.colors.muted);
    QTest::mouseClick(w.host.windowHandle(), Qt::LeftButton, {},
                      tile->mapTo(&w.host, QPoint(60, 90)));
    shelfPointerTo(&w.host, {395, 395});
    EXPECT_EQ(test::shownColor(&w.host, tile->cover(), edge), theme.colors.muted)
        << "a click's focus shows no ring";
  }
}

TEST(MediaTilesTest, TelevisionTilesAreOneLabelledActionWithACentredLargerCaption) {
  ShelfTelevision television;
  auto* tile = new LandscapeTile(
      {.title = "Watching", .subtitle = "S1 E2", .progress = 0.5, .onTap = [] {}});
  TileWindow w(tile, Brightness::Dark, 300);
  TvAction* action = tile->hoverable()->tvAction();
  ASSERT_TRUE(action);
  EXPECT_EQ(action->accessibleName(), "Watching");
  EXPECT_EQ(action->accessibleDescription(), "S1 E2");
  // What the tile paints reaches a screen reader as the action's description.
  tile->setProgress(QStringLiteral("00:20 / 01:00"), 0.33);
  EXPECT_EQ(action->accessibleDescription(), "S1 E2 · 00:20 / 01:00");
  EXPECT_EQ(tile->hoverable()->accessibleDescription(), "S1 E2 · 00:20 / 01:00");
  EXPECT_EQ(action->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
  EXPECT_EQ(tile->caption()->titleFont().pixelSize(), 20);
  EXPECT_TRUE(tile->caption()->alignment() & Qt::AlignHCenter);
  ASSERT_TRUE(tile->caption()->hasSubtitle());
  EXPECT_EQ(tile->caption()->subtitleFont().pixelSize(), 17);
  EXPECT_EQ(tile->progressOverlay()->fillColor(), AppTheme::of(tile).colors.ring);
  // Only the action takes focus, and its ring replaces the hover look.
  for (QWidget* inner : tile->findChildren<QWidget*>()) {
    if (inner != action && inner != tile->hoverable()) {
      EXPECT_FALSE(inner->focusPolicy() & Qt::TabFocus) << inner->objectName().toStdString();
    }
  }
  action->setFocus(Qt::OtherFocusReason);
  QApplication::processEvents();
  EXPECT_FALSE(tile->hoverable()->hovered());
}

// --- screenshots -------------------------------------------------------------------------------

TEST(MediaShelfScreenshotTest, PosterAndLandscapeShelvesInBothThemesAndLanguages) {
  ShelfReducedMotion reduced;
  for (const QString& locale : {QStringLiteral("en"), QStringLiteral("zh_Hant")}) {
    for (Brightness brightness : {Brightness::Dark, Brightness::Light}) {
      test::ScopedLocale language(locale);
      const bool en = locale == "en";
      test::UiHost host(brightness, locale);
      auto* page = new QWidget;
      auto* column = new QVBoxLayout(page);
      column->setContentsMargins(0, 16, 0, 0);
      MediaShelfOptions posters;
      posters.title = en ? "Recently added films" : QStringLiteral("最近新增的電影");
      posters.actionLabel = en ? "All · 24" : QStringLiteral("全部 · 24");
      posters.onAction = [] {};
      posters.itemCount = 24;
      posters.itemWidth = 120;
      posters.artworkHeight = 180;
      const QStringList ratings{"8.3", "", "7.1", "9.0", "", "6.4", "8.8"};
      posters.itemBuilder = [en, ratings](int i) -> QWidget* {
        PosterTileOptions o;
        o.title = en ? QStringLiteral("The Long Voyage Home %1").arg(i + 1)
                     : QStringLiteral("漫長的歸途 %1").arg(i + 1);
        o.subtitle = en ? "2023 · Film" : QStringLiteral("2023 · 電影");
        o.rating = ratings.value(i % ratings.size());
        o.artwork = i % 4 == 2 ? nullptr : new ShelfTestArtwork(i * 37);
        o.onTap = [] {};
        return new PosterTile(o);
      };
      auto* posterShelf = new MediaShelf(posters);
      column->addWidget(posterShelf);
      MediaShelfOptions landscapes;
      landscapes.title = en ? "Continue watching" : QStringLiteral("繼續觀看");
      landscapes.actionLabel = en ? "All · 3" : QStringLiteral("全部 · 3");
      landscapes.onAction = [] {};
      landscapes.itemCount = 6;
      landscapes.itemWidth = 220;
      landscapes.artworkHeight = 220 * 9.0 / 16.0;
      landscapes.itemBuilder = [en](int i) -> QWidget* {
        LandscapeTileOptions o;
        o.title = en ? QStringLiteral("Harbour Lights S1 E%1").arg(i + 1)
                     : QStringLiteral("港口燈火 第1季 第%1集").arg(i + 1);
        o.subtitle = en ? "Series" : QStringLiteral("劇集");
        o.progressLabel = i == 1 ? QString() : QStringLiteral("%1:05 / 45:00").arg(10 + i);
        if (i != 2) o.progress = 0.15 * (i + 1);
        o.artwork = i == 3 ? nullptr : new ShelfTestArtwork(200 + i * 23);
        o.onTap = [] {};
        return new LandscapeTile(o);
      };
      auto* landscapeShelf = new MediaShelf(landscapes);
      column->addWidget(landscapeShelf);
      column->addStretch(1);
      host.resize(900, 640);
      host.showPage(page);
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
      // The pointer rests on the second poster: it is hovered and the next arrow shows.
      QWidget* second = posterShelf->tileAt(1);
      ASSERT_TRUE(second);
      shelfPointerTo(&host, second->mapTo(&host, QPoint(60, 80)));
      ASSERT_TRUE(posterShelf->nextArrow()->shown());
      const QString name = QStringLiteral("media_shelf_%1_%2")
                               .arg(locale, brightness == Brightness::Dark ? "dark" : "light");
      test::screenshot(&host, name);
    }
  }
}

}  // namespace
}  // namespace cdl
