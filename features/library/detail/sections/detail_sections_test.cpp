/*
 * Drives the sections of the media detail page and the file details view inside a real window and
 * checks what they show and what a click asks of the page. A test writes items, relations, fields
 * and progress into a temporary library, then open() shows a test page whose controller loads one
 * item from it. Each change the controller signals makes the page build its view anew, so a widget
 * pointer is good only until the next build or the next open(), and views that depend on later
 * loads are awaited by object name. Clicks play nothing: the page records the ids it is asked for,
 * and the tests compare those lists.
 */
#include "features/library/detail/sections/detail_sections.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoroFuture>
#include <QFuture>
#include <QLabel>
#include <QMenu>
#include <QPromise>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "data/library/library_service.h"
#include "data/metadata/metadata_repository.h"
#include "features/library/artwork/metadata_artwork.h"
#include "features/library/detail/media_detail_controller.h"
#include "features/library/detail/sections/detail_section_cards.h"
#include "features/library/detail/sections/detail_section_widgets.h"
#include "features/library/detail/sections/detail_sections_host.h"
#include "features/library/detail/sections/episode_section_view.h"
#include "features/library/detail/sections/episode_shelf_state.h"
#include "features/library/detail/sections/file_details_view.h"
#include "features/library/detail_kit/detail_section_layout.h"
#include "features/library/detail_kit/detail_views.h"
#include "features/library/detail_kit/glass_button.h"
#include "tests/support/library_listing_fixture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/ui_host.h"
#include "ui/adaptive/app_page.h"
#include "ui/components/content_row.h"

namespace cdl {
namespace {

// What the media detail page gives its sections, as a test needs it: the controller of one
// item, the plays and openings recorded, sync off. Rebuilds on every change of the controller.
class SectionsTestPage : public QWidget, public DetailSectionsHost {
 public:
  // Chooses what rebuild() makes: the information block with the column of sections, or the file
  // details view alone. It is fixed for the life of the page.
  enum class Show { InfoAndSections, FileDetails };

  // The row handed to the controller holds the media id as its title and null for the rest. A
  // title such as "The Film" in a check therefore proves that the item was loaded from the
  // library.
  SectionsTestPage(LibraryService& library, const QString& mediaId, Show show, bool wide = true)
      : show_(show), wide_(wide) {
    setObjectName(QStringLiteral("sections-test-page"));
    const Json row = {{"id", mediaId.toStdString()},
                      {"title", mediaId.toStdString()},
                      {"kind", nullptr},
                      {"season", nullptr},
                      {"episode", nullptr}};
    // Must exist before the first rebuild(), which reads title and fields from it.
    controller_ = std::make_unique<MediaDetailController>(row, library);
    library_ = &library;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    QObject::connect(controller_.get(), &MediaDetailController::changed, this,
                     [this] { rebuild(); });
    // Gives content_ a view at once, before the controller has signalled a change.
    rebuild();
  }
  // The view goes first because it reads the controller and the shelf state through this page.
  // Left to the QWidget base destructor, it would be deleted after controller_ and shelf_ had
  // already been destroyed.
  ~SectionsTestPage() override {
    delete content_;
    controller_->dispose();
  }

  MediaDetailController& detailController() override { return *controller_; }
  bool detailBusy() const override { return controller_->busy(); }
  MetadataRepository& metadataStore() override { return library_->repository().metadata(); }
  // With no service, pictures stay placeholders. Tests check the descriptor a picture was given
  // instead of loaded pixels.
  ArtworkService* artworkService() override { return nullptr; }
  // Records each request without looking at detailBusy() or at versions. An empty list after a
  // click thus shows that the clicked view itself held back.
  void playMedia(const QString& mediaId) override { played << mediaId; }
  void playVersion(const MediaVersion& version) override { playedVersions << version.id; }
  void openMedia(const MediaItem& item) override { opened << item.id; }
  QString versionLabel(const MediaVersion& version) const override {
    return QStringLiteral("label of ") + version.name;
  }
  // Lives in the page and not in the view, which is why offset and chunk are still there after
  // rebuild() has replaced the shelf.
  EpisodeShelfState& episodeShelf() override { return shelf_; }

  // Replaces the whole view. The old one is deleted later, not at once, because a rebuild can
  // start inside a signal sent from that very view, such as a chunk change while its shelf
  // scrolls.
  void rebuild() {
    if (content_) content_->deleteLater();
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    if (show_ == Show::FileDetails) {
      content_ = new FileDetailsView(*this, controller_->title(), std::nullopt, wide_, 0);
    } else {
      auto* body = new QWidget;
      auto* column = new QVBoxLayout(body);
      column->setContentsMargins(0, 24, 0, 52);
      column->setSpacing(52);
      // A local builder is enough: the widgets it returns belong to the page until the layouts
      // below take them, so they outlive it.
      DetailSections sections(*this, this);
      // Read once, so that the information block and the sections of one build show the same
      // fields.
      const OrderedJson fields = controller_->fields();
      QWidget* info = wide_ ? sections.wideInfo(controller_->title(), fields)
                            : sections.narrowInfo(controller_->title(), fields);
      auto* indent = new QWidget;
      auto* indented = new QVBoxLayout(indent);
      indented->setContentsMargins(wide_ ? 30 : 24, 0, 24, 0);
      indented->addWidget(info);
      column->addWidget(indent);
      column->addWidget(sections.sections(fields));
      // Takes up the height left over, which keeps the sections at the top of a tall window.
      column->addStretch(1);
      scroll->setWidget(body);
      content_ = scroll;
    }
    layout()->addWidget(content_);
    ++builds;
  }

  // Searches under the current view only. A replaced view still waiting for its deletion is a
  // child of the page too, and a search from the page could return a widget of that old build.
  // Both the object name and the type W must match.
  template <typename W = QWidget>
  W* find(const QString& name) const {
    return content_ ? content_->findChild<W*>(name) : nullptr;
  }

  // Ids in the order of the requests, so comparing a whole list also shows that no other click got
  // through.
  QStringList played;
  QStringList playedVersions;
  QStringList opened;
  int builds = 0;

