/*
 * Drives detail pages inside a test window and checks what they show, what can be pressed and what
 * playback receives, first in the ordinary layout, then in the television one, then for
 * screenshots and language switches. Fixture helpers put items, containers, progress and artwork
 * into a library; open then shows the page for one id, and widgets are looked up by name. Data
 * goes in before open unless the test is about a change that reaches an open page. Much of the
 * work passes through the event loop, so tests wait for a condition or pump events before reading
 * results. The television flag and the page factories are static and outlive a page, so the tests
 * that set them put them back.
 */
#include "features/library/detail/page/media_detail_page.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QWindow>

#include "features/library/detail/media_detail_controller.h"
#include "features/library/detail/page/media_detail_dialogs.h"
#include "features/library/detail/page/media_detail_layout.h"
#include "features/library/detail/page/media_detail_page_fixture.h"
#include "features/library/detail/page/media_opening_veil.h"
#include "features/library/detail/page/tv_media_detail_view.h"
#include "features/library/detail/sections/detail_section_widgets.h"
#include "features/library/detail/sections/episode_section_view.h"
#include "features/library/detail_kit/glass_button.h"
#include "features/library/detail_kit/detail_views.h"
#include "features/library/detail_kit/pressable.h"
#include "features/metadata/metadata_page.h"
#include "tests/support/settings_fixture.h"
#include "ui/adaptive/app_experience.h"
#include "ui/adaptive/app_page.h"
#include "ui/components/content_row.h"
#include "ui/tv/tv_action.h"

