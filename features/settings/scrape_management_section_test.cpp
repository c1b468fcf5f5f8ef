/*
 * Drives the section through its widgets on a hosted settings page, over the fixture's library and
 * sources, and checks both the texts shown and what was stored. The section works in detached
 * coroutines, so a test cannot read a result right after a click: it waits for a text, a flag or a
 * higher refreshCount(). For the counter, the old value is taken before the action. Since each
 * rebuild replaces the card's widgets, they are looked up again by object name after an action.
 */
#include "features/settings/scrape_management_section.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMenu>

#include "capabilities/artwork/artwork_service.h"
#include "core/format/format_bytes.h"
#include "tests/support/metadata_editor_fixture.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_text.h"
#include "ui/components/settings_section.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {
namespace {

// open() can be called more than once in a test. Each call replaces host_, page_ and section_, so
// pointers taken from an earlier page must not be used afterwards.
class ScrapeManagementSectionTest : public test::MetadataEditorTest {
 protected:
  // The section on a settings page of a window; with settle, its first refresh done.
  ScrapeManagementSection* open(bool settle = true, Brightness b = Brightness::Dark,
                                const QString& locale = "en") {
    host_ = std::make_unique<test::UiHost>(b, locale);
    section_ = new ScrapeManagementSection(library_.get(), sources_.get(), cacheParentFn());
    auto* list = new SettingsListView;
    list->addChild(section_);
    page_ = new AppPage("Scraped metadata", list, {QStringLiteral("settings_detail")});
    host_->showPage(page_);
    if (settle) {
      // The item count gets its value at the end of the first refresh; until then the clear row is
      // disabled. EXPECT is used because ASSERT cannot return from a function with a result.
      EXPECT_TRUE(test::waitUntil([this] { return section_->scrapedItems().has_value(); }));
    }
    return section_;
  }
  // Null when no such widget exists. text() below dereferences the result, so it needs a name that
  // is in the card.
  template <typename W = QWidget>
  W* find(const QString& name) {
    return section_->findChild<W*>(name);
  }
  QString text(const QString& name) { return find<AppText>(name)->text(); }
  QWidget* confirmDialog() { return host_->findChild<QWidget*>("settings-dialog"); }
  // Stores one media item with a scraped record. For "m1" the file is "m1.mkv", the title "Film
  // m1" and the record's id "1", as mid(1) drops the first letter.
  void scrapedFilm(const QString& id) {
    media(id, id + ".mkv");
    MetadataRecord record;
    record.ref = MetadataRef{QStringLiteral("tmdb"), MediaKind::movie, id.mid(1)};
    record.fields = OrderedJson{{"title", "Film " + id.toStdString()}, {"year", 1999}};
    observe(id, record);
  }
  // Takes the label as shown, such as "1 GB", not the key "1024".
  void chooseLimit(const QString& label) {
    auto* row = find<SettingsChoiceRow>("artwork-cache-limit");
    ASSERT_NE(row->menuRow(), nullptr);
    for (QAction* action : row->menuRow()->menu()->actions()) {
      if (action->text() == label) {
        // Return at once: the choice runs setQuota(), which rebuilds the card, so the row and the
        // menu being looped over may no longer be there.
        action->trigger();
        return;
      }
    }
    ADD_FAILURE() << "no choice " << label.toStdString();
  }