 private:
  Show show_;
  bool wide_;
  LibraryService* library_ = nullptr;
  std::unique_ptr<MediaDetailController> controller_;
  EpisodeShelfState shelf_;
  // Turns null when the view is destroyed, so rebuild() and find() can test it and do not meet a
  // dangling pointer.
  QPointer<QWidget> content_;
};

// Holds the library, the window and the page of one test, with helpers that write typical items. A
// test writes an item before it opens the page that shows it.
class DetailSectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file rows written by the helpers name this source, so it is registered before anything
    // else.
    fx.source("fs");
    LibraryService::OpenOptions options;
    options.directory = fx.dir.path();
    options.watchExternalChanges = false;
    library = test::run(LibraryService::open(options));
  }
  // Takes things down in order of dependence: the window with its page first, then what they left
  // in the event queue, and the library last, since the page's controller works on it.
  void TearDown() override {
    host.reset();
    // processEvents() alone does not carry out deferred deletions, so they are sent explicitly.
    // Several rounds are run because handling one event can post another.
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    library->close();
  }

  // A member with one file of its own.
  void film(const QString& id, const QString& title, const Json& fields = Json::object()) {
    // The counter rises with each member, so no two members made by these helpers in a test share
    // a number.
    fx.member(id, title, ++added_);
    // The file id is "r-" plus the item id. Tests rely on this when they write progress: "r-a1" is
    // the file of episode a1.
    fx.file("r-" + id, id, "fs", title + ".mkv", 1000);
    // An empty object writes no fields at all, which leaves the item without details.
    if (!fields.empty()) fx.fields(id, fields);
  }
  // A season is an item of its own, tied to its series by a relation. Its number stands both in
  // the title and in the fields.
  void season(const QString& series, const QString& id, int number) {
    fx.member(id, "Season " + QString::number(number), ++added_);
    fx.relation(series, id);
    fx.fields(id, {{"kind", "season"}, {"season", number}});
  }
  // Makes ids from the prefix and the number: prefix "a" with count 23 gives a1 to a23, each with
  // one file. The relation to parent decides where the episodes belong; seasonNumber only fills
  // their field.
  void episodes(const QString& parent, const QString& prefix, int count, int seasonNumber = 1) {
    for (int e = 1; e <= count; ++e) {
      const QString id = prefix + QString::number(e);
      fx.media(id, "Episode title " + QString::number(e));
      fx.relation(parent, id);
      fx.fields(id, {{"kind", "episode"}, {"season", seasonNumber}, {"episode", e}});
      fx.file("r-" + id, id, "fs", id + ".mkv", 1000);
    }
  }
  void series(const QString& id, const QString& title) {
    fx.member(id, title, ++added_);
    fx.fields(id, {{"kind", "series"}, {"overview", "A long story."}});
  }

  // Puts a new window in place of the previous one, so pointers taken from an earlier open() must
  // not be used afterwards. On return the item itself is loaded, but its children may not be; use
  // waitFor() for anything that depends on them.
  SectionsTestPage* open(const QString& mediaId,
                         SectionsTestPage::Show show = SectionsTestPage::Show::InfoAndSections,
                         bool wide = true, Brightness brightness = Brightness::Dark,
                         const QString& locale = "en") {
    host = std::make_unique<test::UiHost>(brightness, locale);
    // A fixed size keeps the scroll ranges and widths that the tests compare independent of the
    // screen.
    host->resize(1000, 900);
    page = new SectionsTestPage(*library, mediaId, show, wide);
    host->showPage(page);
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
    // void.
    EXPECT_TRUE(test::waitUntil([this] { return page->detailController().loaded(); }));
    QApplication::processEvents();
    return page;
  }
  // Waits until a view of the current build satisfies pred (loads of children land later).
  template <typename W = QWidget>
  W* waitFor(const QString& name, const std::function<bool(W*)>& pred = {}) {
    W* found = nullptr;
    // Looks the view up again on each poll, since a load that lands in between rebuilds the page
    // and replaces the widget found before.
    test::waitUntil([&] {
      found = page->find<W>(name);
      return found && (!pred || pred(found));
    });
    return found;
  }
  // Texts are drawn by two kinds of widget, so both are tried. The word for a missing one makes a
  // comparison fail with a readable message where a null pointer would crash the test.
  QString textOf(const QString& name) const {
    if (auto* text = page->find<DetailSectionText>(name)) return text->text();
    if (auto* label = page->find<QLabel>(name)) return label->text();
    return QStringLiteral("(absent)");
  }

  // Declared first and so destroyed last: the library opened on its directory is gone by then.
  test::ListingLibrary fx;
  std::unique_ptr<LibraryService> library;
  std::unique_ptr<test::UiHost> host;
  // The page of the latest open(); the next call replaces it.
  SectionsTestPage* page = nullptr;
  long long added_ = 0;
};