namespace cdl {
namespace {

using test::MediaDetailPageTest;

// Adds a film with ready metadata and two ways of pressing to the shared fixture. test::click
// addresses a given widget, while clickInWindow tests what is on top at that widget's place.
class MediaDetailPageScreen : public MediaDetailPageTest {
 protected:
  // The number of files becomes the number of playable versions, with ids built from the item id
  // and a count from 1: film("two", 2) gives r-two-1 and r-two-2. Tests use these ids to find
  // chooser rows and to check what was played.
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
  GlassButton* playButton() { return find<GlassButton>("detail-play"); }
  // A click through the window at the middle of w: it reaches whatever lies on top there.
  void clickInWindow(QWidget* w) {
    // The event goes to the native window and not to w, so Qt picks the receiver by position. Sent
    // straight to w, the click would reach it even under a veil, and the blocking could not be
    // tested.
    QWindow* window = host_->windowHandle();
    const QPoint at = w->mapTo(host_.get(), w->rect().center());
    QTest::mouseClick(window, Qt::LeftButton, {}, at);
    QApplication::processEvents();
  }
  // Clicks the Play button of the information block as a person does; fails when the page shows
  // none or it cannot be pressed.
  void pressPlay() {
    // A fatal assertion leaves only this helper, not the test that called it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on after a press that never
    // happened.
    GlassButton* play = playButton();
    ASSERT_NE(play, nullptr) << "no Play button on the page";
    ASSERT_TRUE(play->isVisible());
    ASSERT_TRUE(play->hasAction()) << "the Play button is disabled";
    test::click(play);
  }
};

// Pins both sides of the layout switch, 640 wide and 639 narrow, and the header height with and
// without a backdrop. Without one the height is fixed per layout, 420 or 300; with one it follows
// the size of the window.
TEST_F(MediaDetailPageScreen, SixHundredFortyIsWideAndTheHeaderFollowsTheHero) {
  film("film");
  open("film", {640, 800});
  EXPECT_TRUE(page_->wide());
  EXPECT_EQ(page_->headerHeight(), 420);
  EXPECT_FALSE(page_->hasHero());
  // One pixel below the limit. The open page has to switch by itself on a resize, which arrives
  // through the event loop, hence the wait.
  host_->resize(639, 800);
  ASSERT_TRUE(test::waitUntil([this] { return !page_->wide(); }));
  EXPECT_EQ(page_->headerHeight(), 300);

  // The backdrop is stored before the page is opened again, so this page has a hero. At 1000 by
  // 900 the expected 562 equals 1000 × 9 / 16 = 562.5 without its fraction.
  artworkOf("film", "backdrop", QColor("#1d3557"), QColor("#e76f51"));
  open("film", {1000, 900});
  EXPECT_TRUE(page_->hasHero());
  EXPECT_EQ(page_->headerHeight(), 562);
  // In a wide, low window the height sets the limit: 16:9 of 1280 would be 720, more than the
  // whole window, and the expected 510 is 85 percent of 600. In the 1000 by 900 case that share is
  // 765, so the width decided there.
  host_->resize(1280, 600);
  ASSERT_TRUE(test::waitUntil([this] { return page_->headerHeight() == 510; }));
}

// Holds one play in its opening state and clicks through the window at three places: Play must be
// covered by the veil, while the metadata and back buttons must still answer.
TEST_F(MediaDetailPageScreen, TheOpeningVeilBlocksPlaysWhileCircleButtonsStillWork) {
  test::ScopedAppearance appearance;
  // Both developer switches are needed for the metadata button to be on the page at all; the test
  // about developer buttons checks the other combinations.
  appearance.controller()->setDeveloperMode(true);
  appearance.controller()->unlockDeveloperEntry();
  // The editor is built with the fixture's secure store, service origin and cache folder, so
  // opening it here works on test data.
  MediaDetailPage::setMetadataEditorFactory(
      [this](LibraryService* library, SourceManager* sources, const QString& id) {
        MetadataPageOptions options;
        options.secure = secure();
        options.transport.apiOrigin = tmdbOrigin();
        options.artworkCacheParent = cacheParentFn();
        return new MetadataPage(library, sources, id, options);
      });
  film("film");
  // The gate keeps the play that pressPlay starts from completing until finish is called below.
  // Without it the veil could be gone before the clicks that test it.
  played_->gate = std::make_shared<QPromise<void>>();
  played_->gate->start();
  open("film");
  ASSERT_NO_FATAL_FAILURE(pressPlay());
  ASSERT_TRUE(test::waitUntil([this] {
    auto* veil = find<MediaOpeningVeil>("media-opening");
    return veil && veil->isVisible();
  }));
  EXPECT_EQ(find<MediaOpeningVeil>("media-opening")->text(), "Loading…");
  // A press where the Play button lies lands on the veil.
  ASSERT_NE(playButton(), nullptr);
  // The count of started plays must stay at 1 after this click. A second start would mean that the
  // press went through the veil to the button under it.
  clickInWindow(playButton());
  QApplication::processEvents();
  EXPECT_EQ(played_->started, 1);
  // The metadata button lies above the veil.
  QWidget* metadata = find("media-metadata");
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->accessibleName(), "Metadata");
  clickInWindow(metadata);
  ASSERT_TRUE(test::waitUntil(
      [this] { return host_->navigator()->top()->name == QLatin1String("MetadataPage"); }));
  // Returning from the editor must not end the opening: the page has to be busy and veiled still,
  // or the back button would be tested on an idle page.
  host_->navigator()->maybePop();
  ASSERT_TRUE(test::waitUntil([this] { return page_->isVisible(); }));
  // Busy still: the back button above the veil closes the page.
  ASSERT_TRUE(page_->busy());
  EXPECT_TRUE(find<MediaOpeningVeil>("media-opening")->isVisible());
  clickInWindow(find("media-back"));
  ASSERT_TRUE(test::waitUntil([this] {
    // Objects given to deleteLater are not deleted by plain processEvents calls made at the same
    // loop level. Sending the deferred deletes by hand lets the page really go, and page_ turns
    // null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return page_.isNull();
  }));
  // The play completes only now, after its page was destroyed, so this also runs the completion
  // with no page left to receive it.
  played_->gate->finish();
  QApplication::processEvents();
  // The factory is static and its lambda holds this test object, so it is cleared before the
  // object goes away.
  MediaDetailPage::setMetadataEditorFactory({});
}

// With one file Play starts that version with no question; with two it opens a chooser and starts
// nothing until a row is clicked. The counter of started plays runs through both halves, so it
// goes from 1 to 2.
TEST_F(MediaDetailPageScreen, SeveralVersionsOpenTheChooserAndOneVersionPlaysAtOnce) {
  film("one", 1);
  film("two", 2);
  open("one");
  ASSERT_NO_FATAL_FAILURE(pressPlay());
  ASSERT_TRUE(test::waitUntil([this] { return played_->started == 1; }));
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(played_->versions.front().id, "r-one-1");

  open("two");
  ASSERT_NO_FATAL_FAILURE(pressPlay());
  ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
  EXPECT_EQ(dialog()->accessibleName(),
            "Choose a version. Each version keeps its own playback timeline.");
  // Rows are named after the version id. The second row is picked on purpose: a page that ignored
  // the choice and played the first version would fail on r-two-2.
  auto* second = find<MediaChoiceRow>("media-version-r-two-2");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->subtitle(), "2.8 GB · Local · Harbor Lights v2.mkv");
  test::click(second);
  ASSERT_TRUE(test::waitUntil([this] { return played_->started == 2; }));
  EXPECT_EQ(played_->versions.back().id, "r-two-2");
}

// The chooser can still be on screen when its page is gone. A choice made then must neither start
// playback nor touch the destroyed page.
TEST_F(MediaDetailPageScreen, AVersionChosenAfterThePageClosedPlaysNothing) {
  film("two", 2);
  open("two");
  ASSERT_NO_FATAL_FAILURE(pressPlay());
  ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
  // The row is looked up while the page exists, because the click comes after the page was
  // deleted. The pop takes away the page and leaves the chooser with its rows.
  auto* row = find<MediaChoiceRow>("media-version-r-two-1");
  host_->navigator()->maybePop();
  ASSERT_TRUE(test::waitUntil([this] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return page_.isNull();
  }));
  test::click(row);
  // A start could be queued instead of made inside the click, so several rounds of events run
  // before the count of zero is trusted.
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(played_->started, 0);
}

