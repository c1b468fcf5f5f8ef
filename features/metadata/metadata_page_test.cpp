/*
 * Drives the metadata editor through its real widgets and compares what it shows with what the
 * store holds. The fixture opens the page in a host window, presses controls by object name,
 * answers dialogs and waits for the running action to end. Most flows go from a search to staged
 * candidates, then to a confirm dialog and a saved association. Since actions run asynchronously,
 * a test has to settle or wait on a condition before it reads widgets or the store.
 */
#include "features/metadata/metadata_page.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTcpServer>

#include "capabilities/metadata/metadata_service.h"
#include "features/library/artwork/metadata_artwork.h"
#include "l10n/metadata_page_texts.h"
#include "tests/support/metadata_editor_fixture.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"

namespace cdl {
namespace {

// Fixture that holds the host window and a non-owning pointer to the page opened last. Call open()
// before the other helpers, since they go through page_ or host_. The store comes from the base
// fixture and does not depend on the window, so it can be read before a page is opened and after
// the window is destroyed.
class MetadataPageTest : public test::MetadataEditorTest {
 protected:
  // The editor of a media pushed in a window, its TMDB set-up done.
  MetadataPage* open(const QString& mediaId, Brightness b = Brightness::Dark,
                     const QString& locale = "en", std::optional<QUrl> apiOrigin = std::nullopt) {
    // A second open() in one test replaces the window but leaves the stored data, so the new page
    // starts from what the earlier one saved.
    host_ = std::make_unique<test::UiHost>(b, locale);
    host_->resize(900, 1400);
    host_->show();
    MetadataPageOptions options;
    options.secure = secure();
    options.transport.apiOrigin = apiOrigin.value_or(tmdbOrigin());
    options.artworkCacheParent = cacheParentFn();
    page_ = new MetadataPage(library_.get(), sources_.get(), mediaId, options);
    host_->showPage(page_);
    // Until the TMDB set-up is done, the ready flag and the missing-token warning are not settled,
    // and a test that read them here would depend on timing.
    EXPECT_TRUE(test::waitUntil([this] { return page_->tmdbSetUpDone(); }));
    QApplication::processEvents();
    return page_;
  }
  // Gives null when the name is absent or belongs to a widget of another class. Look widgets up
  // again after an action rather than keeping the pointer, because the page builds new ones when
  // it rebuilds.
  template <typename W = QWidget>
  W* find(const QString& name) {
    return page_->findChild<W*>(name);
  }
  // A missing label yields a marker text instead of a null access, so a failed comparison tells an
  // absent line from an empty one.
  QString text(const QString& name) {
    auto* label = find<AppText>(name);
    return label ? label->text() : QStringLiteral("(absent)");
  }
  // An empty result means that no error alert is on the page, which is how the tests check that an
  // action succeeded.
  QString alert() {
    auto* a = find<AppAlert>("metadata-error");
    return a ? a->titleView()->text() : QString();
  }
  // The search starts at the host because the dialog is not looked for among the page's own
  // children. Null means no dialog is open.
  QWidget* dialog() { return host_->findChild<QWidget*>("settings-form-dialog"); }
  // A click on a disabled button does nothing, so the enabled check turns a silent miss into a
  // failure. A failed assertion leaves this helper but not the calling test, which then goes on
  // with its next line.
  void press(const QString& name) {
    QWidget* w = find(name);
    ASSERT_NE(w, nullptr) << name.toStdString();
    ASSERT_TRUE(w->isEnabled()) << name.toStdString();
    test::click(w);
  }
  // Waits on both sides of the click: first for the dialog to appear, then for it to be gone, so
  // that the next step cannot find the old dialog. The named button therefore has to be one that
  // closes it.
  void pressInDialog(const QString& name) {
    ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
    QWidget* w = dialog()->findChild<QWidget*>(name);
    ASSERT_NE(w, nullptr) << name.toStdString();
    test::click(w);
    ASSERT_TRUE(test::waitUntil([this] { return dialog() == nullptr; }));
  }
  // Clears the field first so the typed keys replace the old text. An empty value just leaves the
  // field empty.
  void typeInto(const QString& name, const QString& value) {
    auto* edit = find<QLineEdit>(name);
    edit->clear();
    QTest::keyClicks(edit, value);
  }
  // Waits for the running action (if any) to end.
  void settle() {
    // Returns quickly when nothing runs. The extra round of events lets work queued by the end of
    // the action reach the widgets before the test reads them.
    ASSERT_TRUE(test::waitUntil([this] { return !page_->busy(); }));
    QApplication::processEvents();
  }
  void search() {
    press("metadata-search");
    settle();
  }
  // Reads the store, not the page, so a test can tell what was saved from what is displayed. It is
  // empty while the media has had no job.
  std::optional<MetadataJob> latest(const QString& mediaId) { return store().latestJob(mediaId); }
  // No installed font has the lock emoji: the mark must be the icon font's lock, drawn where the
  // line puts it, with the accessible text keeping the emoji.
  static void expectLockDrawnByTheIconFont(AppText* line) {
    auto* marked = qobject_cast<MarkedText*>(line);
    ASSERT_NE(marked, nullptr) << "the lock mark is drawn as plain text";
    EXPECT_EQ(marked->accessibleName(), marked->text());
    const QRectF box = marked->markBox();
    ASSERT_FALSE(box.isEmpty());
    QImage shown(marked->size(), QImage::Format_ARGB32_Premultiplied);
    shown.fill(Qt::transparent);
    // Drawing without the window background leaves the image transparent except where the line
    // paints, so the alpha channel alone shows the shape of the glyph.
    marked->render(&shown, {}, {}, QWidget::DrawChildren);
    QImage expected(marked->size(), QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::transparent);
    {
      QPainter painter(&expected);
      // The reference glyph is painted into the same box on an equal-sized image. Its black colour
      // does not matter, since the comparison below looks at alpha and not at colour.
      paintIconGlyph(painter, char32_t(AppIcon::Lock), box, Qt::black);
    }
    int inked = 0, differing = 0;
    for (int y = int(box.top()); y < int(box.bottom()); ++y) {
      for (int x = int(box.left()); x < int(box.right()); ++x) {
        // A pixel counts as inked above about half coverage, which keeps faint antialiased edges
        // from deciding the result.
        const bool want = qAlpha(expected.pixel(x, y)) > 128;
        const bool got = qAlpha(shown.pixel(x, y)) > 128;
        inked += want;
        differing += want != got;
      }
    }
    // More than 10 inked pixels are required, or two blank images would match. The tolerance is a
    // tenth of the inked pixels, rounded down: with 85 inked, 8 may differ and 9 fail.
    EXPECT_GT(inked, 10);
    EXPECT_LE(differing, inked / 10) << "inked " << inked;
  }