// The chips and the shelf steer each other. A chip scrolls to the first card of its block,
// scrolling selects the chip of the block in view, and both survive a rebuild, even one that the
// scrolling itself sets off.
TEST_F(DetailSectionsTest, ChipsJumpByBlocksOfTenAndFollowTheShelf) {
  series("show", "Show");
  season("show", "s1", 1);
  episodes("s1", "a", 23);
  open("show");
  // The section can be built before its episodes have loaded, hence the wait for three chips: 23
  // episodes make two full blocks of ten and one of three.
  auto* section = waitFor<EpisodeSectionView>("detail-section-episodes",
                                              [](auto* view) { return view->chips().size() == 3; });
  ASSERT_NE(section, nullptr);
  QStringList labels;
  for (DetailChip* chip : section->chips()) labels << chip->label();
  EXPECT_EQ(labels, (QStringList{"1-10", "11-20", "21-23"}));
  EXPECT_TRUE(section->chips()[0]->selected());
  EXPECT_EQ(textOf("detail-episodes-title"), "Season 1");

  auto* shelf = page->find<QScrollArea>("detail-episode-shelf");
  ASSERT_NE(shelf, nullptr);
  // A target beyond the maximum would be clamped, so the shelf must be able to reach 2330 or the
  // check after the click could not hold.
  ASSERT_GT(shelf->horizontalScrollBar()->maximum(), 2330);
  test::click(section->chips()[1]);
  // Cards are 233 apart, 210 of it the card itself, and the second block starts at the card with
  // index 10: 10 * 233 = 2330. The scroll is animated, so the value is awaited.
  ASSERT_TRUE(test::waitUntil([&] { return shelf->horizontalScrollBar()->value() == 2330; }));
  EXPECT_TRUE(test::waitUntil([&] { return section->chips()[1]->selected(); }));
  EXPECT_FALSE(section->chips()[0]->selected());
  // Chunks count from zero, so 1 is the block 11-20.
  EXPECT_EQ(page->episodeShelf().chunk(), 1);

  // A rebuilt section keeps the shelf where it was and the chip that goes with it.
  page->rebuild();
  // The pointers from before the rebuild belong to the old view and have to be fetched again.
  section = waitFor<EpisodeSectionView>("detail-section-episodes",
                                        [](auto* view) { return view->chips().size() == 3; });
  ASSERT_NE(section, nullptr);
  shelf = page->find<QScrollArea>("detail-episode-shelf");
  EXPECT_TRUE(test::waitUntil([&] { return shelf->horizontalScrollBar()->value() == 2330; }));
  EXPECT_TRUE(section->chips()[1]->selected());

  // A page that rebuilds whenever the chunk changes still lands where the chip points.
  QObject::connect(&page->episodeShelf(), &EpisodeShelfState::chunkChanged, page,
                   [this] { page->rebuild(); });
  // On its way to the third block the shelf changes the chunk, and the page replaces the very
  // shelf that is moving. The new shelf has to finish the journey.
  test::click(section->chips()[2]);
  EXPECT_TRUE(test::waitUntil([&] {
    auto* now = page->find<QScrollArea>("detail-episode-shelf");
    // A shelf not laid out yet has maximum 0 and value 0, which would equal min(4660, 0) at once,
    // so a real range is required first. The third block starts at 20 * 233 = 4660, but its three
    // cards may not fill the window, in which case the shelf stops at its maximum.
    return now && now->horizontalScrollBar()->maximum() > 0 &&
           now->horizontalScrollBar()->value() ==
               std::min(4660, now->horizontalScrollBar()->maximum());
  }));
  // The scrolling below crosses a chunk border. With the connection still in place, that would
  // rebuild the page and take away the section and shelf held here.
  QObject::disconnect(&page->episodeShelf(), &EpisodeShelfState::chunkChanged, page, nullptr);
  page->episodeShelf().jumpTo(2330);
  section = waitFor<EpisodeSectionView>("detail-section-episodes",
                                        [](auto* view) { return view->chips().size() == 3; });
  shelf = page->find<QScrollArea>("detail-episode-shelf");

  // Scrolling by hand until the sixth card is nearest the left edge keeps the first chunk;
  // the card past the middle of the tenth step selects the next.
  shelf->horizontalScrollBar()->setValue(233 * 4);
  // 233 * 4 = 932 puts the card with index 4 at the left edge, which belongs to the first block.
  // Setting the scroll bar selects the chip directly, so there is nothing to wait for.
  EXPECT_TRUE(section->chips()[0]->selected());
  // 233 * 9 + 117 = 2214. Half a step is 116.5, so the nearest card is now the one with index 10,
  // the first of the second block.
  shelf->horizontalScrollBar()->setValue(233 * 9 + 117);
  EXPECT_TRUE(section->chips()[1]->selected());
}

// Checks both sides of the limit: ten episodes fit one block and need no chips, and the eleventh
// opens a second block.
TEST_F(DetailSectionsTest, ChipsOnlyAboveTenEpisodes) {
  series("ten", "Ten");
  season("ten", "t1", 1);
  episodes("t1", "te", 10);
  series("eleven", "Eleven");
  season("eleven", "l1", 1);
  episodes("l1", "el", 11);
  open("ten");
  // The shelf must be there first; otherwise the chips could be absent merely because the episodes
  // had not loaded.
  ASSERT_NE(waitFor("detail-episode-shelf"), nullptr);
  EXPECT_EQ(page->find("detail-episode-chips"), nullptr);
  open("eleven");
  auto* section = waitFor<EpisodeSectionView>("detail-section-episodes",
                                              [](auto* view) { return !view->chips().isEmpty(); });
  ASSERT_NE(section, nullptr);
  ASSERT_EQ(section->chips().size(), 2);
  // A block of one episode still names both its ends.
  EXPECT_EQ(section->chips()[1]->label(), "11-11");
}

// Choosing another season has to reset the shelf as well: offset 2330, valid among 23 episodes,
// lies far beyond the three cards of season 2.
TEST_F(DetailSectionsTest, SeasonMenuListsSeasonsAndResetsTheShelf) {
  series("show", "Show");
  season("show", "s1", 1);
  season("show", "s2", 2);
  episodes("s1", "a", 23);
  episodes("s2", "b", 3, 2);
  open("show");
  auto* anchor = waitFor<SeasonMenuAnchor>("detail-season-anchor");
  ASSERT_NE(anchor, nullptr);
  auto* shelf = waitFor<QScrollArea>("detail-episode-shelf");
  // Moves to the second block first, so that the later check for chunk 0 sees a real reset.
  shelf->horizontalScrollBar()->setValue(2330);
  EXPECT_EQ(page->episodeShelf().chunk(), 1);

  anchor->activate();
  QMenu* menu = anchor->menu();
  ASSERT_TRUE(test::waitUntil([&] { return menu->isVisible(); }));
  QStringList entries;
  QStringList checked;
  for (QAction* action : menu->actions()) {
    entries << action->text();
    if (action->isChecked()) checked << action->text();
  }
  EXPECT_EQ(entries, (QStringList{"Season 1", "Season 2"}));
  EXPECT_EQ(checked, QStringList{"Season 1"});
  anchor->activate();
  EXPECT_TRUE(test::waitUntil([&] { return !menu->isVisible(); })) << "activate toggles";

  anchor->activate();
  // Each entry is named after the id of its season item, not after its number or text.
  menu->findChild<QAction*>("detail-season-s2")->trigger();
  // The chunk is back at zero as soon as the entry is triggered, while the new title is awaited
  // because the other season's episodes may still have to load.
  EXPECT_EQ(page->episodeShelf().chunk(), 0);
  ASSERT_TRUE(test::waitUntil([&] { return textOf("detail-episodes-title") == "Season 2"; }));
  EXPECT_EQ(page->find<QScrollArea>("detail-episode-shelf")->horizontalScrollBar()->value(), 0);
  EXPECT_EQ(page->find("detail-episode-chips"), nullptr);
  // Three episodes: "View all" but no start and end buttons.
  EXPECT_NE(page->find("detail-episodes-view-all"), nullptr);
  EXPECT_EQ(page->find("detail-episodes-start"), nullptr);
  EXPECT_EQ(page->find("detail-episodes-end"), nullptr);
}