// Playback saves progress without a library change: the page reads it again when it comes back
// into view, after a page above it closed or when its window is activated again (a player
// window closed).
TEST_F(MediaDetailPageScreen, ProgressSavedMeanwhileShowsWhenThePageIsShownAgain) {
  container("show", "Night Shift", std::nullopt, {{"kind", "series"}, {"overview", "Night."}});
  container("show-s1", "Season 1", QString("show"), {{"kind", "season"}, {"season", 1}});
  for (int e = 1; e <= 2; ++e)
    item(QStringLiteral("show-e%1").arg(e), QStringLiteral("Episode %1").arg(e), QString("show-s1"),
         {{"kind", "episode"}, {"season", 1}, {"episode", e}});
  open("show");
  // Gives null both for a missing card and for a card without a bar. That is why the test first
  // waits for the card: only then does null mean that no progress is shown.
  auto barOf = [this](const char* card) -> QWidget* {
    QWidget* episode = find(QString::fromLatin1(card));
    return episode ? episode->findChild<QWidget*>("episode-progress") : nullptr;
  };
  ASSERT_TRUE(test::waitUntil([&] { return find("detail-episode-show-e1") != nullptr; }));
  EXPECT_EQ(barOf("detail-episode-show-e1"), nullptr);

  // Written without emitting the library's changed signal, so a bar can appear only if the page
  // reads progress again by itself. 600000 of 1800000 is a third, a started but unfinished
  // episode.
  progress("r-show-e1-1", 600000, 1800000, false, 2000);
  // Covers the first way back into view: a page is laid over this one and popped again, while the
  // window stays the same.
  auto* above = new QWidget;
  host_->navigator()->push(above, QStringLiteral("above"));
  QApplication::processEvents();
  ASSERT_TRUE(host_->navigator()->maybePop());
  EXPECT_TRUE(test::waitUntil([&] { return barOf("detail-episode-show-e1") != nullptr; }))
      << "the page came back into view";

  progress("r-show-e2-1", 900000, 1800000, false, 3000);
  // Covers the second way: the page is never hidden, only its window loses and regains activation.
  // The wait for the other window matters, since without a real loss of activation the host would
  // have nothing to regain. The second episode is used because the first already has its bar.
  QWidget other;
  other.resize(200, 200);
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  host_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host_.get()));
  EXPECT_TRUE(test::waitUntil([&] { return barOf("detail-episode-show-e2") != nullptr; }))
      << "the window was activated again";
}

// Opens a film, a series and a plain file in both layouts and collects the controls that assistive
// technology could not announce. The data is rich on purpose, because a control that is not built
// cannot be checked.
TEST_F(MediaDetailPageScreen, EveryControlHasANameAndARole) {
  test::ScopedAppearance appearance;
  appearance.controller()->setDeveloperMode(true);
  appearance.controller()->unlockDeveloperEntry();
  item("film", "Harbor Lights", std::nullopt,
       {{"kind", "movie"},
        {"overview", "A lighthouse keeper finds a map in a bottle."},
        {"ratings", {{"tmdb", {{"value", 7.8}, {"max", 10}}}, {"imdb", {{"value", 8.1}}}}},
        {"genres", {"Drama"}},
        {"directors", {"Ana Ruiz"}},
        {"cast", {{{"name", "Mara Quinn"}, {"role", "Keeper"}}}}},
       2);
  item("film-extra", "Season 1 Extras - Making of", QString("film"), {{"kind", "extra"}});
  container("show", "Night Shift", std::nullopt, {{"kind", "series"}, {"overview", "Night."}});
  for (int season = 1; season <= 2; ++season) {
    const QString s = QStringLiteral("show-s%1").arg(season);
    container(s, QStringLiteral("Season %1").arg(season), QString("show"),
              {{"kind", "season"}, {"season", season}});
    // Twelve episodes per season make the ordinary series page show its episode chips, which the
    // loop below waits for before it collects controls.
    for (int e = 1; e <= 12; ++e)
      item(QStringLiteral("%1e%2").arg(s).arg(e), QStringLiteral("Episode %1").arg(e), s,
           {{"kind", "episode"}, {"season", season}, {"episode", e}});
  }
  // An item with no metadata gets the plain-file view, which has controls of its own.
  item("plain", "holiday.mkv", std::nullopt, {});
  for (const bool television : {false, true}) {
    // Set before open, because the page is built for the layout that is active at that time.
    AppExperience::setTelevisionForTesting(television);
    for (const char* id : {"film", "show", "plain"}) {
      open(id, {1280, 900});
      if (QString(id) == "show" && !television) {
        ASSERT_TRUE(test::waitUntil([&] { return find("detail-episode-chip-1") != nullptr; }));
      }
      for (int i = 0; i < 3; ++i) QApplication::processEvents();
      const QStringList missing = test::controlsWithoutNames(page_);
      EXPECT_TRUE(missing.isEmpty()) << id << (television ? " on television" : "") << ":\n"
                                     << missing.join("\n").toStdString();
    }
  }
  AppExperience::setTelevisionForTesting(false);
}

// A wrapped text needs more height the narrower it gets. The three widths lie on both sides of the
// 640 limit, so the wide and the narrow layout are both measured.
TEST_F(MediaDetailPageScreen, TheOverviewGetsTheHeightOfItsLinesWideAndNarrow) {
  item("film", "Harbor Lights", std::nullopt,
       {{"kind", "movie"},
        {"overview",
         "A lighthouse keeper finds a map in a bottle and follows it up the coast, "
         "past harbours and islands, to a town that no chart shows any more."}});
  for (const QSize size : {QSize(1000, 800), QSize(900, 800), QSize(600, 800)}) {
    open("film", size);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    auto* teaser = find<OverviewTeaser>("detail-overview");
    ASSERT_NE(teaser, nullptr);
    // Compares the height given by the layout with the height the text asks for at its actual
    // width. The check for two lines makes sure that the text really wraps, since a one-line text
    // would pass too easily.
    EXPECT_GE(teaser->height(), teaser->heightForWidth(teaser->width())) << size.width();
    EXPECT_GE(teaser->shownLines().size(), 2) << size.width();
  }
}