  MetadataPage* page_ = nullptr;
};

// Calls the two text functions directly, without a page. An unknown stage such as "odd" has to
// read the same as no stage, and codes that share a text are listed separately so that dropping
// one of them from its branch is noticed.
TEST(MetadataPageTexts, StagesAndErrorCodesPickTheirTexts) {
  struct Case {
    std::optional<QString> stage;
    const char* en;
  };
  for (const Case& c :
       {Case{"completed", "Metadata saved"}, Case{"unmatched", "No matching metadata found"},
        Case{"awaitingSelection", "Waiting for your selection"},
        Case{"cancelled", "Cancelled or interrupted; saved information is retained"},
        Case{"applying", "Looking up metadata…"}, Case{"queued", "Looking up metadata…"},
        Case{std::nullopt, "Not identified"}, Case{"odd", "Not identified"}})
    EXPECT_EQ(metadataStageText(c.stage, "en"), c.en) << c.stage.value_or("none").toStdString();
  EXPECT_EQ(metadataStageText(QString("awaitingSelection"), "zh_Hant"), "等待確認");
  // The last code, "invalidInput", has no branch of its own and checks the fallback text. The
  // first two check that different codes can lead to one message.
  const QList<std::pair<QString, QString>> codes{
      {"authRequired", "Configure a valid TMDB read access token."},
      {"unsupported", "Configure a valid TMDB read access token."},
      {"timeout", "Network request failed. Please retry when connected."},
      {"permissionDenied", "The source does not allow reading this attachment."},
      {"rateLimited", "TMDB is rate limiting requests. Retry later."},
      {"cancelled", "Information changed during lookup. Search again."},
      {"conflict", "Information changed during lookup. Search again."},
      {"identityConflict", "Work identity conflicts. Choose the correct candidate."},
      {"invalidInput", "Metadata could not be read. Existing media remains available."}};
  for (const auto& [code, en] : codes)
    EXPECT_EQ(metadataErrorText(code, "en"), en) << code.toStdString();
  EXPECT_EQ(metadataErrorText("conflict", "zh_Hans"), "查询期间信息已更改，请重新查询。");
}

// Follows one film through the full cycle: search, confirm, saved association, reset. After each
// step both the store and the visible lines are checked, since either could change without the
// other.
TEST_F(MetadataPageTest, AFilmIsSearchedConfirmedAndResetFromTheEditor) {
  configureTmdb();
  media("m1", "The.Matrix.1999.mkv");
  open("m1");
  EXPECT_TRUE(page_->tmdbReady());
  EXPECT_EQ(find("metadata-no-token"), nullptr);
  // Title and year are prefilled from the file name: "The.Matrix.1999.mkv" is split into "The
  // Matrix" and "1999", with the dots turned into spaces.
  EXPECT_EQ(find<QLineEdit>("metadata-title-input")->text(), "The Matrix");
  EXPECT_EQ(find<QLineEdit>("metadata-year-input")->text(), "1999");
  EXPECT_EQ(page_->searchKind(), MediaKind::movie);
  EXPECT_EQ(text("metadata-status"), "Not identified");

  search();
  ASSERT_TRUE(page_->currentJobId().has_value());
  // A search with a result does not link anything yet. The job waits with its candidates until one
  // is confirmed.
  EXPECT_EQ(latest("m1")->stage, "awaitingSelection");
  EXPECT_EQ(text("metadata-status"), "Waiting for your selection");
  ASSERT_NE(find("metadata-candidate-0"), nullptr);
  EXPECT_EQ(text("metadata-candidate-title-0"), "The Matrix · 1999");
  // A candidate's line puts the id before the kind, while the confirm dialog and the association
  // line put the kind before the id. The two orders are fixed separately here.
  EXPECT_EQ(text("metadata-candidate-ref-0"), "tmdb · 603 · movie");
  EXPECT_NE(find("metadata-confirm-0"), nullptr);
  // The button that leads to seasons and episodes belongs to series and season candidates, so a
  // film has none.
  EXPECT_EQ(find("metadata-children-0"), nullptr);
  test::screenshot(host_.get(), "metadata_candidates_en_dark");

  press("metadata-confirm-0");
  // The dialog is awaited by hand because its texts are read before a button is pressed.
  // pressInDialog would close it.
  ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
  EXPECT_EQ(dialog()->findChild<AppText*>("metadata-confirm-ref")->text(), "tmdb · movie · 603");
  EXPECT_EQ(dialog()->findChild<AppText*>("metadata-confirm-note")->text(),
            "Locked fields and artwork will be retained. Playback progress and resource versions "
            "stay intact.");
  test::screenshot(host_.get(), "metadata_confirm_dialog_en_dark");
  pressInDialog("metadata-dialog-confirm");
  settle();
  ASSERT_TRUE(store().association("m1").has_value());
  EXPECT_EQ(store().association("m1")->id, "603");
  EXPECT_EQ(text("metadata-status"), "Metadata saved");
  EXPECT_EQ(text("metadata-association"), "tmdb · movie · 603");
  EXPECT_EQ(text("metadata-title"), "The Matrix");
  EXPECT_NE(find("metadata-overview"), nullptr);
  EXPECT_TRUE(text("metadata-genres").contains("Action"));
  EXPECT_TRUE(text("metadata-cast").contains("Keanu Reeves (Neo)"))
      << text("metadata-cast").toStdString();
  EXPECT_TRUE(find("metadata-refresh")->isEnabled());
  // Once the job has completed it has no choice left to offer, so the candidate cards have to be
  // gone.
  EXPECT_EQ(find("metadata-candidate-0"), nullptr);
  test::screenshot(host_.get(), "metadata_confirmed_en_dark");

  // A cancelled reset dialog changes nothing; a confirmed one drops the association, and the
  // completed job left behind then reads "Not identified".
  press("metadata-reset");
  pressInDialog("metadata-dialog-cancel");
  QApplication::processEvents();
  EXPECT_TRUE(store().association("m1").has_value());
  press("metadata-reset");
  ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
  EXPECT_EQ(dialog()->findChild<AppText*>("metadata-reset-note")->text(),
            "Remove imported fields and the work association. User overrides, locked artwork and "
            "playback data are retained.");
  pressInDialog("metadata-dialog-reset");
  settle();
  EXPECT_FALSE(store().association("m1").has_value());
  // The reset leaves the job record as it was. The changed status line comes from the header,
  // which ignores a completed job when there is no association.
  EXPECT_EQ(latest("m1")->stage, "completed");
  EXPECT_EQ(text("metadata-status"), "Not identified");
  // Refresh works on the linked title, so the button goes back to disabled when the link is
  // dropped.
  EXPECT_FALSE(find("metadata-refresh")->isEnabled());
}

// Covers the three search inputs: a malformed year, an id that stands in for the title, and the
// way out of a search that is waiting for a choice.
TEST_F(MetadataPageTest, SearchInputsAreCheckedAndATmdbIdSearchesWithoutATitle) {
  configureTmdb();
  media("m1", "The.Matrix.1999.mkv");
  open("m1");
  // A year that is not a whole number makes no job and shows the generic text.
  typeInto("metadata-year-input", "20x1");
  search();
  // No job in the store shows that the year was checked before a job was created, so a typing
  // error leaves no failed job behind.
  EXPECT_FALSE(latest("m1").has_value());
  EXPECT_EQ(page_->errorCode(), "invalidInput");
  EXPECT_EQ(alert(), "Metadata could not be read. Existing media remains available.");
  test::screenshot(host_.get(), "metadata_invalid_year_en_dark");

  // An id with spaces around it and no title: the details of that id.
  typeInto("metadata-year-input", "");
  typeInto("metadata-title-input", "");
  typeInto("metadata-tmdb-id-input", " 603 ");
  // Forgets the requests made so far, so that the counts below belong to this search alone.
  tmdb_->clearRequests();
  search();
  EXPECT_EQ(alert(), "");
  // The id leads straight to the details address. At least one request is accepted, not exactly
  // one, while the title search must not be called at all.
  EXPECT_GE(tmdb_->count("/3/movie/603"), 1);
  EXPECT_EQ(tmdb_->count("/3/search/movie"), 0);
  ASSERT_NE(find("metadata-candidate-0"), nullptr);
  EXPECT_EQ(text("metadata-candidate-ref-0"), "tmdb · 603 · movie");

  // The candidates' Cancel ends the job as cancelled.
  press("metadata-cancel-job");
  // This button cancels the job through the service without starting a page action, so the page is
  // not busy and settle() would return too early. The test waits for the stored stage and then for
  // the cards to vanish.
  ASSERT_TRUE(test::waitUntil([this] { return latest("m1")->stage == "cancelled"; }));
  ASSERT_TRUE(test::waitUntil([this] { return find("metadata-candidate-0") == nullptr; }));
  EXPECT_EQ(text("metadata-status"), "Cancelled or interrupted; saved information is retained");
}

// Walks down three levels, series to season to episode, each level being a new set of candidates
// on the page. The confirm button has to appear at the episode level and not before, because the
// file itself is an episode.
TEST_F(MetadataPageTest, AnEpisodeSearchesSeriesAndDrillsIntoSeasonsAndEpisodes) {
  configureTmdb();
  media("e1", "Game of Thrones/Season 1/Game.of.Thrones.S01E01.mkv");
  open("e1");
  // The file is recognised as an episode, but the search starts one level higher up, at series,
  // since the episode is reached through its series.
  EXPECT_EQ(page_->searchKind(), MediaKind::series);
  EXPECT_EQ(find<QComboBox>("metadata-kind")->currentText(), "Series");
  typeInto("metadata-title-input", "Game of Thrones");
  typeInto("metadata-year-input", "");
  search();
  ASSERT_NE(find("metadata-candidate-0"), nullptr) << alert().toStdString();
  EXPECT_EQ(text("metadata-candidate-ref-0"), "tmdb · 1399 · series");
  // A series candidate for an episode: drill down, no confirming.
  EXPECT_EQ(find("metadata-confirm-0"), nullptr);
  ASSERT_NE(find("metadata-children-0"), nullptr);
  press("metadata-children-0");
  settle();
  // The seasons, then the episodes of season 1.
  int season = -1;
  // Cards are numbered from 0 without gaps, so the first number that is not found ends the loop.
  // The position is looked up by title because the order of the answer is not assumed.
  for (int i = 0; find(QStringLiteral("metadata-candidate-%1").arg(i)); ++i)
    if (text(QStringLiteral("metadata-candidate-title-%1").arg(i)).startsWith("Season 1"))
      season = i;
  ASSERT_GE(season, 0);
  // A season is still not an episode, so this level offers the way down and no confirming.
  EXPECT_EQ(find(QStringLiteral("metadata-confirm-%1").arg(season)), nullptr);
  press(QStringLiteral("metadata-children-%1").arg(season));
  settle();
  int episode = -1;
  for (int i = 0; find(QStringLiteral("metadata-candidate-%1").arg(i)); ++i)
    if (text(QStringLiteral("metadata-candidate-title-%1").arg(i)).startsWith("Winter Is Coming"))
      episode = i;
  ASSERT_GE(episode, 0) << alert().toStdString();
  // Here the candidate's kind equals the kind of the file, so confirming is offered, and an
  // episode has no level below it.
  EXPECT_NE(find(QStringLiteral("metadata-confirm-%1").arg(episode)), nullptr);
  EXPECT_EQ(find(QStringLiteral("metadata-children-%1").arg(episode)), nullptr);
  press(QStringLiteral("metadata-confirm-%1").arg(episode));
  pressInDialog("metadata-dialog-confirm");
  settle();
  ASSERT_TRUE(store().association("e1").has_value()) << alert().toStdString();
  EXPECT_EQ(store().association("e1")->kind, MediaKind::episode);
}

// Edits fields by hand with no TMDB token, which shows that editing does not depend on the search.
// It also covers the lock that an edit sets and the restore that removes it.
TEST_F(MetadataPageTest, FieldEditsLockAndRestoreAndAYearMustBeAWholeNumber) {
  store().setSetting("tmdbMode", "local");
  media("m1", "Some.Film.2001.mkv");
  open("m1");
  EXPECT_FALSE(page_->tmdbReady()) << "no token in local mode";
  EXPECT_NE(find("metadata-no-token"), nullptr);
  EXPECT_FALSE(find("metadata-search")->isEnabled());
  // With no provenance recorded for the title, the source line falls back to "filename".
  EXPECT_EQ(text("metadata-source-title"), "filename");

  test::click(find("metadata-field-title"));
  ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
  auto* input = dialog()->findChild<QLineEdit*>("metadata-edit-input");
  ASSERT_NE(input, nullptr);
  input->selectAll();
  // The tags are typed on purpose: the title must come back literally and the label must treat it
  // as plain text, or a stored title could change how the page is rendered.
  QTest::keyClicks(input, "My <b>Film</b>");
  pressInDialog("metadata-dialog-save");
  settle();
  EXPECT_EQ(text("metadata-title"), "My <b>Film</b>");
  EXPECT_EQ(find<AppText>("metadata-title")->textFormat(), Qt::PlainText);
  EXPECT_TRUE(text("metadata-source-title").endsWith(" 🔒"))
      << text("metadata-source-title").toStdString();
  expectLockDrawnByTheIconFont(find<AppText>("metadata-source-title"));
  // The restore button exists only on locked rows, so its presence is a second sign that the edit
  // set the lock.
  ASSERT_NE(find("metadata-restore-title"), nullptr);

  // The year: letters fail with the generic text, digits store a whole number.
  test::click(find("metadata-field-year"));
  ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
  QTest::keyClicks(dialog()->findChild<QLineEdit*>("metadata-edit-input"), "abc");
  pressInDialog("metadata-dialog-save");
  settle();
  EXPECT_EQ(alert(), "Metadata could not be read. Existing media remains available.");
  test::click(find("metadata-field-year"));
  ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
  auto* year = dialog()->findChild<QLineEdit*>("metadata-edit-input");
  year->selectAll();
  QTest::keyClicks(year, "1999");
  pressInDialog("metadata-dialog-save");
  settle();
  // The alert from the failed "abc" edit has to disappear once a later edit succeeds.
  EXPECT_EQ(alert(), "");
  // The store has to hold the number 1999 and not the string "1999". The displayed text would look
  // the same for both, so the type is checked separately.
  EXPECT_TRUE(store().fields("m1")["year"].is_number_integer());
  EXPECT_EQ(store().fields("m1")["year"].get<int>(), 1999);
  EXPECT_EQ(text("metadata-value-year"), "1999");

  // The overview is edited in a multi-line field; Cancel keeps the old value.
  test::click(find("metadata-field-overview"));
  ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
  // The single-line and multi-line editors share one object name, so the class asked for is what
  // tells them apart.
  EXPECT_NE(dialog()->findChild<QPlainTextEdit*>("metadata-edit-input"), nullptr);
  pressInDialog("metadata-dialog-cancel");
  // The dash is what a row shows for an absent value, so the cancelled dialog stored nothing, not
  // even an empty string.
  EXPECT_EQ(text("metadata-value-overview"), "—");

  press("metadata-restore-title");
  settle();
  // Restoring lifts the lock in the store, and the button and the mark go with it.
  EXPECT_FALSE(store().lockedFields("m1").contains("title"));
  EXPECT_EQ(find("metadata-restore-title"), nullptr);
  EXPECT_FALSE(text("metadata-source-title").contains("🔒"));
}

// Covers paging through the artwork, marking the current choice, and the lock that a manual choice
// sets until it is lifted.
TEST_F(MetadataPageTest, ArtworkCandidatesLoadTwelveAtATimeAndTheSelectedOneIsMarked) {
  media("m1", "Some.Film.2001.mkv");
  QDir().mkpath(folder() + "/art");
  MetadataRecord record;
  record.ref = MetadataRef{QStringLiteral("tmdb"), MediaKind::movie, QStringLiteral("77")};
  record.fields = OrderedJson{{"title", "Some Film"}, {"year", 2001}};
  // Makes 29 posters, p0 to p28, and one backdrop, p29. Odd numbers carry a language and even ones
  // do not, which gives both caption forms.
  for (int i = 0; i < 30; ++i) {
    ArtworkDescriptor art;
    art.id = QStringLiteral("p%1").arg(i);
    art.type = i == 29 ? QStringLiteral("backdrop") : QStringLiteral("poster");
    art.source =
        ResourceRef{QStringLiteral("lib"), folder() + QStringLiteral("/art/p%1.png").arg(i)};
    if (i % 2) art.language = QStringLiteral("en");
    record.artwork << art;
    // Image files are written for p0, p1, p2 and p29 alone. The other candidates still get a tile,
    // since a tile does not need its file to exist.
    if (i < 3 || i == 29) {
      QImage image(i == 29 ? 480 : 300, i == 29 ? 270 : 450, QImage::Format_RGB32);
      image.fill(QColor::fromHsv(i * 40 % 360, 160, 200));
      image.save(folder() + QStringLiteral("/art/p%1.png").arg(i));
    }
  }
  observe("m1", record);
  open("m1");
  const int total = int(store().artworkCandidates("m1").size());
  ASSERT_EQ(total, 30);
  // Counts tiles from 0 up to the first missing number, which relies on the grid numbering them
  // without gaps.
  auto shown = [this] {
    int n = 0;
    while (find(QStringLiteral("metadata-artwork-%1").arg(n))) ++n;
    return n;
  };
  EXPECT_EQ(shown(), 12);
  const auto selected = store().selectedArtwork("m1", "poster");
  ASSERT_TRUE(selected.has_value());
  for (int i = 0; i < 12; ++i) {
    // The page numbers its tiles in the order the store lists the candidates, so the same index is
    // used on both sides.
    const bool isSelected = store().artworkCandidates("m1")[i].id == selected->id;
    EXPECT_EQ(find<AppButton>(QStringLiteral("metadata-artwork-select-%1").arg(i))->text(),
              isSelected ? "Metadata saved" : "Confirm this match")
        << i;
  }
  EXPECT_EQ(text("metadata-artwork-caption-0"), "poster · und");
  EXPECT_EQ(text("metadata-artwork-caption-1"), "poster · en");
  // The count goes from 12 to 24 and then to 30, not 36, because the grid stops at the number of
  // candidates. The click rebuilds the page directly without running an action, so no settle is
  // needed.
  press("metadata-load-more");
  EXPECT_EQ(shown(), 24);
  press("metadata-load-more");
  EXPECT_EQ(shown(), 30);
  EXPECT_EQ(find("metadata-load-more"), nullptr);

  // Choosing another poster selects and locks it.
  EXPECT_EQ(find("metadata-artwork-locked"), nullptr);
  // Tile 2 is p2, one of the candidates with a real file, so the header poster can finish loading
  // further down.
  press("metadata-artwork-select-2");
  settle();
  EXPECT_EQ(store().selectedArtwork("m1", "poster")->id, "p2");
  EXPECT_TRUE(store().artworkLocked("m1", "poster"));
  EXPECT_EQ(find<AppButton>("metadata-artwork-select-2")->text(), "Metadata saved");
  EXPECT_NE(find("metadata-artwork-locked"), nullptr);
  ASSERT_NE(find("metadata-unlock-artwork"), nullptr);
  // The image loads on its own schedule after the page has settled, so the screenshot waits for
  // it.
  ASSERT_TRUE(test::waitUntil([this] {
    auto* poster = find<MetadataArtwork>("metadata-poster");
    return poster && poster->loaded();
  }));
  test::screenshot(host_.get(), "metadata_artwork_en_dark");
  press("metadata-unlock-artwork");
  settle();
  // Unlocking is checked through the lock itself. Which poster is selected afterwards is not part
  // of this test.
  EXPECT_FALSE(store().artworkLocked("m1", "poster"));
  EXPECT_EQ(find("metadata-unlock-artwork"), nullptr);
}

// First imports an NFO lying next to the video, then puts a job with two NFO candidates into the
// store behind the page's back to check that the page picks it up and applies the chosen one.
TEST_F(MetadataPageTest, NearbyNfoIsImportedAndAnNfoCandidateIsChosenByItsPosition) {
  media("m1", "Film/Film.mkv");
  // The NFO has the same folder and base name as the video, which is how the import relates the
  // two.
  QFile nfo(folder() + "/Film/Film.nfo");
  ASSERT_TRUE(nfo.open(QIODevice::WriteOnly));
  nfo.write(
      "<movie><title>Local Title</title><year>1987</year><plot>From the NFO.</plot>"
      "<uniqueid type=\"tmdb\">111</uniqueid></movie>");
  nfo.close();
  open("m1");
  press("metadata-import");
  settle();
  EXPECT_EQ(alert(), "") << page_->errorCode().value_or("").toStdString();
  EXPECT_EQ(text("metadata-title"), "Local Title");
  EXPECT_TRUE(text("metadata-source-title").startsWith("nfo"))
      << text("metadata-source-title").toStdString();

  // A job waiting with two NFO candidates: the second is applied through its position.
  MetadataRecord first, second;
  // Both candidates share provider and kind and differ in the id, so they are separate works in
  // conflict.
  first.ref = MetadataRef{QStringLiteral("nfo:lib"), MediaKind::movie, QStringLiteral("a")};
  first.fields = OrderedJson{{"title", "First NFO"}};
  second.ref = MetadataRef{QStringLiteral("nfo:lib"), MediaKind::movie, QStringLiteral("b")};
  second.fields = OrderedJson{{"title", "Second NFO"}};
  const QList<MetadataRecord> candidates{first, second};
  // The job is created and staged inside one library write. No control of the page was pressed, so
  // the page has to learn about the job from the store, which is why the next lines wait.
  const QString jobId = test::run(library_->write([candidates](LibraryWriteScope& scope) {
    MetadataRepository& metadata = scope.get<LibraryService>().repository().metadata();
    const QString id = metadata.createJob("m1", OrderedJson{{"kind", "sidecar"}});
    metadata.stage(id, "awaitingSelection", candidates, QStringLiteral("identityConflict"));
    return id;
  }));
  ASSERT_TRUE(test::waitUntil([&] { return page_->currentJobId() == jobId; }));
  ASSERT_TRUE(test::waitUntil([this] { return find("metadata-candidate-1") != nullptr; }));
  // No action of the page failed here. The alert comes from the error code stored with the job.
  EXPECT_EQ(alert(), "Work identity conflicts. Choose the correct candidate.");
  test::screenshot(host_.get(), "metadata_nfo_conflict_en_dark");
  // The kind rule that hides the confirm button applies to TMDB candidates, so an NFO candidate
  // offers it directly. Position 1 is the second candidate.
  press("metadata-confirm-1");
  pressInDialog("metadata-dialog-confirm");
  settle();
  // Checks that the job has left the waiting stage, without fixing which stage it ended in.
  EXPECT_NE(store().job(jobId).stage, "awaitingSelection") << alert().toStdString();
}

// The page was opened under one TMDB revision and the store then moves to another. The search has
// to end as "cancelled" instead of using the old set-up, and that code shares its text with
// "conflict".
TEST_F(MetadataPageTest, ANewTmdbRevisionExpiresTheOpenPagesSearches) {
  configureTmdb();
  media("m1", "The.Matrix.1999.mkv");
  open("m1");
  store().setSetting("tmdbRevision", "999");
  search();
  EXPECT_EQ(page_->errorCode(), "cancelled");
  EXPECT_EQ(alert(), "Information changed during lookup. Search again.");
}

// Needs a request that is still open when the page goes away. The job must not stay in a working
// stage, since no page would be left to finish it.
TEST_F(MetadataPageTest, ClosingThePageWhileASearchRunsMarksItsJobCancelled) {
  configureTmdb();
  media("m1", "The.Matrix.1999.mkv");
  // A TMDB that accepts connections and never answers.
  QTcpServer silent;
  // The system picks a free port, which is read back for the address below. The connection opens,
  // but the TLS handshake gets no answer, so the search stays pending.
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  open("m1", Brightness::Dark, "en",
       QUrl(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort())));
  press("metadata-search");
  // The page has to be busy as soon as the click returns. settle() is not used, because this
  // action would not end by itself.
  ASSERT_TRUE(page_->busy());
  QApplication::processEvents();
  EXPECT_NE(find("metadata-progress"), nullptr);
  EXPECT_NE(find("metadata-cancel-active"), nullptr);
  // While busy every data-changing control is disabled, and taps on fields do nothing.
  for (const QString key : {"metadata-import", "metadata-search", "metadata-reset",
                            "metadata-clear-cache", "metadata-title-input", "metadata-kind"})
    EXPECT_FALSE(find(key)->isEnabled()) << key.toStdString();
  // Uses a plain click because the row stays enabled while the page is busy. Its click handler is
  // what ignores the tap.
  test::click(find("metadata-field-title"));
  QApplication::processEvents();
  EXPECT_EQ(dialog(), nullptr);
  // The job is written a little after the click. Its id is kept now, because the page can no
  // longer be asked once it is closed.
  ASSERT_TRUE(test::waitUntil([this] { return latest("m1").has_value(); }));
  const QString jobId = latest("m1")->id;
  // Pops the page first and then destroys the window. The store belongs to the fixture and is
  // polled afterwards, as the cancelling is written asynchronously.
  host_->navigator()->maybePop();
  host_.reset();
  // A failure names the stage and the error code the job was left with.
  ASSERT_TRUE(test::waitUntil([&] { return store().job(jobId).stage == "cancelled"; }))
      << "stage " << store().job(jobId).stage.toStdString() << ", error "
      << store().job(jobId).errorCode.value_or(QStringLiteral("none")).toStdString();
}

// Opens the page four times, in two languages with two themes each, and compares colours and
// texts. The page opened last is then checked for names and roles.
TEST_F(MetadataPageTest, EveryControlIsNamedAndScreenshotsInBothLanguagesAndThemes) {
  configureTmdb();
  media("m1", "The.Matrix.1999.mkv");
  for (const QString locale : {"en", "zh_Hant"}) {
    test::ScopedLocale scoped(locale);
    for (const Brightness b : {Brightness::Light, Brightness::Dark}) {
      open("m1", b, locale);
      // True for the first of the four passes alone. It saves the match and locks an edited title,
      // and the later passes open on that stored state.
      if (!latest("m1")) {
        search();
        press("metadata-confirm-0");
        pressInDialog("metadata-dialog-confirm");
        settle();
        test::click(find("metadata-field-title"));
        ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
        auto* input = dialog()->findChild<QLineEdit*>("metadata-edit-input");
        input->selectAll();
        QTest::keyClicks(input, "The Matrix (locked)");
        pressInDialog("metadata-dialog-save");
        settle();
      }
      const QString suffix =
          locale + (b == Brightness::Light ? QStringLiteral("_light") : QStringLiteral("_dark"));
      test::screenshot(host_.get(), "metadata_page_" + suffix);
      // The header bar and the body sit on the theme's background; the rows' labels, inside
      // buttons, keep the theme's text colour.
      const AppTheme theme = AppTheme::build(b);
      // The page has its own header() that takes a View and hides the one inherited from AppPage,
      // so the cast is needed to reach the header bar.
      QWidget* header = static_cast<AppPage*>(page_)->header();
      EXPECT_EQ(
          test::shownColor(host_.get(), header, {header->width() / 2, 4}).name().toStdString(),
          theme.colors.background.name().toStdString());
      // The sample points lie close to the edge, at 4 pixels, where background is expected and no
      // text or control.
      EXPECT_EQ(test::shownColor(host_.get(), page_->body(), {4, 4}).name().toStdString(),
                theme.colors.background.name().toStdString());
      auto* label = find<AppText>("metadata-label-title");
      // The colour is taken from the palette and not from pixels, since antialiased text has few
      // pixels of the pure colour.
      EXPECT_EQ(label->palette().color(label->foregroundRole()).name().toStdString(),
                theme.colors.foreground.name().toStdString());
      if (locale == "zh_Hant") {
        EXPECT_EQ(page_->title(), "影視資訊");
        EXPECT_EQ(text("metadata-status"), "影視資訊已儲存");
      }
    }
  }
  // Every control: an object name, an accessible name and a role.
  const QList<QWidget*> controls = page_->findChildren<QWidget*>();
  int checked = 0;
  for (QWidget* w : controls) {
    const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                         qobject_cast<QComboBox*>(w);
    // Leaves out hidden controls and those Qt creates itself, whose names start with "qt_".
    if (!control || !w->isVisibleTo(page_) || w->objectName().startsWith("qt_")) continue;
    // A control that sits directly inside a combo box is a part of it, and the combo box has
    // already been counted.
    if (w->parentWidget() && qobject_cast<QComboBox*>(w->parentWidget())) continue;
    ++checked;
    EXPECT_FALSE(w->objectName().isEmpty()) << w->metaObject()->className();
    EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a->role(), QAccessible::NoRole) << w->objectName().toStdString();
  }
  // Without this bound, a filter that skipped everything would let the test pass with nothing
  // checked.
  EXPECT_GT(checked, 10);
}