// The menu's surface is dark in both looks, so its entries are drawn light in both.
TEST_F(DetailSectionsTest, SeasonMenuEntriesAreReadableOnItsDarkSurfaceInTheLightLook) {
  series("show", "Show");
  season("show", "s1", 1);
  season("show", "s2", 2);
  episodes("s1", "a", 2);
  episodes("s2", "b", 2, 2);
  open("show", SectionsTestPage::Show::InfoAndSections, true, Brightness::Light);
  auto* anchor = waitFor<SeasonMenuAnchor>("detail-season-anchor");
  ASSERT_NE(anchor, nullptr);
  anchor->activate();
  QMenu* menu = anchor->menu();
  ASSERT_TRUE(test::waitUntil([&] { return menu->isVisible(); }));
  // Reads the drawn pixels, since the palette alone would not tell which colour reaches the
  // screen.
  const QImage shot = menu->grab().toImage();
  // The unchecked entry, past its check slot: its lightest pixels are its text.
  QAction* unchecked = menu->findChild<QAction*>("detail-season-s2");
  ASSERT_NE(unchecked, nullptr);
  // Skips 30 pixels on the left so that the check slot cannot supply the light pixels.
  const QRect entry = menu->actionGeometry(unchecked).adjusted(30, 0, 0, 0);
  int lightest = 0;
  for (int y = entry.top(); y <= entry.bottom(); ++y)
    for (int x = entry.left(); x <= entry.right(); ++x)
      if (shot.rect().contains(x, y)) lightest = std::max(lightest, qGray(shot.pixel(x, y)));
  // qGray runs from 0, black, to 255, white. Dark text on the dark surface would leave even the
  // lightest pixel of the entry below the limit.
  EXPECT_GT(lightest, 170) << "the entry's text is dark on the dark surface";
  menu->close();
}

// Uses twelve episodes so that the shelf has room to move. The lower side of the limit, three
// episodes without these buttons, is checked in the season menu test.
TEST_F(DetailSectionsTest, StartAndEndButtonsFromFourEpisodes) {
  series("show", "Show");
  season("show", "s1", 1);
  episodes("s1", "a", 12);
  open("show", SectionsTestPage::Show::InfoAndSections);
  auto* end = waitFor<GlassButton>("detail-episodes-end");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->accessibleName(), "Jump to end");
  EXPECT_EQ(page->find<GlassButton>("detail-episodes-start")->accessibleName(), "Back to start");
  EXPECT_EQ(page->find("detail-season-anchor"), nullptr) << "one season: no menu";
  // The bar can be kept across both clicks because this page does not rebuild when the chunk
  // changes.
  auto* bar = page->find<QScrollArea>("detail-episode-shelf")->horizontalScrollBar();
  test::click(end);
  ASSERT_TRUE(test::waitUntil([&] { return bar->value() == bar->maximum(); }));
  test::click(page->find("detail-episodes-start"));
  EXPECT_TRUE(test::waitUntil([&] { return bar->value() == 0; }));
}

// Covers how a card turns progress into a tick or a bar, how it builds its caption, and when it
// can be clicked.
TEST_F(DetailSectionsTest, EpisodeCardsShowProgressAndPlayOnlyWithAVersion) {
  series("show", "Show");
  season("show", "s1", 1);
  episodes("s1", "a", 4);
  fx.media("nofile", "Without file");
  fx.relation("s1", "nofile");
  fx.fields("nofile", {{"kind", "episode"}, {"season", 1}, {"episode", 5}});
  // Has a file but no episode number, so its caption is the title from the fields without a
  // leading number.
  fx.media("nonumber", "Special");
  fx.relation("s1", "nonumber");
  fx.fields("nonumber", {{"kind", "episode"}, {"season", 1}, {"title", "The special"}});
  fx.file("r-nonumber", "nonumber", "fs", "special.mkv", 10);
  // Three cases: a1 is completed and gets the tick in place of a bar; a2 stands at 10 of 1000; a3
  // has a position but duration 0, which gives no fraction and so neither mark.
  fx.progress("local", "r-a1", 1000, 1000, 10, true);
  fx.progress("local", "r-a2", 10, 1000, 11, false);
  fx.progress("local", "r-a3", 500, 0, 12, false);
  open("show");
  auto* a1 = waitFor<EpisodeCard>("detail-episode-a1");
  ASSERT_NE(a1, nullptr);
  EXPECT_NE(a1->findChild<QWidget*>("episode-watched"), nullptr);
  EXPECT_EQ(a1->findChild<QWidget*>("episode-progress"), nullptr);
  auto* a2 = page->find<EpisodeCard>("detail-episode-a2");
  auto* bar = a2->findChild<DetailProgressBar*>("episode-progress");
  ASSERT_NE(bar, nullptr);
  // 10 / 1000 is 0.01, raised to 0.02 so that a bar for a barely started episode can still be
  // seen.
  EXPECT_DOUBLE_EQ(bar->value(), 0.02) << "1 % shows as 2 %";
  EXPECT_EQ(a2->findChild<QWidget*>("episode-watched"), nullptr);
  auto* a3 = page->find<EpisodeCard>("detail-episode-a3");
  EXPECT_EQ(a3->findChild<QWidget*>("episode-progress"), nullptr);
  EXPECT_EQ(a3->findChild<QWidget*>("episode-watched"), nullptr);
  // The visible caption carries the number, while the label for assistive technology is the bare
  // title.
  EXPECT_EQ(a2->caption()->text(), "2. Episode title 2");
  EXPECT_EQ(a2->semanticLabel(), "Episode title 2");

  auto* special = page->find<EpisodeCard>("detail-episode-nonumber");
  ASSERT_NE(special, nullptr);
  EXPECT_EQ(special->caption()->text(), "The special");
  auto* noFile = waitFor<EpisodeCard>("detail-episode-nofile");
  ASSERT_NE(noFile, nullptr);
  EXPECT_FALSE(noFile->hasAction());
  EXPECT_EQ(noFile->focusPolicy(), Qt::NoFocus);
  // Clicks a card without a version and then one with a version. The single entry in the list
  // proves both outcomes.
  test::click(noFile);
  test::click(a3);
  EXPECT_EQ(page->played, QStringList{"a3"});
}