// The four cases form the full truth table of the two switches, and only true with true shows the
// buttons. Each case gets its own appearance scope and a newly opened page, so no switch carries
// over from the case before.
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
    // A button that was never built and one that is hidden both count as not shown, so the check
    // does not depend on how the page leaves it out.
    EXPECT_EQ(metadata && metadata->isVisible(), c.shown);
    QWidget* debug = find("media-audio-subtitle-debug");
    EXPECT_EQ(debug && debug->isVisible(), c.shown);
    if (debug) {
      EXPECT_EQ(debug->accessibleName(), "Audio & subtitle debug");
      EXPECT_LT(debug->x(), metadata->x()) << "left of the metadata button";
    }
  }
}

// For a series the debug button asks for the episode, then for the version when there are
// several, and opens the debug page for that version with its episode label.
TEST_F(MediaDetailPageScreen, TheDebugButtonOpensTheDebugPageForAPickedEpisodeAndVersion) {
  container("show", "Night Shift", std::nullopt, {{"kind", "series"}, {"title", "Night Shift"}});
  container("show-s1", "Season 1", QString("show"), {{"kind", "season"}, {"season", 1}});
  item("show-e1", "Pilot", QString("show-s1"), {{"kind", "episode"}, {"season", 1}, {"episode", 1}});
  // Two files for this episode, so the version question appears after the episode question. The
  // first episode has one file and would not lead to it.
  item("show-e2", "Graveyard", QString("show-s1"),
       {{"kind", "episode"}, {"season", 1}, {"episode", 2}}, 2);
  std::optional<AudioSubtitleTarget> opened;
  // Replaces the debug page with an empty widget and keeps the target it was asked to show. The
  // lambda refers to the local variable opened, so the factory must be cleared before this test
  // returns.
  MediaDetailPage::setAudioSubtitleDebugFactory([&opened](AudioSubtitleTarget target) {
    opened = target;
    return new QWidget;
  });
  test::ScopedAppearance appearance;
  appearance.controller()->setDeveloperMode(true);
  appearance.controller()->unlockDeveloperEntry();
  open("show");
  ASSERT_TRUE(test::waitUntil([this] { return find("media-audio-subtitle-debug") != nullptr; }));
  clickInWindow(find("media-audio-subtitle-debug"));
  // The choices come one after the other, each only after the click before it, so the test waits
  // for every row before pressing it.
  ASSERT_TRUE(test::waitUntil([this] { return find("asr-episode-show-e2") != nullptr; }));
  test::click(find("asr-episode-show-e2"));
  ASSERT_TRUE(test::waitUntil([this] { return find("media-version-r-show-e2-2") != nullptr; }));
  test::click(find("media-version-r-show-e2-2"));
  ASSERT_TRUE(test::waitUntil([&] { return opened.has_value(); }));
  EXPECT_EQ(host_->navigator()->top()->name, QLatin1String("AudioSubtitleDebugPage"));
  EXPECT_EQ(opened->resource.instance, "lib");
  EXPECT_TRUE(opened->resource.id.endsWith("Graveyard v2.mkv")) << opened->resource.id.toStdString();
  // The title is that of the series; the picked episode is named in the episode label, joined from
  // season, number and episode title.
  EXPECT_EQ(opened->title, "Night Shift");
  EXPECT_EQ(opened->versionName, "Graveyard v2.mkv");
  EXPECT_EQ(opened->episodeLabel.value_or(""), "Season 1 · Episode 2 · Graveyard");
  EXPECT_EQ(opened->versionLabel, "Graveyard v2.mkv · Local · Graveyard v2.mkv");
  MediaDetailPage::setAudioSubtitleDebugFactory({});
}

// Until its data arrives the page shows that it is loading, never the plain-file view with a
// disabled Play that an item without metadata would get.
TEST_F(MediaDetailPageScreen, ThePageShowsLoadingUntilItsDataArrives) {
  film("film");
  // One record per rebuild, taken inside the signal. Looking at the page only at the end would
  // miss a wrong view that was shown for a moment.
  struct Build {
    bool loaded, fileView, loading;
  };
  QList<Build> builds;
  // The callback gets the page early enough to connect before its first rebuild. Connected later,
  // the list would begin with the loaded state and the loading state would go unseen.
  open("film", {1000, 800}, Brightness::Dark, "en", [&](MediaDetailPage* page) {
    QObject::connect(page, &MediaDetailPage::rebuilt, page, [&builds, page] {
      auto* loading = page->findChild<MediaDetailLoading*>("media-detail-loading");
      builds << Build{page->controller()->loaded(),
                      page->findChild<QWidget*>("media-file-caption") != nullptr,
                      loading && loading->isVisible() && loading->text() == "Loading…"};
    });
  });
  ASSERT_TRUE(test::waitUntil([this] { return playButton() != nullptr; }));
  ASSERT_FALSE(builds.isEmpty());
  // Proves that the list really contains a build from before the load; otherwise the loop below
  // could pass without having checked the loading view.
  EXPECT_FALSE(builds.front().loaded) << "the first build comes before the load";
  for (const Build& build : builds) {
    EXPECT_FALSE(build.fileView) << "a film never shows the plain-file view";
    // The two must be exact opposites: loading text while there is no data, and none as soon as
    // there is.
    EXPECT_EQ(build.loading, !build.loaded);
  }
  EXPECT_FALSE(page_->loading());
  EXPECT_EQ(find("media-detail-loading"), nullptr);
  EXPECT_TRUE(playButton()->hasAction());
}

