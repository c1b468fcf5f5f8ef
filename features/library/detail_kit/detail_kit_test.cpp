/*
 * Tests the detail kit at three levels: pure helpers for scores, rating marks and line heights;
 * single widgets driven by clicks, keys, hover events and accessibility calls; and the backdrops
 * with a real artwork service fed by a loopback image host. Two fixtures hold the window in host_,
 * which owns the widgets placed in it. Pictures and animations finish asynchronously, so those
 * tests wait for a condition before checking. Counters on the widgets show how often the costly
 * work ran.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

#include "data/net/http_client.h"
#include "features/library/artwork/metadata_artwork.h"
#include "features/library/detail_kit/detail_backdrops.h"
#include "features/library/detail_kit/detail_colors.h"
#include "features/library/detail_kit/detail_section_layout.h"
#include "features/library/detail_kit/detail_views.h"
#include "features/library/detail_kit/glass_button.h"
#include "features/library/detail_kit/pressable.h"
#include "tests/support/artwork_image_host.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"
#include "ui/tokens/app_text_scale.h"

namespace cdl {
namespace {

// A maximum of 100 gives a rounded percentage, while the other valid scales are brought to ten
// with one decimal: 4 of 5 becomes 8.0. Zero, negative or non-numeric values give no score.
TEST(DetailScore, RatingsAreWrittenOutOfTenOrAsPercent) {
  struct Case {
    const char* rating;
    std::optional<QString> expected;
  };
  const Case cases[] = {
      {R"({"value":7.84,"max":10})", "7.8"},
      {R"({"value":87,"max":100})", "87%"},
      {R"({"value":4,"max":5})", "8.0"},
      {R"({"value":8.25,"max":10})", "8.3"},  // a tie goes up
      {R"({"value":9,"max":10})", "9.0"},
      {R"({"value":9.5,"max":100})", "10%"},
      {R"({"value":0,"max":10})", std::nullopt},
      {R"({"value":-1})", std::nullopt},
      {R"({"value":7.25})", "7.3"},           // max 10 when absent
      {R"({"value":0.15,"max":10})", "0.1"},  // the stored real is just below 0.15
      {R"({"value":"8","max":10})", std::nullopt},
      {R"({"max":10})", std::nullopt},
      {R"(7.5)", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"value":7,"max":"10"})", "7.0"},      // a max that is no number counts as 10
      {R"({"value":7,"max":0})", std::nullopt},  // no scale: no score (not "inf")
      {R"({"value":7,"max":-5})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Both JSON types are checked with the same text, so the two overloads cannot drift apart.
    EXPECT_EQ(detailScore(OrderedJson::parse(c.rating)), c.expected) << c.rating;
    EXPECT_EQ(detailScore(Json::parse(c.rating)), c.expected) << c.rating;
  }
}

// Source names match without regard to case, and themoviedb and tmdb share one mark. An unknown
// source gets its name in capitals and an invalid fill, which stands for the chip colour.
TEST(DetailRatingBadge, KnownSourcesGetTheirMarksAndOthersTheirNameOnTheChipColour) {
  struct Case {
    const char* source;
    const char* label;
    QColor fill;
  };
  const Case cases[] = {
      {"ImDb", "IMDb", QColor(0xF5C518)},       {"IMDB", "IMDb", QColor(0xF5C518)},
      {"themoviedb", "TMDB", QColor(0x01B4E4)}, {"tmdb", "TMDB", QColor(0x01B4E4)},
      {"douban", "豆瓣", QColor(0x00B51D)},     {"Trakt", "trakt", QColor(0xED1C24)},
      {"tomatometer", "RT", QColor(0xFA320A)},  {"nfo", "NFO", QColor()},
  };
  for (const Case& c : cases) {
    const RatingSourceStyle style = ratingSourceStyle(QString::fromUtf8(c.source));
    EXPECT_EQ(style.label, QString::fromUtf8(c.label)) << c.source;
    EXPECT_EQ(style.fill, c.fill) << c.source;
  }
  EXPECT_EQ(ratingSourceStyle("tmdb").labelColor, QColor(0x0D253F));
  EXPECT_FALSE(ratingSourceStyle("nfo").labelColor.isValid());  // the `text` role
}

TEST(DetailSectionLayout, LinesFollowTheTextScale) {
  // The factor is global to the process, so it is saved here and put back at the end; later tests
  // would otherwise measure with it.
  const double before = AppTextScale::factor();
  AppTextScale::setFactor(1.5);
  // Two lines of 12 at height 1.25 make 30, times the factor 1.5 gives 45. The call below omits
  // the line height and gets 1.35.
  EXPECT_DOUBLE_EQ(detailLines(2, 12, 1.25), 45);
  AppTextScale::setFactor(1);
  EXPECT_DOUBLE_EQ(detailLines(1, 13.5), 13.5 * 1.35);
  AppTextScale::setFactor(before);
}

class DetailKitTest : public ::testing::Test {
 protected:
  // Puts the content into a fresh window and lets pending events run, so geometry and theme are in
  // place when it returns. The window takes ownership through setParent(), so content must be on
  // the heap.
  void show(QWidget* content, QSize size = {600, 400}, Brightness b = Brightness::Dark,
            const QString& locale = "en") {
    host_ = std::make_unique<test::UiHost>(b, locale);
    content->setParent(host_.get());
    content->setGeometry(QRect(QPoint(0, 0), size));
    host_->resize(size);
    host_->show();
    content->show();
    broadcastTheme(host_.get());
    QApplication::processEvents();
  }
  std::unique_ptr<test::UiHost> host_;
};

TEST_F(DetailKitTest, AGlassButtonWithoutActionIsDimmedDeafAndSkippedByTab) {
  auto* box = new QWidget;
  int taps = 0;
  // The three buttons cover the label combinations: tooltip alone, both, and semantic label alone.
  // They stand 50 apart with height 40, so no click can hit a neighbour.
  auto* first = new GlassButton([&] { ++taps; }, new QLabel("Play"), 40, 0, "Play now", {}, box);
  first->setObjectName("first");
  auto* idle = new GlassButton({}, new QLabel("Idle"), 40, 120, "Idle", "Idle button", box);
  idle->move(0, 50);
  auto* last = new GlassButton([&] { ++taps; }, new QLabel("Last"), 40, 0, {}, "Last", box);
  last->move(0, 100);
  show(box);

  EXPECT_EQ(idle->childOpacity(), 0.45);
  EXPECT_EQ(first->childOpacity(), 1);
  test::click(idle);
  // The key goes straight to the idle button although it cannot take focus, which shows that the
  // missing action stops it and not just the focus policy.
  QTest::keyClick(idle, Qt::Key_Return);
  EXPECT_EQ(taps, 0);
  EXPECT_EQ(idle->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(idle)->role(), QAccessible::Grouping);

  // Tab goes from the first straight to the last; the activate keys run the action.
  first->setFocus(Qt::TabFocusReason);
  // The Tab step below starts from this focus, so the test stops here if the window did not get
  // it.
  ASSERT_TRUE(first->hasFocus());
  EXPECT_TRUE(first->active());
  QTest::keyClick(host_.get(), Qt::Key_Tab);
  EXPECT_TRUE(last->hasFocus());
  // Space and Enter each run the action once, which makes two taps; the click and the
  // accessibility press below bring the count to three and four.
  QTest::keyClick(last, Qt::Key_Space);
  QTest::keyClick(last, Qt::Key_Enter);
  EXPECT_EQ(taps, 2);
  // A click runs it without taking the focus.
  last->clearFocus();
  // Focus was cleared beforehand, so the later hasFocus() check speaks about this click alone.
  test::click(first);
  EXPECT_EQ(taps, 3);
  EXPECT_FALSE(first->hasFocus());

  // A tooltip without a semantic label is what it announces.
  auto* a11y = QAccessible::queryAccessibleInterface(first);
  EXPECT_EQ(a11y->role(), QAccessible::Button);
  EXPECT_EQ(a11y->text(QAccessible::Name), "Play now");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(last)->text(QAccessible::Name), "Last");
  // Assistive tools press the button through this interface, without a mouse or key event.
  a11y->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(taps, 4);
}

TEST_F(DetailKitTest, HoveringAChipChangesItsFillButNotItsLabelSelectingChangesBoth) {
  // Not shown, so that neither the window's first focus nor the pointer plays a part: only the
  // hover events the test sends.
  DetailChip chip(
      "11-20", [] {}, false, true);
  const DetailColors colors = DetailColors::of(&chip);
  // Colours compare at 8 bits a channel: animations step in those.
  auto same = [](const QColor& a, const QColor& b) { return a.rgba() == b.rgba(); };
  EXPECT_TRUE(same(chip.fill(), colors.chip));
  EXPECT_EQ(chip.labelColor(), colors.secondary);
  QEvent enter(QEvent::HoverEnter);
  QApplication::sendEvent(&chip, &enter);
  // The active state changes as soon as the event is delivered, but the fill is animated and has
  // to be waited for.
  ASSERT_TRUE(chip.active());
  ASSERT_TRUE(test::waitUntil([&] { return same(chip.fill(), colors.chipHover); }));
  EXPECT_EQ(chip.labelColor(), colors.secondary);
  QEvent leave(QEvent::HoverLeave);
  QApplication::sendEvent(&chip, &leave);
  ASSERT_TRUE(test::waitUntil([&] { return same(chip.fill(), colors.chip); }));
  chip.setSelected(true);
  // Selected and hovered chips share one fill, so the label's colour and weight are what tell them
  // apart.
  ASSERT_TRUE(test::waitUntil([&] { return same(chip.fill(), colors.chipHover); }));
  EXPECT_EQ(chip.labelColor(), colors.text);
  EXPECT_EQ(chip.labelFont().weight(), QFont::DemiBold);
  EXPECT_GE(chip.sizeHint().width(), 56);
  EXPECT_GE(chip.sizeHint().height(), 30);
  EXPECT_EQ(chip.accessibleName(), "11-20");
}

TEST_F(DetailKitTest, TheOverviewTeaserIsPlainTextCutAtThreeLines) {
  auto* box = new QWidget;
  int opened = 0;
  // The title contains markup to show that it appears literally, and forty repeats make the text
  // far too long for three lines at width 300.
  auto* teaser = new OverviewTeaser(
      "<b>Film</b>", QString("A long overview. ").repeated(40), [&] { ++opened; }, box);
  teaser->setGeometry(0, 0, 300, teaser->heightForWidth(300));
  show(box);
  const QStringList lines = teaser->shownLines();
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[0].startsWith("「<b>Film</b>」")) << lines[0].toStdString();
  EXPECT_TRUE(lines[2].endsWith("…"));
  // At text scale 1 the point size converts back to 13.5 pixels, so the height is 3 * 13.5 * 1.3 =
  // 52.65, rounded up to 53.
  EXPECT_EQ(teaser->heightForWidth(300),
            int(std::ceil(3 * detailFont(teaser, 13.5, 500).pointSizeF() * 96 / 72 * 1.3)));
  test::click(teaser);
  EXPECT_EQ(opened, 1);
  // A short one takes the lines it needs.
  OverviewTeaser brief("Film", "Short.", {});
  EXPECT_EQ(brief.shownLines(), QStringList{"「Film」Short."});
  EXPECT_FALSE(brief.hasAction());
}

TEST_F(DetailKitTest, AShelfBuildsItsItemsAsTheyScrollIntoView) {
  auto* box = new QWidget;
  int built = 0;
  // One hundred items, each 210 wide with a gap of 23, in a view of 600. The builder counts its
  // calls, so the checks can tell lazy building from building everything.
  auto* shelf = detailShelf(
      100,
      [&](int i) {
        ++built;
        auto* label = new QLabel(QString::number(i));
        label->setObjectName(QStringLiteral("item-%1").arg(i));
        return label;
      },
      23, 130, 210, box);
  shelf->setGeometry(0, 0, 600, 130);
  show(box, {600, 200});
  EXPECT_EQ(shelf->height(), 130);
  EXPECT_GT(built, 0);
  // About three items fit the view; the limit of ten leaves room for some built ahead.
  EXPECT_LT(built, 10);
  EXPECT_EQ(shelf->item(99), nullptr);
  // Items start after a margin of 24 and repeat every 210 + 23 = 233, so item 2 begins at 490.
  EXPECT_EQ(shelf->itemOffset(2), 24 + 2 * 233);
  // An infinite offset must be clamped to the end of the shelf, where item 99 starts at 24 + 99 *
  // 233 = 23091.
  shelf->scrollToOffset(std::numeric_limits<qreal>::infinity());
  EXPECT_EQ(shelf->offset(), shelf->maximumOffset());
  ASSERT_NE(shelf->item(99), nullptr);
  EXPECT_EQ(shelf->item(99)->geometry(), QRect(24 + 99 * 233, 0, 210, 130));
  // Jumping to the end must not build the items that were passed over.
  EXPECT_LT(shelf->builtCount(), 100);
}

// The real artwork service with its images from the TMDB image host on loopback.
class DetailBackdropTest : public test::SourceManagerTest {
 protected:
  // The order matters: the source manager exists before the service that points to it, and the
  // image host is attached to the service's HTTP client before a widget asks for a picture.
  void SetUp() override {
    SourceManagerTest::SetUp();
    ASSERT_TRUE(images_.error().isEmpty()) << images_.error().toStdString();
    sources_ = manager(false);
    const QString parent = dir_.path() + "/cache";
    ArtworkServiceOptions options;
    options.cacheParent = [parent] { return parentOf(parent); };
    service_ = std::make_unique<ArtworkService>(sources_.get(), options);
    images_.attach(*service_->httpClient());
    QImage backdrop(640, 360, QImage::Format_RGB32);
    {
      // The inner scope ends the painter before the image is handed to the host.
      QPainter painter(&backdrop);
      QLinearGradient gradient(0, 0, 640, 360);
      gradient.setColorAt(0, QColor(0xD0, 0x60, 0x30));
      gradient.setColorAt(0.5, QColor(0x30, 0x50, 0xA0));
      gradient.setColorAt(1, QColor(0x20, 0x90, 0x60));
      painter.fillRect(backdrop.rect(), gradient);
      painter.setBrush(QColor(0xF0, 0xE0, 0x90));
      painter.drawEllipse(QPoint(460, 120), 70, 70);
    }
    images_.servePng("backdrop.png", backdrop);
  }
  // Tears down from the user to the used: the widgets hold a pointer to the service, and the
  // service one to the source manager. Events are processed after dispose() so that work already
  // queued can run while the service still exists.
  void TearDown() override {
    host_.reset();
    service_->dispose();
    QCoreApplication::processEvents();
    service_.reset();
    test::run(sources_->dispose());
  }
  // A static coroutine taking its argument by value keeps the path in its own frame. Were the
  // lambda itself the coroutine, its capture would live in the closure, which may be gone when the
  // task runs.
  static QCoro::Task<QString> parentOf(QString parent) { co_return parent; }

  test::ArtworkImageHost images_;
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<ArtworkService> service_;
  std::unique_ptr<test::UiHost> host_;
};

TEST_F(DetailBackdropTest, TheWashIsBlurredOncePerImageOrSizeAndNeverPerPaint) {
  host_ = std::make_unique<test::UiHost>();
  host_->resize(640, 480);
  auto* wash = new DetailWash(
      service_.get(), test::ArtworkImageHost::remote("backdrop.png", "backdrop"), host_.get());
  wash->setGeometry(0, 0, 640, 480);
  host_->show();
  ASSERT_TRUE(test::waitUntil([&] { return wash->hasBlurredImage(); }));
  // The served picture is 640 wide, so this shows that the wash had it decoded small.
  EXPECT_EQ(wash->artwork()->image().width(), DetailWash::kDecodeWidth);
  const int blurs = wash->blurCount();
  // repaint() paints at once, whereas several update() calls could merge into one paint and prove
  // less.
  for (int i = 0; i < 5; ++i) wash->repaint();
  EXPECT_EQ(wash->blurCount(), blurs);
  // The widget is visible, so the resize event and its rebuild happen inside this call and the
  // count can be checked without waiting.
  wash->resize(500, 480);
  EXPECT_EQ(wash->blurCount(), blurs + 1);
  // Without artwork: the card-to-base gradient, no blur.
  wash->setArtwork(service_.get(), std::nullopt);
  EXPECT_EQ(wash->artwork(), nullptr);
  EXPECT_FALSE(wash->hasBlurredImage());
}

// A gallery of the kit over a hero and the wash, as the detail page lays them out.
QWidget* detailKitGallery(ArtworkService* service, bool chinese) {
  auto* page = new QWidget;
  page->setObjectName("detail-kit-gallery");
  const ArtworkDescriptor backdrop = test::ArtworkImageHost::remote("backdrop.png", "backdrop");
  // Siblings created later lie on top: the wash at the back, then the hero, then the round button
  // and the content. The content starts at 200 and so overlaps the hero's lower half, where it
  // fades into the wash.
  auto* wash = new DetailWash(service, backdrop, page);
  wash->setGeometry(0, 0, 760, 720);
  auto* hero = new DetailHero(service, backdrop, page);
  hero->setGeometry(0, 0, 760, 420);
  auto* back = new CircleButton(
      DetailIcon::ArrowLeft, chinese ? "返回" : "Back", [] {}, 20, page);
  back->move(12, 14);
  auto* content = new QWidget(page);
  content->setGeometry(0, 200, 760, 520);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 0, 24, 12);
  column->setSpacing(12);

  auto* buttons = new QHBoxLayout;
  auto playRow = [&](const QString& text, bool enabled) {
    auto* child = new QWidget;
    auto* row = new QHBoxLayout(child);
    row->setContentsMargins(18, 0, 18, 0);
    row->addWidget(new DetailIconView(DetailIcon::Play, 22));
    auto* label = new QLabel(text);
    label->setFont(detailFont(page, 15, 700));
    row->addWidget(label);
    // A disabled row passes an empty action, which gives the dimmed look. The text serves as the
    // semantic label because there is no tooltip.
    return new GlassButton(enabled ? GlassButton::Action([] {}) : GlassButton::Action(), child, 44,
                           0, {}, text);
  };
  buttons->addWidget(playRow(chinese ? "繼續觀看" : "Continue watching", true));
  buttons->addWidget(playRow(chinese ? "播放" : "Play", false));
  buttons->addWidget(new GlassButton([] {}, new DetailIconView(DetailIcon::History, 20), 44, 44,
                                     chinese ? "觀看紀錄" : "Watch history"));
  buttons->addStretch(1);
  column->addLayout(buttons);

  auto* facts = new QHBoxLayout;
  facts->setSpacing(16);
  facts->addWidget(new DetailIconView(DetailIcon::Star, 17));
  // Dereferencing is fine for this input: 7.84 of 10 yields a score.
  facts->addWidget(new QLabel(*detailScore(OrderedJson{{"value", 7.84}, {"max", 10}})));
  facts->addWidget(new CertificationBadge("PG-13"));
  facts->addWidget(new DetailRatingBadge("imdb", "8.1"));
  facts->addWidget(new DetailRatingBadge("themoviedb", "7.8"));
  facts->addWidget(new DetailRatingBadge("douban", "8.4"));
  // A source without its own mark, so the fallback badge is in the picture too.
  facts->addWidget(new DetailRatingBadge("nfo", "7.0"));
  facts->addStretch(1);
  column->addLayout(facts);

  column->addWidget(new OverviewTeaser(
      chinese ? "遠方的燈塔" : "The Far Lighthouse",
      chinese
          ? "一位年輕的守塔人在暴風雨之夜發現了一封來自過去的信，信中的秘密將改變整座小島的命運。"
            "她必須在黎明之前找到寫信的人。"
          : "A young lighthouse keeper finds a letter from the past on a stormy night; the "
            "secret it holds will change the fate of the whole island, and she must find its "
            "writer before dawn breaks over the sea.",
      [] {}));

  column->addWidget(
      detailHeader(detailHeaderTitle(chinese ? "單集" : "Episodes"),
                   {new GlassButton([] {}, new DetailIconView(DetailIcon::SkipBack, 17), 31, 39,
                                    chinese ? "回到開頭" : "Back to start")}));
  auto* chips = new QHBoxLayout;
  chips->setSpacing(12);
  chips->addWidget(new DetailChip(
      "1-10", [] {}, true, true));
  chips->addWidget(new DetailChip(
      "11-20", [] {}, false, true));
  chips->addWidget(new DetailChip(chinese ? "劇情" : "Drama"));
  chips->addWidget(new DetailChip(chinese ? "冒險" : "Adventure"));
  chips->addStretch(1);
  column->addLayout(chips);

  auto* cards = new QHBoxLayout;
  cards->setSpacing(16);
  auto* watched = new DetailCard(210, 16.0 / 9, new ArtPlaceholder, false);
  auto* badge = new WatchedBadge(watched);
  // Keeps the badge 6 from the right edge as well as from the top: 210 - 6 - 22 = 182.
  badge->move(210 - 6 - 22, 6);
  cards->addWidget(watched);
  MetadataArtworkOptions still;
  still.width = 210;
  // 210 * 9 / 16, so the picture fills the 16:9 card below exactly.
  still.height = 118.125;
  still.decodeWidthLimit = 600;
  auto* picture = new MetadataArtwork(service, backdrop, still);
  picture->setPlaceholder(new ArtPlaceholder);
  cards->addWidget(new DetailCard(210, 16.0 / 9, picture, true));
  cards->addWidget(new DetailCard(110, 2.0 / 3, new ArtPlaceholder, false));
  cards->addStretch(1);
  column->addLayout(cards);
  column->addStretch(1);
  return page;
}

// Renders the gallery in four combinations of theme and language, each in its own window. The
// locale guard is set before the widgets are built and outlives the window, which is reset at the
// end of each round.
TEST_F(DetailBackdropTest, KitScreenshotsInEnglishAndTraditionalChineseLightAndDark) {
  for (const Brightness b : {Brightness::Dark, Brightness::Light}) {
    for (const char* code : {"en", "zh_Hant"}) {
      const QString locale = QString::fromLatin1(code);
      test::ScopedLocale scoped(locale);
      host_ = std::make_unique<test::UiHost>(b, locale);
      host_->resize(760, 720);
      QWidget* gallery = detailKitGallery(service_.get(), locale != "en");
      gallery->setParent(host_.get());
      gallery->setGeometry(0, 0, 760, 720);
      host_->show();
      broadcastTheme(host_.get());
      auto* hero = gallery->findChild<DetailHero*>();
      auto* wash = gallery->findChild<DetailWash*>();
      // Both pictures must be made and both fades finished; a screenshot taken earlier would
      // depend on timing.
      ASSERT_TRUE(test::waitUntil([&] {
        return hero->composeCount() > 0 && wash->hasBlurredImage() &&
               hero->artwork()->imageOpacity() >= 1 && wash->artwork()->imageOpacity() >= 1;
      }));
      // The glass over the hero blurs what is under it once the picture is there.
      auto* back = gallery->findChild<CircleButton*>();
      ASSERT_TRUE(test::waitUntil([&] { return !back->backdrop().pixmap().isNull(); }));
      const int blurs = back->backdrop().blurCount();
      // Repainting unchanged glass must reuse its blurred pixmap, as the wash does.
      for (int i = 0; i < 3; ++i) back->repaint();
      EXPECT_EQ(back->backdrop().blurCount(), blurs);
      const QString name =
          QStringLiteral("detail_kit_%1_%2").arg(locale, b == Brightness::Dark ? "dark" : "light");
      test::screenshot(host_.get(), name);
      host_.reset();
    }
  }
}

}  // namespace
}  // namespace cdl