TEST_F(DetailSectionsTest, SeasonlessSeriesTitlesItsEpisodesAndOnlyAnEmptyOneSaysNone) {
  series("flat", "Flat");
  // These episodes hang directly on the series. Their fields still say season 1, so it is the lack
  // of a season item that makes the title "Episodes".
  episodes("flat", "f", 3);
  // This series has a single child, which has a file but no kind. It counts as an extra, so the
  // section still reports that there are no episodes.
  series("empty", "Empty");
  fx.media("extra", "Season 1 Extras - Making of.mkv");
  fx.relation("empty", "extra");
  fx.fields("extra", {{"year", 2020}});
  fx.file("r-extra", "extra", "fs", "making.mkv", 10);
  const std::pair<const char*, const char*> texts[] = {
      {"en", "Episodes"}, {"zh_Hans", "单集"}, {"zh_Hant", "單集"}};
  for (const auto& [locale, title] : texts) {
    // Set before open(), so that the texts are already in this language when the views are built.
    // It is undone at the end of each pass.
    test::ScopedLocale language(QString::fromLatin1(locale));
    open("flat", SectionsTestPage::Show::InfoAndSections, true, Brightness::Dark, locale);
    ASSERT_NE(waitFor("detail-episode-f3"), nullptr) << locale;
    EXPECT_EQ(textOf("detail-episodes-title"), QString::fromUtf8(title)) << locale;
  }
  test::ScopedLocale english(QStringLiteral("en"));
  open("flat");
  auto* viewAll = waitFor<DetailTextLink>("detail-episodes-view-all");
  ASSERT_NE(viewAll, nullptr);
  viewAll->activate();
  // Searched from the window, because the list is pushed over the detail page and is not part of
  // the page's own view.
  auto* list = host->findChild<AppPage*>("detail-episode-list-page");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->title(), "Episodes");
  EXPECT_NE(list->findChild<QWidget*>("detail-episode-row-f1"), nullptr);

  open("empty");
  // The section exists even without episodes, to carry the message; only the shelf and the link
  // are left out.
  auto* section = waitFor("detail-section-episodes");
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(textOf("detail-episodes-title"), "No episodes yet.");
  EXPECT_EQ(page->find("detail-episode-shelf"), nullptr);
  EXPECT_EQ(page->find("detail-episodes-view-all"), nullptr);
  // The extra shows in its own shelf, titled from its file name.
  auto* extra = waitFor<EpisodeCard>("detail-episode-extra");
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->caption()->text(), "Making of");
}

// Fields of a film that go past several limits on purpose: three countries and three directors
// where two are shown, more cast than fits, blanks around the overview, and a collection with no
// second member.
Json detailSectionsFilmFields() {
  Json cast = Json::array();
  // Two different cases: an empty name is still a text and keeps its tile, while an entry with no
  // name at all is skipped.
  cast.push_back({{"name", ""}, {"role", "Nobody"}});
  cast.push_back({{"role", "No name at all"}});
  // Forty named people after those two, so the limit of thirty cuts the list.
  for (int i = 1; i <= 40; ++i) {
    cast.push_back({{"name", "Actor " + std::to_string(i)},
                    {"role", "Role " + std::to_string(i)},
                    {"profile", "not an address"}});
  }
  return {{"kind", "movie"},
          {"title", "The Film"},
          {"ratings",
           {{"imdb", {{"value", 8.1}, {"max", 10}}}, {"tmdb", {{"value", 7.8}, {"max", 10}}}}},
          {"airDate", "2019-05-31"},
          {"countries", {"US", "GB", "FR"}},
          {"genres", {"Drama", "Crime"}},
          {"certification", "R"},
          {"runtime", 148},
          {"overview", "  Someone does something.  "},
          {"directors", {"Dana Director", "Second Director", "Third Director"}},
          {"directorProfiles", {{"Dana Director", "https://image.tmdb.org/t/p/w185/dana.jpg"}}},
          {"cast", cast},
          {"collection", {{"id", "solo"}}}};
}