// A library change builds again only the parts of the page that show what moved: a change of
// another item touches nothing (an open season menu stays open), progress rebuilds the episodes,
// a new title the information block, not the episodes.
TEST_F(MediaDetailPageScreen, ChangesBuildAgainOnlyThePartsThatShowThem) {
  container("show", "Night Shift", std::nullopt,
            {{"kind", "series"},
             {"title", "Night Shift"},
             {"overview", "Night."},
             {"genres", {"Drama"}},
             {"cast", {{{"name", "Lee Park"}, {"role", "Dr. Han"}}}}});
  for (int season = 1; season <= 2; ++season) {
    const QString s = QStringLiteral("show-s%1").arg(season);
    container(s, QStringLiteral("Season %1").arg(season), QString("show"),
              {{"kind", "season"}, {"season", season}});
    for (int e = 1; e <= 3; ++e)
      item(QStringLiteral("%1e%2").arg(s).arg(e), QStringLiteral("Episode %1").arg(e), s,
           {{"kind", "episode"}, {"season", season}, {"episode", e}});
  }
  film("other");
  open("show");
  ASSERT_TRUE(test::waitUntil([this] { return find("detail-episode-show-s1e1") != nullptr; }));
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  // Guarded pointers, because a rebuild may delete these parts: a deleted part then reads as null
  // instead of leaving a dangling pointer.
  QPointer<QWidget> info = find("detail-info-wide");
  QPointer<QWidget> episodes = find("detail-section-episodes");
  QPointer<QWidget> cast = find("detail-section-cast");
  ASSERT_TRUE(info && episodes && cast);
  auto* anchor = find<Pressable>("detail-season-anchor");
  ASSERT_NE(anchor, nullptr);
  ASSERT_TRUE(anchor->activate());
  QPointer<QMenu> menu = find<QMenu>("detail-season-menu");
  ASSERT_TRUE(menu);
  ASSERT_TRUE(test::waitUntil([&] { return menu->isVisible(); }));
  // Waits until the controller has looked at the library once more than before. Without this, a
  // test that expects nothing to happen would also pass when the change had not been looked at
  // yet.
  auto checked = [this](int before) {
    return test::waitUntil([&] { return page_->controller()->readCounts().checks > before; });
  };
  // Still the part on the page, not one retired by a rebuild.
  auto kept = [this](const QPointer<QWidget>& part) {
    return part && page_->isAncestorOf(part) && part->isVisible();
  };

  // The count is read before the change is made. Read afterwards, it could already include the
  // check that the test is about to wait for.
  int checks = page_->controller()->readCounts().checks;
  setFields("other", {{"kind", "movie"}, {"title", "Renamed elsewhere"}, {"overview", "x"}});
  ASSERT_TRUE(checked(checks));
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_TRUE(kept(info) && kept(episodes) && kept(cast))
      << "a change of another item rebuilt the page";
  // The open menu is the sensitive witness: had the episodes been built again, it would have been
  // closed or deleted along with them.
  ASSERT_TRUE(menu);
  EXPECT_TRUE(menu->isVisible());
  menu->close();

  checks = page_->controller()->readCounts().checks;
  progress("r-show-s1e2-1", 600000, 1800000, false, 2000);
  // Saving progress does not announce itself, so the signal is sent by hand here to take the path
  // of a library change.
  Q_EMIT library_->changed();
  ASSERT_TRUE(checked(checks));
  ASSERT_TRUE(test::waitUntil([this] {
    QWidget* card = find("detail-episode-show-s1e2");
    return card && card->findChild<QWidget*>("episode-progress");
  }));
  EXPECT_FALSE(kept(episodes)) << "the episodes show the progress";
  EXPECT_TRUE(kept(cast)) << "the cast shows no progress";
  // The old section was replaced, so the new one becomes the reference for the next step. With the
  // old pointer the last check could not hold.
  episodes = find("detail-section-episodes");

  // Only the title and overview differ from before; genres and cast are given again unchanged.
  setFields("show", {{"kind", "series"},
                     {"title", "Day Shift"},
                     {"overview", "Day."},
                     {"genres", {"Drama"}},
                     {"cast", {{{"name", "Lee Park"}, {"role", "Dr. Han"}}}}});
  ASSERT_TRUE(test::waitUntil([this] {
    auto* title = find<DetailSectionText>("detail-title-text");
    return title && title->text() == "Day Shift";
  }));
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  EXPECT_FALSE(kept(info));
  EXPECT_TRUE(kept(episodes)) << "the episodes did not change";
}

}  // namespace
}  // namespace cdl

