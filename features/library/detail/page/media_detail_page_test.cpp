#include "features/library/detail/page/media_detail_page.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QScrollArea>

#include "features/library/detail/media_detail_controller.h"
#include "features/library/detail/page/media_detail_layout.h"
#include "features/library/detail/page/media_detail_page_fixture.h"
#include "features/library/detail/page/media_opening_veil.h"
#include "features/metadata/metadata_page.h"
#include "tests/support/settings_fixture.h"

namespace cdl {
namespace {

using test::MediaDetailPageTest;

TEST(MediaDetailLayoutRules, HeaderHeightFollowsWidthHeightAndHero) {
  struct Case {
    int width, height;
    bool hero;
    int header;
    bool wide;
  };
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
  MediaVersion sized{"r", "a.mkv", {"lib", "/a.mkv"}, 1536};
  MediaVersion unsized{"r", "a.mkv", {"lib", "/a.mkv"}, std::nullopt};
  EXPECT_EQ(mediaVersionLabel(sized, "Local"), "1.5 KB · Local");
  EXPECT_EQ(mediaVersionLabel(sized, ""), "1.5 KB");
  EXPECT_EQ(mediaVersionLabel(unsized, "Local"), "Local");
}

class MediaDetailPageScreen : public MediaDetailPageTest {
 protected:
  void film(const QString& id, int files = 1) {
    item(id, "Harbor Lights", std::nullopt,
         {{"kind", "movie"},
          {"title", "Harbor Lights"},
          {"overview", "A lighthouse keeper finds a map in a bottle."},
          {"year", 2021},
          {"genres", {"Drama", "Mystery"}},
          {"ratings", {{"tmdb", {{"value", 7.8}, {"max", 10}}}}}},
         files);
  }
  QAbstractButton* playButton() { return find<QAbstractButton>("media-play"); }
  // A first page under the detail page, so that it can be popped.
  void pushBase() { host_->navigator()->push(new QWidget, "/"); }
};

TEST_F(MediaDetailPageScreen, SixHundredFortyIsWideAndTheHeaderFollowsTheHero) {
  film("film");
  open("film", {640, 800});
  EXPECT_TRUE(page_->wide());
  EXPECT_EQ(page_->headerHeight(), 420);
  EXPECT_FALSE(page_->hasHero());
  host_->resize(639, 800);
  ASSERT_TRUE(test::waitUntil([this] { return !page_->wide(); }));
  EXPECT_EQ(page_->headerHeight(), 300);

  artworkOf("film", "backdrop", QColor("#1d3557"), QColor("#e76f51"));
  open("film", {1000, 900});
  EXPECT_TRUE(page_->hasHero());
  EXPECT_EQ(page_->headerHeight(), 562);
  host_->resize(1280, 600);
  ASSERT_TRUE(test::waitUntil([this] { return page_->headerHeight() == 510; }));
}

TEST_F(MediaDetailPageScreen, TheOpeningVeilBlocksPlaysWhileCircleButtonsStillWork) {
  test::ScopedAppearance appearance;
  appearance.controller()->setDeveloperMode(true);
  appearance.controller()->unlockDeveloperEntry();
  MediaDetailPage::setMetadataEditorFactory(
      [this](LibraryService* library, SourceManager* sources, const QString& id) {
        MetadataPageOptions options;
        options.secure = secure();
        options.transport.apiOrigin = tmdbOrigin();
        options.artworkCacheParent = cacheParentFn();
        return new MetadataPage(library, sources, id, options);
      });
  film("film");
  played_->gate = std::make_shared<QPromise<void>>();
  played_->gate->start();
  host_ = std::make_unique<test::UiHost>();
  open("film");
  pushBase();
  ASSERT_NE(playButton(), nullptr);
  test::click(playButton());
  ASSERT_TRUE(test::waitUntil([this] {
    auto* veil = find<MediaOpeningVeil>("media-opening");
    return veil && veil->isVisible();
  }));
  EXPECT_EQ(find<MediaOpeningVeil>("media-opening")->text(), "Loading…");
  // A press where the Play button lies lands on the veil.
  QWidget* window = host_.get();
  QWidget* play = playButton();
  QTest::mouseClick(window, Qt::LeftButton, {}, play->mapTo(window, play->rect().center()));
  QApplication::processEvents();
  EXPECT_EQ(played_->started, 1);
  // The metadata button lies above the veil.
  QWidget* metadata = find("media-metadata");
  ASSERT_NE(metadata, nullptr);
  QTest::mouseClick(window, Qt::LeftButton, {}, metadata->mapTo(window, metadata->rect().center()));
  ASSERT_TRUE(test::waitUntil(
      [this] { return host_->navigator()->top()->name == QLatin1String("MetadataPage"); }));
  host_->navigator()->maybePop();
  ASSERT_TRUE(test::waitUntil([this] { return page_->isVisible(); }));
  played_->gate->finish();
  ASSERT_TRUE(test::waitUntil([this] { return !page_->busy(); }));
  ASSERT_TRUE(test::waitUntil([this] { return !find<MediaOpeningVeil>("media-opening")->isVisible(); }));
  MediaDetailPage::setMetadataEditorFactory({});
}

TEST_F(MediaDetailPageScreen, SeveralVersionsOpenTheChooserAndOneVersionPlaysAtOnce) {
  film("one", 1);
  film("two", 2);
  open("one");
  test::click(playButton());
  ASSERT_TRUE(test::waitUntil([this] { return played_->started == 1; }));
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(played_->versions.front().id, "r-one-1");

  open("two");
  test::click(playButton());
  ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
  EXPECT_EQ(dialog()->accessibleName(),
            "Choose a version. Each version keeps its own playback timeline.");
  auto* second = find<MediaChoiceRow>("media-version-r-two-2");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->subtitle(), "2.8 GB · Local · Harbor Lights v2.mkv");
  test::click(second);
  ASSERT_TRUE(test::waitUntil([this] { return played_->started == 2; }));
  EXPECT_EQ(played_->versions.back().id, "r-two-2");
}

TEST_F(MediaDetailPageScreen, AVersionChosenAfterThePageClosedPlaysNothing) {
  film("two", 2);
  open("two");
  pushBase();
  test::click(playButton());
  ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
  auto* row = find<MediaChoiceRow>("media-version-r-two-1");
  host_->navigator()->maybePop();
  ASSERT_TRUE(test::waitUntil([this] { return page_.isNull(); }));
  test::click(row);
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(played_->started, 0);
}

TEST_F(MediaDetailPageScreen, DeveloperButtonsNeedDeveloperModeAndTheUnlockedEntry) {
  film("film");
  struct Case {
    bool mode, unlocked, shown;
  };
  for (const Case c : {Case{false, false, false}, Case{true, false, false},
                       Case{false, true, false}, Case{true, true, true}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " unlocked " << c.unlocked);
    test::ScopedAppearance appearance;
    appearance.controller()->setDeveloperMode(c.mode);
    if (c.unlocked) appearance.controller()->unlockDeveloperEntry();
    open("film");
    EXPECT_EQ(find("media-metadata") != nullptr, c.shown);
    EXPECT_EQ(find("media-audio-subtitle-debug"), nullptr);  // no debug page in this program
  }
}

}  // namespace
}  // namespace cdl