// With both scores present the tmdb one is the main score and the other becomes a badge. Of the
// three countries only the first two appear, by their names in the page's language.
TEST_F(DetailSectionsTest, FactsShowTheMainScoreOtherRatingsAndTwoCountries) {
  film("film", "film.mkv", detailSectionsFilmFields());
  open("film");
  ASSERT_NE(waitFor("detail-facts"), nullptr);
  EXPECT_EQ(textOf("detail-score-text"), "7.8");
  const QList<DetailRatingBadge*> badges =
      page->find("detail-other-ratings")->findChildren<DetailRatingBadge*>();
  ASSERT_EQ(badges.size(), 1);
  EXPECT_EQ(badges[0]->style().label, "IMDb");
  EXPECT_EQ(badges[0]->score(), "8.1");
  EXPECT_EQ(textOf("detail-countries"), "United States,United Kingdom");
  EXPECT_EQ(textOf("detail-genres"), "Drama,Crime");
  // The expected text is built with QLocale as well, since the short date format differs between
  // Qt releases.
  EXPECT_EQ(textOf("detail-date"),
            QLocale("en").toString(QDate(2019, 5, 31), QLocale::ShortFormat));
  EXPECT_EQ(textOf("detail-second-line"), "148 min");
  EXPECT_NE(page->find("detail-certification"), nullptr);
  auto* overview = page->find<OverviewTeaser>("detail-overview");
  ASSERT_NE(overview, nullptr);
  EXPECT_EQ(overview->overview(), "Someone does something.");
  EXPECT_EQ(page->find("detail-title-logo"), nullptr) << "no logo candidate: the title text";
  EXPECT_EQ(textOf("detail-title-text"), "The Film");
  test::click(overview);
  QWidget* dialog = nullptr;
  ASSERT_TRUE(test::waitUntil([&] {
    // The dialog opens over the window, so it is looked for there and not in the page.
    dialog = host->findChild<QWidget*>("settings-form-dialog");
    return dialog != nullptr;
  }));
  auto* full = dialog->findChild<DetailSectionText*>("detail-overview-full");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->text(), "Someone does something.");
  // Sends Escape to whatever has the focus, as a keyboard would, and to the dialog itself when
  // nothing has it.
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog,
                  Qt::Key_Escape);
  EXPECT_TRUE(test::waitUntil(
      [&] { return host->findChild<QWidget*>("settings-form-dialog") == nullptr; }));

  // Narrow: the action column at most 420 wide over the facts.
  open("film", SectionsTestPage::Show::InfoAndSections, false);
  auto* actions = waitFor("detail-actions");
  ASSERT_NE(actions, nullptr);
  EXPECT_NE(page->find("detail-info-narrow"), nullptr);
  EXPECT_LE(actions->width(), 420);
  // More than 200, the width of the action column in the wide layout, shows that the narrow layout
  // is really in use.
  EXPECT_GT(actions->width(), 200);

  // Without the tmdb entry the IMDb score is the main one and no badge follows.
  Json fields = detailSectionsFilmFields();
  fields["ratings"].erase("tmdb");
  // "XX" has no country name, so the code itself is shown.
  fields["countries"] = {"XX"};
  film("other", "other.mkv", fields);
  open("other");
  ASSERT_NE(waitFor("detail-facts"), nullptr);
  EXPECT_EQ(textOf("detail-score-text"), "8.1");
  EXPECT_EQ(page->find("detail-other-ratings"), nullptr);
  EXPECT_EQ(textOf("detail-countries"), "XX");
}

TEST_F(DetailSectionsTest, CastIsTwoDirectorsAndThirtyPeopleWithInitials) {
  film("film", "film.mkv", detailSectionsFilmFields());
  open("film");
  auto* shelf = waitFor<DetailShelf>("detail-cast-shelf");
  ASSERT_NE(shelf, nullptr);
  // Two directors, then 30 cast entries of which the one without a text name is skipped.
  ASSERT_EQ(shelf->count(), 2 + 29);
  // Far beyond the real width, so the shelf goes to its end and the last tiles are in view before
  // they are read.
  shelf->scrollToOffset(1e9);
  QApplication::processEvents();
  auto* first = qobject_cast<PersonTile*>(shelf->item(0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->accessibleName(), "Dana Director, Director");
  ASSERT_NE(first->photo(), nullptr) << "a parsable address is shown through the artwork view";
  auto* photo = qobject_cast<MetadataArtwork*>(first->photo());
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->service(), page->artworkService());
  // The id is formed from the kind of picture and the file name at the end of the address; the
  // address itself is kept as the remote source.
  EXPECT_EQ(photo->descriptor().id, "tmdb:profile:dana.jpg");
  EXPECT_EQ(photo->descriptor().remote, QUrl("https://image.tmdb.org/t/p/w185/dana.jpg"));
  // Index 2 is the first tile after the two directors: the cast entry with the empty name, which
  // has no first letter to show.
  auto* nameless = qobject_cast<PersonTile*>(shelf->item(2));
  ASSERT_NE(nameless, nullptr);
  EXPECT_EQ(nameless->findChild<QWidget*>("detail-person-initial")->accessibleName(), "?");
  EXPECT_EQ(nameless->photo(), nullptr);
  auto* last = qobject_cast<PersonTile*>(shelf->item(shelf->count() - 1));
  ASSERT_NE(last, nullptr);
  // Actor 28 is the thirtieth cast entry, counting the two unusable ones at the front.
  EXPECT_EQ(last->person().name, "Actor 28");
  EXPECT_EQ(last->photo(), nullptr) << "an address that does not parse gives the initial";
  EXPECT_EQ(last->findChild<QWidget*>("detail-person-initial")->accessibleName(), "A");
}

// A shelf needs a second film to be of use, so a collection whose only member is the open film
// shows none. With two, the open film is marked and cannot be clicked.
TEST_F(DetailSectionsTest, ACollectionOfOneShowsNoShelfAndOfTwoOpensTheOther) {
  film("film", "film.mkv", detailSectionsFilmFields());
  open("film");
  // Waits for another section, so that the missing shelf is judged on a page whose sections have
  // been built.
  ASSERT_NE(waitFor("detail-section-cast"), nullptr);
  EXPECT_EQ(page->find("detail-section-collection"), nullptr);

  film("first", "first.mkv",
       {{"kind", "movie"},
        {"overview", "x"},
        {"collection", {{"id", "pair"}}},
        {"year", 2001},
        {"ratings", {{"tmdb", {{"value", 87}, {"max", 100}}}}}});
  film("second", "second.mkv",
       {{"kind", "movie"},
        {"title", "Second"},
        {"overview", "y"},
        {"collection", {{"id", "pair"}}},
        {"year", 2005}});
  open("first");
  auto* current = waitFor<PosterCard>("detail-poster-first");
  ASSERT_NE(current, nullptr);
  auto* other = page->find<PosterCard>("detail-poster-second");
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(current->current());
  EXPECT_FALSE(current->hasAction());
  EXPECT_TRUE(current->card()->highlighted());
  EXPECT_FALSE(other->card()->highlighted());
  // A score out of 100 is written as a percentage, unlike the scores out of 10 in the facts.
  EXPECT_EQ(current->findChild<DetailSectionText*>("poster-score")->text(), "87%");
  EXPECT_EQ(other->findChild<DetailSectionText*>("poster-title")->text(), "Second");
  EXPECT_EQ(other->findChild<DetailSectionText*>("poster-date")->text(), "2005");
  // The page would record this id too if it were asked, so its absence from the list shows that
  // the card of the open film has no action of its own.
  test::click(current);
  test::click(other);
  EXPECT_EQ(page->opened, QStringList{"second"});
}