namespace cdl {
namespace {

// Runs the same fixture with the television flag on, so open builds the television view.
class TvMediaDetailScreen : public test::MediaDetailPageTest {
 protected:
  // The flag is set after the base has set itself up and cleared before the base is taken down.
  // TearDown also runs after a failed assertion, so the flag does not leak into later tests.
  void SetUp() override {
    MediaDetailPageTest::SetUp();
    AppExperience::setTelevisionForTesting(true);
  }
  void TearDown() override {
    AppExperience::setTelevisionForTesting(false);
    MediaDetailPageTest::TearDown();
  }
  TvAction* action(const QString& name) { return find<TvAction>(name); }
  // The widget that holds the keyboard focus of the window (offscreen windows are activated
  // first).
  QWidget* focused() {
    QApplication::setActiveWindow(host_.get());
    QApplication::processEvents();
    return host_->focusWidget();
  }
};

// The limit of twenty is applied to map entries before names are checked. The five strings are
// skipped without taking a place, the entry with the number 7 as its name takes one and is
// dropped, and 19 people remain: Person 0 to Person 18. A value that is no array gives an empty
// list.
TEST(TvMediaDetailPeople, TwentyMapEntriesLessThoseWithoutATextName) {
  OrderedJson cast = OrderedJson::array();
  for (int i = 0; i < 5; ++i) cast.push_back("not a map");
  cast.push_back({{"name", 7}});  // takes a place, not shown
  for (int i = 0; i < 30; ++i) cast.push_back({{"name", "Person " + std::to_string(i)}});
  const QList<OrderedJson> people = TvMediaDetailView::people(cast);
  ASSERT_EQ(people.size(), 19);
  EXPECT_EQ(people.front()["name"], "Person 0");
  EXPECT_EQ(people.back()["name"], "Person 18");
  EXPECT_TRUE(TvMediaDetailView::people(OrderedJson("cast")).isEmpty());
}

TEST_F(TvMediaDetailScreen, PlayIsFocusedFirstAndSaysContinueWatchingWithProgress) {
  OrderedJson cast = OrderedJson::array();
  // Three numbers come first and must not use up places: 24 maps follow, the first twenty are
  // shown, and so tv-person-0 is Actor 0 and tv-person-19 is the last.
  for (int i = 0; i < 3; ++i) cast.push_back(i);
  for (int i = 0; i < 24; ++i)
    cast.push_back({{"name", "Actor " + std::to_string(i)}, {"role", "Role " + std::to_string(i)}});
  item("film", "Harbor Lights", std::nullopt,
       {{"kind", "movie"}, {"runtime", 118}, {"year", 2021}, {"cast", Json::parse(cast.dump())},
        {"genres", {"Drama", "Mystery", "Sea", "Fourth"}},
        {"ratings", {{"tmdb", {{"value", 7.84}, {"max", 10}}}}}},
       2);
  // 7080000 milliseconds are the 118 minutes of the runtime field, and 600000 are ten minutes into
  // it. This started state turns the label from Play into Continue watching.
  progress("r-film-1", 600000, 7080000, false);
  open("film");
  ASSERT_TRUE(page_->television());
  ASSERT_TRUE(test::waitUntil([this] {
    TvAction* play = action("tv-detail-play");
    return play && play->accessibleName() == QLatin1String("Continue watching");
  }, 5000));
  TvAction* play = action("tv-detail-play");
  EXPECT_TRUE(play->hasAction());
  EXPECT_EQ(focused(), play);
  // Four genres are stored and the line shows the first three.
  EXPECT_EQ(find<QLabel>("tv-detail-genres")->text(), "Drama · Mystery · Sea");
  EXPECT_NE(action("tv-detail-versions"), nullptr);  // two versions
  EXPECT_NE(action("tv-version-r-film-2"), nullptr);
  // Twenty people from the map entries after the three that are not maps.
  EXPECT_NE(action("tv-person-19"), nullptr);
  EXPECT_EQ(action("tv-person-20"), nullptr);
  EXPECT_EQ(action("tv-person-0")->accessibleName(), "Actor 0");
  EXPECT_EQ(find("tv-detail-unavailable-back"), nullptr);
}

// Every text gets the room it needs: the fallback title below the back action, the whole of
// "Continue watching" in the 250 px action, every line of the overview.
TEST_F(TvMediaDetailScreen, TitleOverviewAndContinueWatchingAreShownWhole) {
  item("film", "Harbor Lights", std::nullopt,
       {{"kind", "movie"},
        {"overview",
         "A lighthouse keeper finds a map in a bottle and follows it up the coast, "
         "past harbours and islands, to a town that no chart shows any more."}});
  progress("r-film-1", 600000, 7080000, false);
  open("film", {1280, 720});
  ASSERT_TRUE(test::waitUntil([this] {
    TvAction* play = action("tv-detail-play");
    return play && play->accessibleName() == QLatin1String("Continue watching");
  }));
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  // A wrapping label needs a height that depends on its width, so its size hint alone would be the
  // wrong measure; other widgets are compared with their hint.
  auto whole = [this](QWidget* w) {
    return w->height() >=
           (w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->sizeHint().height());
  };
  auto* title = find<QLabel>("tv-detail-title");
  ASSERT_NE(title, nullptr);
  // The title and the back action may have different parents, so both are mapped to page
  // coordinates before they are compared.
  const QRect back(find("tv-detail-back")->mapTo(page_, QPoint(0, 0)),
                   find("tv-detail-back")->size());
  const QRect shown(title->mapTo(page_, QPoint(0, 0)), title->size());
  EXPECT_GE(shown.top(), back.bottom()) << "the title sits below the back action";
  EXPECT_GE(title->y(), 0) << "inside its logo box";
  EXPECT_TRUE(whole(title));
  auto* overview = find<QLabel>("tv-detail-overview");
  ASSERT_NE(overview, nullptr);
  EXPECT_TRUE(whole(overview));
  EXPECT_GT(overview->width(), 500) << "the block is 550 wide at most, not its hint";
  // Guards the loop: if no label carried the text, for instance because it was shortened, no width
  // would be compared and the test would pass for nothing.
  bool found = false;
  for (QLabel* label : action("tv-detail-play")->findChildren<QLabel*>()) {
    if (label->text() != QLatin1String("Continue watching")) continue;
    found = true;
    EXPECT_GE(label->width(), label->sizeHint().width());
  }
  EXPECT_TRUE(found);
}

// With zero files the episodes exist but have no version to play. Play stays on the page without
// an action, and the focus goes to a second back action, so a remote control still has a place to
// start from.
TEST_F(TvMediaDetailScreen, NothingToPlayFocusesTheSecondBackAndDisablesEpisodes) {
  container("show", "Night Shift", std::nullopt, {{"kind", "series"}});
  container("show-s1", "Season 1", QString("show"), {{"kind", "season"}, {"season", 1}});
  item("show-e1", "Pilot", QString("show-s1"), {{"kind", "episode"}, {"season", 1}, {"episode", 1}},
       0);
  item("show-e2", "Second", QString("show-s1"),
       {{"kind", "episode"}, {"season", 1}, {"episode", 2}}, 0);
  open("show");
  TvAction* play = action("tv-detail-play");
  ASSERT_NE(play, nullptr);
  EXPECT_EQ(play->accessibleName(), "Play");
  EXPECT_FALSE(play->hasAction());
  TvAction* back = action("tv-detail-unavailable-back");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(focused(), back);
  ASSERT_NE(action("tv-season-show-s1"), nullptr);
  EXPECT_TRUE(action("tv-season-show-s1")->selected());
  for (const char* id : {"tv-episode-show-e1", "tv-episode-show-e2"}) {
    ASSERT_NE(action(id), nullptr) << id;
    EXPECT_FALSE(action(id)->hasAction()) << id;
  }
}

}  // namespace
}  // namespace cdl

