#include "features/library/detail/page/media_detail_page.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QScrollArea>
#include <QWindow>

#include "features/library/detail/media_detail_controller.h"
#include "features/library/detail/page/media_detail_dialogs.h"
#include "features/library/detail/page/media_detail_layout.h"
#include "features/library/detail/page/media_detail_page_fixture.h"
#include "features/library/detail/page/media_opening_veil.h"
#include "features/metadata/metadata_page.h"
#include "tests/support/settings_fixture.h"

namespace cdl {
namespace {

using test::MediaDetailPageTest;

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
  QWidget* playButton() { return find("media-play"); }
  // A click through the window at the middle of w: it reaches whatever lies on top there.
  void clickInWindow(QWidget* w) {
    QWindow* window = host_->windowHandle();
    const QPoint at = w->mapTo(host_.get(), w->rect().center());
    QTest::mouseClick(window, Qt::LeftButton, {}, at);
    QApplication::processEvents();
  }
  // The Play action of the information block.
  void pressPlay() {
    if (QWidget* play = playButton())
      test::click(play);
    else
      page_->playMedia(page_->controller()->item().id);
  }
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
  open("film");
  pressPlay();
  ASSERT_TRUE(test::waitUntil([this] {
    auto* veil = find<MediaOpeningVeil>("media-opening");
    return veil && veil->isVisible();
  }));
  EXPECT_EQ(find<MediaOpeningVeil>("media-opening")->text(), "Loading…");
  // A press where the Play button lies lands on the veil.
  QWidget* play = playButton() ? playButton() : page_.data();
  clickInWindow(play);
  QApplication::processEvents();
  EXPECT_EQ(played_->started, 1);
  // The metadata button lies above the veil.
  QWidget* metadata = find("media-metadata");
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->accessibleName(), "Metadata");
  clickInWindow(metadata);
  ASSERT_TRUE(test::waitUntil(
      [this] { return host_->navigator()->top()->name == QLatin1String("MetadataPage"); }));
  host_->navigator()->maybePop();
  ASSERT_TRUE(test::waitUntil([this] { return page_->isVisible(); }));
  // Busy still: the back button above the veil closes the page.
  ASSERT_TRUE(page_->busy());
  EXPECT_TRUE(find<MediaOpeningVeil>("media-opening")->isVisible());
  clickInWindow(find("media-back"));
  ASSERT_TRUE(test::waitUntil([this] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return page_.isNull();
  }));
  played_->gate->finish();
  QApplication::processEvents();
  MediaDetailPage::setMetadataEditorFactory({});
}

TEST_F(MediaDetailPageScreen, SeveralVersionsOpenTheChooserAndOneVersionPlaysAtOnce) {
  film("one", 1);
  film("two", 2);
  open("one");
  pressPlay();
  ASSERT_TRUE(test::waitUntil([this] { return played_->started == 1; }));
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(played_->versions.front().id, "r-one-1");

  open("two");
  pressPlay();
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
  pressPlay();
  ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
  auto* row = find<MediaChoiceRow>("media-version-r-two-1");
  host_->navigator()->maybePop();
  ASSERT_TRUE(test::waitUntil([this] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return page_.isNull();
  }));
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
    QWidget* metadata = find("media-metadata");
    EXPECT_EQ(metadata && metadata->isVisible(), c.shown);
    EXPECT_EQ(find("media-audio-subtitle-debug"), nullptr);  // no debug page in this program
  }
}

}  // namespace
}  // namespace cdl