// The Play button stands for the film itself or, on a series, for the episode to watch next. It
// stays visible but without an action when there is nothing to play.
TEST_F(DetailSectionsTest, PlayStartsTheItemOrTheNextEpisode) {
  film("film", "film.mkv", detailSectionsFilmFields());
  open("film");
  // The button is there before the versions are known, so the wait is for its action and not just
  // for the widget.
  auto* play = waitFor<GlassButton>("detail-play", [](auto* b) { return b->hasAction(); });
  ASSERT_NE(play, nullptr);
  EXPECT_EQ(play->accessibleName(), "Play");
  test::click(play);
  EXPECT_EQ(page->played, QStringList{"film"});

  series("show", "Show");
  season("show", "s1", 1);
  episodes("s1", "a", 3);
  // The first episode is completed, so Play has to move on to a2.
  fx.progress("local", "r-a1", 1000, 1000, 10, true);
  open("show");
  play = waitFor<GlassButton>("detail-play", [](auto* b) { return b->hasAction(); });
  ASSERT_NE(play, nullptr);
  test::click(play);
  EXPECT_EQ(page->played, QStringList{"a2"});
  EXPECT_EQ(textOf("detail-second-line"), "3 episodes");

  series("bare", "Bare");
  season("bare", "b1", 1);
  fx.media("nofile", "No file");
  fx.relation("b1", "nofile");
  fx.fields("nofile", {{"kind", "episode"}, {"episode", 1}});
  open("bare");
  play = waitFor<GlassButton>("detail-play");
  ASSERT_NE(play, nullptr);
  EXPECT_FALSE(play->hasAction()) << "a series whose episodes have no version";
  EXPECT_EQ(page->find("detail-watch-history"), nullptr) << "sync is off";
}

// An item without fields is shown by its files. Play asks for the item, whereas a file row asks
// for exactly its own version, which is why the page keeps two separate lists.
TEST_F(DetailSectionsTest, AnUnidentifiedFileShowsItsFileDetails) {
  fx.member("plain", "holiday.mkv", 1);
  fx.file("r-plain", "plain", "fs", "holiday.mkv", 1000);
  fx.file("r-plain2", "plain", "fs", "holiday copy.mkv", 2000);
  // Times are in milliseconds: 307000 is 5 min 7 s and 3723000 is 1 h 2 min 3 s. The hour appears
  // only where there is one, giving "05:07 / 1:02:03".
  fx.progress("local", "r-plain", 307000, 3723000, 10, false);
  open("plain", SectionsTestPage::Show::FileDetails);
  ASSERT_TRUE(page->detailController().usesFileDetails());
  auto* play = waitFor<GlassButton>("media-file-play", [](auto* b) { return b->hasAction(); });
  ASSERT_NE(play, nullptr);
  EXPECT_EQ(textOf("media-file-caption"), "Video file");
  QAccessibleInterface* caption =
      QAccessible::queryAccessibleInterface(page->find("media-file-caption"));
  ASSERT_NE(caption, nullptr);
  // A screen reader must meet the caption as plain text and the button as a button, though both
  // are custom widgets.
  EXPECT_EQ(caption->role(), QAccessible::StaticText);
  EXPECT_EQ(caption->text(QAccessible::Name), "Video file");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(play)->role(), QAccessible::Button);
  EXPECT_EQ(textOf("media-file-title"), "holiday.mkv");
  EXPECT_EQ(textOf("media-file-note"),
            "No movie or TV details yet. This video can be played directly.");
  EXPECT_EQ(textOf("media-file-progress-time"), "05:07 / 1:02:03");
  EXPECT_EQ(play->accessibleName(), "Continue watching");
  auto* bar = page->find<DetailProgressBar>("media-file-progress-bar");
  ASSERT_NE(bar, nullptr);
  // The plain fraction, about 0.082.
  EXPECT_NEAR(bar->value(), 307000.0 / 3723000.0, 1e-9);
  EXPECT_EQ(textOf("media-file-versions-title"), "Video files");
  auto* row = waitFor<FileVersionRow>("media-file-version-r-plain2");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->semanticLabel(), "Play: holiday copy.mkv");
  test::click(row);
  EXPECT_EQ(page->playedVersions, QStringList{"r-plain2"});
  test::click(play);
  EXPECT_EQ(page->played, QStringList{"plain"});
}

// Position 0 still shows a row with an empty bar, and a completed file shows a full bar but offers
// "Play" again. Without a duration there is no row, yet the position is enough for "Continue
// watching".
TEST_F(DetailSectionsTest, FileDetailsProgressEdges) {
  struct Case {
    const char* id;
    long long position, duration;
    bool completed;
    const char* play;
    bool row;
    double bar;
  } cases[] = {
      {"zero", 0, 60000, false, "Play", true, 0.0},
      {"done", 60000, 60000, true, "Play", true, 1.0},
      {"nodur", 5000, 0, false, "Continue watching", false, 0.0},
  };
  for (const Case& c : cases) {
    fx.member(c.id, c.id, 1);
    fx.file(QStringLiteral("r-") + c.id, c.id, "fs", QStringLiteral("f.mkv"), 10);
    fx.progress("local", QStringLiteral("r-") + c.id, c.position, c.duration, 10, c.completed);
  }
  fx.member("nofile", "nofile", 1);
  for (const Case& c : cases) {
    open(c.id, SectionsTestPage::Show::FileDetails);
    auto* play = waitFor<GlassButton>("media-file-play", [](auto* b) { return b->hasAction(); });
    ASSERT_NE(play, nullptr) << c.id;
    EXPECT_EQ(play->accessibleName(), c.play) << c.id;
    auto* bar = page->find<DetailProgressBar>("media-file-progress-bar");
    EXPECT_EQ(bar != nullptr, c.row) << c.id;
    // Null is the expected result for the case without a duration, so the value is read only when
    // there is a bar.
    if (bar) {
      EXPECT_DOUBLE_EQ(bar->value(), c.bar) << c.id;
    }
  }
  // An item without any file keeps a Play button with no action, and the list of versions is left
  // out.
  open("nofile", SectionsTestPage::Show::FileDetails);
  auto* play = waitFor<GlassButton>("media-file-play");
  ASSERT_NE(play, nullptr);
  EXPECT_FALSE(play->hasAction());
  EXPECT_EQ(page->find("media-file-versions"), nullptr);
  EXPECT_NE(page->find("media-file-cover-placeholder"), nullptr);
}