namespace cdl {
namespace {

class MediaDetailScreenshots : public test::MediaDetailPageTest {
 protected:
  // Fills the library for the pictures and the language test: a film with two versions and both
  // kinds of artwork, and a series of two seasons with four episodes each. Episode 2 of season 1
  // is a third watched, so a progress bar shows.
  void library() {
    item("film", "Harbor Lights", std::nullopt,
         {{"kind", "movie"},
          {"title", "Harbor Lights"},
          {"overview", "A lighthouse keeper finds a map in a bottle and follows it up the coast."},
          {"year", 2021},
          {"runtime", 118},
          {"certification", "PG-13"},
          {"countries", {"us", "au"}},
          {"genres", {"Drama", "Mystery"}},
          {"directors", {"Ana Ruiz"}},
          {"cast",
           {{{"name", "Mara Quinn"}, {"role", "Keeper"}},
            {{"name", "Tom Hale"}, {"role", "Pilot"}}}},
          {"ratings", {{"tmdb", {{"value", 7.8}, {"max", 10}}}, {"imdb", {{"value", 8.1}}}}}},
         2);
    artworkOf("film", "backdrop", QColor("#1d3557"), QColor("#e76f51"));
    artworkOf("film", "poster", QColor("#264653"), QColor("#f4a261"), {400, 600});
    container("show", "Night Shift", std::nullopt,
              {{"kind", "series"},
               {"title", "Night Shift"},
               {"overview", "Doctors of a city hospital between midnight and dawn."},
               {"genres", {"Drama"}},
               {"cast", {{{"name", "Lee Park"}, {"role", "Dr. Han"}}}}});
    artworkOf("show", "backdrop", QColor("#2a9d8f"), QColor("#0b132b"));
    for (int season = 1; season <= 2; ++season) {
      const QString s = QStringLiteral("show-s%1").arg(season);
      container(s, QStringLiteral("Season %1").arg(season), QString("show"),
                {{"kind", "season"}, {"season", season}});
      for (int e = 1; e <= 4; ++e)
        item(QStringLiteral("%1e%2").arg(s).arg(e), QStringLiteral("Episode title %1").arg(e), s,
             {{"kind", "episode"}, {"season", season}, {"episode", e}});
    }
    progress("r-show-s1e2-1", 900000, 2700000, false);
  }
};

// Takes 16 pictures: two brightnesses times two locales, and for each pair the film and the series
// wide, the film narrow and the series on television. It compares nothing by itself; only the
// fixture's own checks can fail here.
TEST_F(MediaDetailScreenshots, FilmSeriesAndTelevisionInEnglishAndTraditionalChineseLightAndDark) {
  library();
  for (const Brightness b : {Brightness::Dark, Brightness::Light}) {
    for (const char* code : {"en", "zh_Hant"}) {
      const QString locale = QString::fromLatin1(code);
      test::ScopedLocale scoped(locale);
      const QString suffix =
          QStringLiteral("%1-%2").arg(locale, b == Brightness::Dark ? "dark" : "light");
      for (const char* id : {"film", "show"}) {
        open(id, {1100, 900}, b, locale);
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        // The condition is never true, so this is a plain pause that keeps events running up to
        // the limit, and its result is ignored on purpose.
        test::waitUntil([this] { return false; }, 600);  // pictures decode meanwhile
        test::screenshot(host_.get(), QStringLiteral("media-detail-%1-%2").arg(id, suffix));
      }
      open("film", {600, 900}, b, locale);
      test::waitUntil([this] { return false; }, 600);
      test::screenshot(host_.get(), QStringLiteral("media-detail-film-narrow-%1").arg(suffix));
      // On for one picture only. It is switched off before the next round, which starts with the
      // ordinary layout.
      AppExperience::setTelevisionForTesting(true);
      open("show", {1280, 720}, b, locale);
      test::waitUntil([this] { return false; }, 600);
      test::screenshot(host_.get(), QStringLiteral("media-detail-tv-show-%1").arg(suffix));
      AppExperience::setTelevisionForTesting(false);
    }
  }
}

// An open detail page and the episode list over it follow a switch at once and back: the
// rebuilt sections, the buttons kept across rebuilds, the list's title and its rows.
TEST_F(MediaDetailScreenshots, OpenDetailAndEpisodeListFollowALanguageSwitchAndBack) {
  test::ScopedLocale restore("en");
  library();
  open("show", {1100, 900});
  auto* viewAll = find<DetailTextLink>("detail-episodes-view-all");
  ASSERT_NE(viewAll, nullptr);
  viewAll->activate();
  auto* list = find<AppPage>("detail-episode-list-page");
  ASSERT_NE(list, nullptr);
  auto sectionText = [this](const char* name) {
    auto* text = find<DetailSectionText>(QString::fromLatin1(name));
    return text ? text->text() : QStringLiteral("(absent)");
  };
  // Each row pairs a way to read a text with its expected value per language. The text is read
  // anew on every poll, because a switch may replace the widget that shows it.
  struct Shown {
    const char* what;
    std::function<QString()> read;
    QString en, hant;
  };
  // The readers capture by reference, so those that use list follow it when it is pointed at the
  // reopened page further down. Captured by value, they would keep the closed page.
  const Shown shown[] = {
      {"episodes title", [&] { return sectionText("detail-episodes-title"); }, "Season 1",
       "第 1 季"},
      {"view all",
       [&] {
         auto* link = find<DetailTextLink>("detail-episodes-view-all");
         return link ? link->semanticLabel() : QString();
       },
       "View all", "查看全部"},
      {"back button", [&] { return find<CircleButton>("media-back")->toolTip(); }, "Back", "返回"},
      {"list title", [&] { return list->title(); }, "Season 1", "第 1 季"},
      {"list row",
       [&] { return list->findChild<ContentRow*>("detail-episode-row-show-s1e2")->accessibleName(); },
       "Episode 2  Episode title 2", "第 2 集  Episode title 2"},
  };
  // The page starts in English, so Chinese comes first; a switch to the language already shown
  // would prove nothing. The episode's own title is library data and stays the same in both.
  for (const QString locale : {"zh_Hant", "en"}) {
    SCOPED_TRACE(locale.toStdString());
    host_->switchLanguage(locale);
    for (const Shown& t : shown) {
      const QString expected = locale == "en" ? t.en : t.hant;
      EXPECT_TRUE(test::waitUntil([&] { return t.read() == expected; }, 5000))
          << t.what << ": " << t.read().toStdString();
    }
    if (locale == "zh_Hant") {
      test::screenshot(host_.get(), "episode_list_after_switch_zh_hant");
      // The list is closed to picture the page below it and then opened again. The switch back to
      // English therefore meets a list that was created in Chinese, while the first switch met one
      // created in English.
      host_->navigator()->maybePop();
      ASSERT_TRUE(test::waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Both conditions are needed: the page must be current again and the old list really
        // deleted, or the lookup by name below could find the closing list instead of the new one.
        return host_->navigator()->currentWidget() == page_ && !find("detail-episode-list-page");
      }));
      test::screenshot(host_.get(), "media_detail_after_switch_zh_hant");
      // Looked up again because the switch rebuilt the sections, and the link found at the start
      // may no longer exist.
      viewAll = find<DetailTextLink>("detail-episodes-view-all");
      ASSERT_NE(viewAll, nullptr);
      viewAll->activate();
      list = find<AppPage>("detail-episode-list-page");
      ASSERT_NE(list, nullptr);
    }
  }
}

}  // namespace
}  // namespace cdl