  ScrapeManagementSection* section_ = nullptr;
  AppPage* page_ = nullptr;
};

TEST_F(ScrapeManagementSectionTest, CountsAndSizesAppearAfterTheFirstRefresh) {
  scrapedFilm("m1");
  {
    // Before the first refresh both values are being calculated and nothing can be cleared.
    ScrapeManagementSection fresh(library_.get(), sources_.get(), cacheParentFn());
    // The cache is measured on a pool thread, which on a busy machine may already have ended
    // when the constructor awaits it: then the first refresh is done here.
    if (!fresh.scrapedItems().has_value()) {
      EXPECT_EQ(fresh.findChild<AppText*>("scrape-count")->text(), "Calculating…");
      EXPECT_EQ(fresh.findChild<AppText*>("scrape-size")->text(), "Calculating…");
      EXPECT_FALSE(fresh.findChild<QWidget*>("scrape-clear")->isEnabled());
    }
  }
  open();
  // One item still reads "items": there is no singular.
  EXPECT_EQ(text("scrape-count"), "1 items");
  const qint64 database = *section_->databaseBytes();
  EXPECT_GT(database, 0);
  // Nothing has been cached yet, so the total shown below equals the database size alone.
  EXPECT_EQ(*section_->imageCacheBytes(), 0);
  EXPECT_EQ(text("scrape-size"), formatBytes(database));
  EXPECT_EQ(find<SettingsRow>("scrape-size-row")->descriptionView()->text(),
            "Database " + formatBytes(database) + " · Image cache " + formatBytes(0));
  EXPECT_TRUE(find("scrape-clear")->isEnabled());
  EXPECT_EQ(find<SettingsChoiceRow>("artwork-cache-limit")->currentLabel(), "256 MB");
  test::screenshot(host_.get(), "scrape_en_dark");
}

TEST_F(ScrapeManagementSectionTest, ABurstOfLibraryChangesRefreshesOnceTwoSecondsAfterTheLast) {
  open();
  // Taken after open() has waited for the first refresh, so that one is not counted.
  const int before = section_->refreshCount();
  scrapedFilm("m1");
  library_->notifyChanged();
  library_->notifyChanged();
  // The section's delay alone is 2 s, so the wait is given a much longer limit of 20 s.
  ASSERT_TRUE(test::waitUntil([&] { return section_->refreshCount() > before; }, 20000));
  // The refresh came from the one timer, and nothing else is pending.
  ASSERT_TRUE(test::waitUntil([&] { return text("scrape-count") == "1 items"; }));
  // Exactly one more: the second notification restarted the running timer instead of adding a
  // refresh.
  EXPECT_EQ(section_->refreshCount(), before + 1);
}

TEST_F(ScrapeManagementSectionTest, ClearingAsksFirstThenClearsWithProgressAndReportsSuccess) {
  scrapedFilm("m1");
  scrapedFilm("m2");
  open();
  EXPECT_EQ(text("scrape-count"), "2 items");

  // Cancelling the confirmation changes nothing.
  test::click(find("scrape-clear"));
  ASSERT_TRUE(test::waitUntil([this] { return confirmDialog() != nullptr; }));
  EXPECT_EQ(confirmDialog()->findChild<AppText*>("settings-dialog-title")->text(),
            "Clear all scraped metadata?");
  test::screenshot(host_.get(), "scrape_confirm_en_dark");
  test::click(confirmDialog()->findChild<QWidget*>("settings-dialog-cancel"));
  ASSERT_TRUE(test::waitUntil([this] { return !confirmDialog(); }));
  // Lets the waiting coroutine take in the refusal; had it gone on to clear, busy() would show it.
  QApplication::processEvents();
  EXPECT_FALSE(section_->busy());
  EXPECT_EQ(store().scrapedStats().second, 2);

  test::click(find("scrape-clear"));
  ASSERT_TRUE(test::waitUntil([this] { return confirmDialog() != nullptr; }));
  test::click(confirmDialog()->findChild<QWidget*>("settings-dialog-confirm"));
  // clear() sets its flag once the dialog is confirmed and then pauses 50 ms before the work,
  // which leaves time to see the progress bar and the disabled controls.
  ASSERT_TRUE(test::waitUntil([this] { return section_->busy(); }));
  QApplication::processEvents();
  EXPECT_NE(find("scrape-progress"), nullptr);
  EXPECT_FALSE(find("scrape-clear")->isEnabled());
  EXPECT_FALSE(find("artwork-cache-limit")->isEnabled());
  // The clear's own change events refresh nothing while it runs.
  while (section_->busy()) {
    EXPECT_EQ(text("scrape-count"), "2 items");
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // The count changes after busy() has turned false, because clear() starts its closing refresh
  // last.
  ASSERT_TRUE(test::waitUntil([&] { return text("scrape-count") == "0 items"; }));
  EXPECT_EQ(section_->message(), "All scraped metadata was cleared.");
  EXPECT_FALSE(section_->messageIsError());
  EXPECT_EQ(find<AppAlert>("scrape-message")->kind(), FeedbackKind::Success);
  EXPECT_EQ(find("scrape-progress"), nullptr);
  EXPECT_EQ(store().scrapedStats().second, 0);
  test::screenshot(host_.get(), "scrape_cleared_en_dark");
}

TEST_F(ScrapeManagementSectionTest, TheImageCacheLimitIsStoredAndANewSectionShowsIt) {
  open();
  const int first = section_->refreshCount();
  chooseLimit("1 GB");
  // The refresh is the last step of setQuota(), so a higher count means the save has ended and the
  // stored value can be read.
  ASSERT_TRUE(test::waitUntil([&] { return section_->refreshCount() > first; }));
  EXPECT_EQ(sources_->artworkCacheQuotaMb(), 1024);
  ASSERT_TRUE(test::waitUntil(
      [this] { return find<SettingsChoiceRow>("artwork-cache-limit")->currentLabel() == "1 GB"; }));
  // Lowering the limit trims the cache, then refreshes.
  const int refreshes = section_->refreshCount();
  chooseLimit("128 MB");
  ASSERT_TRUE(test::waitUntil([&] { return section_->refreshCount() > refreshes; }));
  EXPECT_EQ(sources_->artworkCacheQuotaMb(), 128);
  EXPECT_EQ(section_->quotaMb(), 128);
  // A limit that was saved leaves no message; the section reports just failures here.
  EXPECT_TRUE(section_->message().isEmpty());
  // The service follows the stored setting: 128 MB is 134217728 bytes.
  EXPECT_EQ(section_->artwork()->cacheQuotaBytes(), 128LL * 1024 * 1024);
  QStringList labels;
  for (QAction* action :
       find<SettingsChoiceRow>("artwork-cache-limit")->menuRow()->menu()->actions())
    labels << action->text();
  EXPECT_EQ(labels, (QStringList{"128 MB", "256 MB", "512 MB", "1 GB", "2 GB"}));

  // The new section has no cached limit of its own, so its label comes from the stored setting.
  open();
  EXPECT_EQ(find<SettingsChoiceRow>("artwork-cache-limit")->currentLabel(), "128 MB");
}

// The section trims through an artwork service of its own: it must know the locked images, or
// lowering the limit evicts them with the rest.
TEST_F(ScrapeManagementSectionTest, LoweringTheLimitKeepsLockedImages) {
  media("m1", "m1.mkv");
  ArtworkDescriptor locked;
  locked.id = "tmdb:poster:locked";
  locked.type = "poster";
  locked.remote = QUrl("https://image.tmdb.org/t/p/original/locked.jpg");
  ArtworkDescriptor loose = locked;
  loose.id = "tmdb:poster:loose";
  loose.remote = QUrl("https://image.tmdb.org/t/p/original/loose.jpg");
  // Just the first image gets a locked selection row. The other one exists as a cached file and
  // nothing else, so it may be evicted.
  sql("INSERT INTO artwork_selections(media_id,type,descriptor,locked) VALUES ('m1','poster',?,1)",
      {dumpJson(locked.toJson())});
  open();
  // The section's own service gives the file names, so the files made below are the ones its trim
  // will find.
  ArtworkService* artwork = section_->artwork();
  const QString directory = cacheParent() + "/artwork";
  QDir().mkpath(directory);
  int age = 0;
  for (const ArtworkDescriptor& descriptor : {locked, loose}) {  // the locked one is older
    QFile file(QDir(directory).filePath(artwork->cacheKey(descriptor)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Two files of 100 MB make 200 MB, which fits the 256 MB limit but not 128 MB. Removing one
    // leaves 100 MB, so a single eviction is enough.
    ASSERT_TRUE(file.resize(100 * 1048576));  // sparse
    // The locked file is dated one second before the loose one, so evicting purely by age would
    // take the locked one first and fail the test.
    file.setFileTime(QDateTime::fromSecsSinceEpoch(1'600'000'000 + age++),
                     QFileDevice::FileModificationTime);
  }
  const int refreshes = section_->refreshCount();
  chooseLimit("128 MB");
  // setQuota() waits for the trim before it refreshes, so both files have met their fate when the
  // count rises.
  ASSERT_TRUE(test::waitUntil([&] { return section_->refreshCount() > refreshes; }));
  EXPECT_TRUE(artwork->cachedFile(locked));
  EXPECT_FALSE(artwork->cachedFile(loose));
}

TEST_F(ScrapeManagementSectionTest, EveryControlIsNamedAndScreenshotsInBothLanguagesAndThemes) {
  scrapedFilm("m1");
  for (const QString locale : {"en", "zh_Hant"}) {
    test::ScopedLocale scoped(locale);
    for (const Brightness b : {Brightness::Light, Brightness::Dark}) {
      open(true, b, locale);
      const QString suffix =
          locale + (b == Brightness::Light ? QStringLiteral("_light") : QStringLiteral("_dark"));
      test::screenshot(host_.get(), "scrape_" + suffix);
      if (locale == "zh_Hant") {
        EXPECT_EQ(find<SettingsSection>("scrape-section")->header()->text(), "刮削中繼資料");
        EXPECT_EQ(text("scrape-count"), "1 個項目");
      }
    }
  }
  // The loops end on the zh_Hant page in the dark theme, which is still open here; that is why the
  // names checked below are Chinese.
  auto* clear = find("scrape-clear");
  EXPECT_EQ(clear->accessibleName(), "清除所有刮削中繼資料");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(clear)->role(), QAccessible::Button);
  auto* limit = find<SettingsChoiceRow>("artwork-cache-limit");
  EXPECT_FALSE(limit->accessibleName().isEmpty());
  // The menu's row is the part that takes the click, so that is the widget that must be announced
  // as a button.
  QWidget* anchor = limit->menuRow()->row();
  EXPECT_EQ(QAccessible::queryAccessibleInterface(anchor)->role(), QAccessible::Button);
}

}  // namespace
}  // namespace cdl