// Takes pictures of both views in two languages and two looks, eight in all. The only checks are
// that the awaited views exist, so the look itself has to be judged by eye.
TEST_F(DetailSectionsTest, Screenshots) {
  series("show", "The Long Show");
  fx.fields("show",
            {{"kind", "series"},
             {"title", "The Long Show"},
             {"overview", "A family keeps a lighthouse through four winters."},
             {"ratings",
              {{"tmdb", {{"value", 8.4}, {"max", 10}}}, {"imdb", {{"value", 8.6}, {"max", 10}}}}},
             {"airDate", "2019-05-31"},
             {"countries", {"TW", "US"}},
             {"genres", {"Drama", "Mystery"}},
             {"certification", "TV-14"},
             {"directors", {"Lin Director"}},
             {"cast",
              {{{"name", "Ada Lead"}, {"role", "Keeper"}},
               {{"name", "Bo Second"}, {"role", "Sailor"}},
               {{"name", ""}, {"role", "Unknown"}}}}});
  season("show", "s1", 1);
  season("show", "s2", 2);
  episodes("s1", "a", 23);
  episodes("s2", "b", 6, 2);
  fx.progress("local", "r-a1", 1000, 1000, 10, true);
  fx.progress("local", "r-a2", 400, 1000, 11, false);
  fx.member("plain", "holiday.mkv", 1);
  fx.file("r-plain", "plain", "fs", "holiday.mkv", 734003200);
  fx.progress("local", "r-plain", 307000, 3723000, 10, false);
  for (const char* locale : {"en", "zh_Hant"}) {
    test::ScopedLocale language(QString::fromLatin1(locale));
    for (Brightness b : {Brightness::Light, Brightness::Dark}) {
      // Gives each picture its own name, for example "en_light", so that one pass does not
      // overwrite another.
      const QString suffix =
          QStringLiteral("%1_%2").arg(locale, b == Brightness::Dark ? "dark" : "light");
      open("show", SectionsTestPage::Show::InfoAndSections, true, b, locale);
      ASSERT_NE(waitFor("detail-episode-a2"), nullptr);
      // Taller than the window open() makes, to get more of the sections into the picture.
      host->resize(1000, 1000);
      test::screenshot(host.get(), "detail_sections_series_" + suffix);
      open("plain", SectionsTestPage::Show::FileDetails, true, b, locale);
      ASSERT_NE(waitFor("media-file-version-r-plain"), nullptr);
      test::screenshot(host.get(), "detail_sections_file_" + suffix);
    }
  }
}

// A free function that takes the future by value: the coroutine keeps its own copy while it is
// suspended. A coroutine lambda would lose its captures once the lambda object was gone.
QCoro::Task<void> detailSectionsHeldPlay(QFuture<void> released) { co_await released; }

// Holds a playback request open and checks that the Play button and the episode cards lose their
// actions for that time and that Play works again afterwards.
TEST_F(DetailSectionsTest, NothingPlaysWhileARequestRuns) {
  series("show", "Show");
  season("show", "s1", 1);
  episodes("s1", "a", 3);
  open("show");
  ASSERT_NE(waitFor<EpisodeCard>("detail-episode-a1", [](auto* c) { return c->hasAction(); }),
            nullptr);
  // The request stays unfinished until hold.finish(), so the test decides how long the controller
  // is busy.
  QPromise<void> hold;
  hold.start();
  const QFuture<void> released = hold.future();
  QCoro::Task<void> running =
      page->detailController().play([released] { return detailSectionsHeldPlay(released); });
  // The busy state reaches the views through a rebuild, so the replaced widgets without an action
  // are awaited.
  ASSERT_NE(waitFor<GlassButton>("detail-play", [](auto* b) { return !b->hasAction(); }), nullptr);
  ASSERT_NE(waitFor<EpisodeCard>("detail-episode-a1", [](auto* c) { return !c->hasAction(); }),
            nullptr);
  test::click(waitFor("detail-episode-a2"));
  EXPECT_TRUE(page->played.isEmpty());
  hold.finish();
  // Lets the request run to its end; only then does the controller stop being busy and Play get
  // its action back.
  test::run(std::move(running));
  auto* play = waitFor<GlassButton>("detail-play", [](auto* b) { return b->hasAction(); });
  ASSERT_NE(play, nullptr);
  test::click(play);
  EXPECT_EQ(page->played, QStringList{"a1"});
}

// A row in the full list first closes the list and then plays, so playback starts from the detail
// page. Rows without a version cannot be tapped.
TEST_F(DetailSectionsTest, EpisodeListRowsCloseTheListThenPlay) {
  series("flat", "Flat");
  episodes("flat", "f", 3);
  // Has neither an episode number nor a file, which covers the plain title and the row that cannot
  // be tapped.
  fx.media("bonus", "Bonus");
  fx.relation("flat", "bonus");
  fx.fields("bonus", {{"kind", "episode"}, {"overview", "Only in the list."}});
  open("flat");
  auto* viewAll = waitFor<DetailTextLink>("detail-episodes-view-all");
  ASSERT_NE(viewAll, nullptr);
  // Compared relative to this value, so the test does not depend on how many pages lie below.
  const int depth = host->navigator()->depth();
  test::click(viewAll);
  ASSERT_EQ(host->navigator()->depth(), depth + 1);
  auto* list = host->findChild<AppPage*>("detail-episode-list-page");
  ASSERT_NE(list, nullptr);
  auto* bonus = list->findChild<ContentRow*>("detail-episode-row-bonus");
  ASSERT_NE(bonus, nullptr);
  EXPECT_EQ(bonus->accessibleName(), "Bonus") << "no number: the plain title";
  EXPECT_FALSE(bonus->tappable()) << "no version";
  auto* second = list->findChild<ContentRow*>("detail-episode-row-f2");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->accessibleName(), "Episode 2  Episode title 2");
  test::click(second->surface());
  EXPECT_EQ(host->navigator()->depth(), depth);
  EXPECT_EQ(page->played, QStringList{"f2"});
}

}  // namespace
}  // namespace cdl