// An open editor follows a switch at once and back: its title, the rebuilt headings and the
// search row it keeps (what was typed stays).
TEST_F(MetadataPageTest, OpenEditorFollowsALanguageSwitchAndBack) {
  test::ScopedLocale restore("en");
  configureTmdb();
  media("m1", "The.Matrix.1999.mkv");
  open("m1");
  // Sets a text that differs from the prefilled title, so that a search row built anew would be
  // noticed.
  find<QLineEdit>("metadata-title-input")->setText("typed");
  using MP = MetadataPageText;
  // Pairs a way to read a text with the id it should come from. The reader looks its widget up on
  // each call, so it also finds headings that were rebuilt in between.
  struct Shown {
    const char* what;
    std::function<QString()> read;
    MP id;
  };
  const Shown shown[] = {
      {"title", [&] { return page_->title(); }, MP::Title},
      {"identify heading", [&] { return text("metadata-identify-heading"); }, MP::IdentifyHeading},
      {"fields heading", [&] { return text("metadata-edit-heading"); }, MP::EditFields},
      {"title input", [&] { return find<QLineEdit>("metadata-title-input")->placeholderText(); },
       MP::TitleOrName},
      {"kind choice", [&] { return find<QComboBox>("metadata-kind")->itemText(0); }, MP::Movies},
      {"search", [&] { return find<AppButton>("metadata-search")->text(); }, MP::SearchTmdb},
  };
  // The page opens in English, so going to Chinese first makes both steps a real change.
  for (const QString locale : {"zh_Hant", "en"}) {
    SCOPED_TRACE(locale.toStdString());
    host_->switchLanguage(locale);
    for (const Shown& t : shown) {
      const QString expected = metadataPageText(t.id, locale);
      // If a text were the same in both languages, the wait below would succeed without any
      // switch, so the two have to differ.
      ASSERT_NE(expected, metadataPageText(t.id, locale == "en" ? "zh_Hant" : "en")) << t.what;
      // Texts may follow at different moments, so each one is polled for up to five seconds.
      EXPECT_TRUE(test::waitUntil([&] { return t.read() == expected; }, 5000))
          << t.what << ": " << t.read().toStdString();
    }
    EXPECT_EQ(find<QLineEdit>("metadata-title-input")->text(), "typed");
    if (locale == "zh_Hant") test::screenshot(host_.get(), "metadata_page_after_switch_zh_hant");
  }
}

}  // namespace
}  // namespace cdl
