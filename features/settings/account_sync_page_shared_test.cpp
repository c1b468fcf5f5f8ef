// The shared resources and shared sources sections inside the sharing and sync page, over the
// real engine and the fake platform.
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>

#include "capabilities/space/space_model.h"
#include "data/sync/sync_store.h"
#include "features/settings/account_sync_page.h"
#include "tests/support/space_engine_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"

#include "features/settings/sync_history_page.h"

namespace cdl {
namespace {

class SharedPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_shared<SpaceModel>(*f_.engine);
    host_ = std::make_unique<test::UiHost>();
  }
  // The window goes first, because its page uses the model and the engine.
  void TearDown() override { host_.reset(); }

  AccountSyncPage* open(SpaceSettingsSection section) {
    auto* page = new AccountSyncPage(section, model_, nullptr);
    host_->showPage(page);
    // The start-up load has to finish before rows are read, otherwise a test could see a
    // half-built page.
    EXPECT_TRUE(test::waitUntil([page] { return page->loaded() && !page->busy(); }));
    return page;
  }
  QWidget* dialog() { return test::shownFormDialog(host_.get()); }
  // Counts only rows on screen. The prefix ends in a hyphen, so the name "space-resources-more"
  // does not match it, and the search field is no SettingsRow.
  int shownRows() {
    int rows = 0;
    for (SettingsRow* row : host_->findChildren<SettingsRow*>())
      if (row->objectName().startsWith("space-resource-") && row->isVisible()) ++rows;
    return rows;
  }

  test::SpaceEngineFixture f_;
  std::shared_ptr<SpaceModel> model_;
  std::unique_ptr<test::UiHost> host_;
};

TEST_F(SharedPageTest, TheResourcesPageFiltersAndPagesTheStoresRecords) {
  // 51 records are one more than the 50 rows shown at first, so exactly one is left for the "more"
  // button. Record 7 alone is called "The Lighthouse"; the others are "Film 0", "Film 1" and so
  // on.
  for (int i = 0; i < 51; ++i) {
    const std::string n = std::to_string(i);
    f_.store().put(f_.space, "resource_binding", QString::fromStdString("r" + n),
                   OrderedJson{{"local_id", "r" + n},
                               {"resource_uid", "U" + n},
                               {"media_uid", "M" + n},
                               {"name", i == 7 ? "The Lighthouse" : "Film " + n}});
  }
  AccountSyncPage* page = open(SpaceSettingsSection::resources);
  EXPECT_EQ(page->title(), "Resources and watch history");
  ASSERT_TRUE(test::waitUntil([&] { return shownRows() == 50; }));
  auto* more = test::find<QAbstractButton>(host_.get(), "space-resources-more");
  ASSERT_TRUE(more);
  EXPECT_TRUE(test::screenshot(host_.get(), "space_resources_page"));
  test::click(more);
  EXPECT_EQ(shownRows(), 51);
  auto* search = test::find<SettingsTextInput>(host_.get(), "space-resource-search");
  ASSERT_TRUE(search);
  // Typed in capitals, the text still finds "The Lighthouse", so letter case does not matter.
  QTest::keyClicks(search, " LIGHT");
  EXPECT_TRUE(test::waitUntil([&] { return shownRows() == 1; })) << shownRows();
  EXPECT_TRUE(test::find<SettingsRow>(host_.get(), "space-resource-U7"));
  // A sync that rebuilds the page keeps the filter.
  f_.cycle();
  EXPECT_TRUE(test::waitUntil([&] { return shownRows() == 1; })) << shownRows();
  // The field is looked up again, as the rebuild may have replaced it, and it must hold the text
  // as typed, space and capitals included.
  EXPECT_EQ(test::find<SettingsTextInput>(host_.get(), "space-resource-search")->text(), " LIGHT");
}

TEST_F(SharedPageTest, AResourceRowOpensItsWatchHistory) {
  f_.store().put(
      f_.space, "resource_binding", "r1",
      OrderedJson{
          {"local_id", "r1"}, {"resource_uid", "U1"}, {"media_uid", "M1"}, {"name", "Film"}});
  open(SpaceSettingsSection::resources);
  SettingsRow* row = nullptr;
  // The row is looked up anew on each try, since a rebuild in between would replace it.
  ASSERT_TRUE(test::waitUntil([&] {
    row = test::find<SettingsRow>(host_.get(), "space-resource-U1");
    return row && row->isVisible();
  }));
  test::click(row);
  // The history page must carry the tapped record, so its uid is compared and not just the page's
  // type.
  auto* history = qobject_cast<SyncHistoryPage*>(host_->navigator()->top()->page.data());
  ASSERT_TRUE(history);
  EXPECT_EQ(history->resource().value("resource_uid", ""), "U1");
}

TEST_F(SharedPageTest, AnAdminEditsASourcesRulesWhileThePageIsBusy) {
  f_.bindSource(QString(), "src", "S1");
  // The stored configuration has just a name and one scan root. What the editor adds to it shows
  // up in the patch below.
  f_.store().put(f_.space, "config", "source:S1",
                 OrderedJson{{"id", "source:S1"},
                             {"version", 2},
                             {"values", {{"name", "Family"}, {"scan_roots", {"Movies"}}}}});
  AccountSyncPage* page = open(SpaceSettingsSection::sources);
  ASSERT_TRUE(model_->spaceAdmin());
  EXPECT_EQ(page->title(), "Shared sources");
  SettingsRow* row = nullptr;
  ASSERT_TRUE(test::waitUntil([&] {
    row = test::find<SettingsRow>(host_.get(), "space-source-S1");
    return row && row->isVisible();
  }));
  // Titled with its local id: this page's source manager does not know it.
  EXPECT_EQ(row->label(), "src");
  test::click(row);
  ASSERT_TRUE(dialog());
  // The open editor is a run of the page, so the page stays busy until the dialog closes.
  EXPECT_TRUE(page->busy());
  // The rebuilt row cannot be tapped while the editor is open.
  ASSERT_TRUE(test::waitUntil([&] {
    auto* shown = test::find<SettingsRow>(host_.get(), "space-source-S1");
    return shown && shown->isVisible() && !shown->isEnabled();
  }));
  auto* roots = test::find<QPlainTextEdit>(host_.get(), "space-rules-roots");
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->toPlainText(), "Movies");
  // Windows line ends and a final line break go in; the two paths expected below show that neither
  // reaches the patch.
  roots->setPlainText("Movies\r\nSeries/Kids\r\n");
  test::click(test::find<QAbstractButton>(host_.get(), "space-rules-save"));
  ASSERT_TRUE(test::waitUntil([page] { return !page->busy(); }));
  EXPECT_EQ(page->error(), std::nullopt);
  // The patch is compared as dumped text, so the order of its keys counts too. The name comes from
  // the stored configuration, while the empty exclusions and scan_enabled are filled in although
  // the stored values lack them.
  QStringList patches;
  for (const SyncRecord& proposal : f_.store().all(f_.space, "proposal"))
    patches << QString::fromStdString(proposal.data["body"]["patch"].dump());
  EXPECT_EQ(patches, QStringList{R"({"name":"Family","scan_roots":["Movies","Series/Kids"],)"
                                 R"("scan_exclusions":[],"scan_enabled":true})"});
}

}  // namespace
}  // namespace cdl
