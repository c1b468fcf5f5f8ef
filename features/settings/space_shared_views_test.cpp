/*
 * Exercises the shared views of a space: the text rules behind the editors, the filtered resource
 * list, the source section and the two editor dialogs. The rule tests call plain functions. The
 * list tests mount a list in a host, type and click, and watch the filter text and row limit that
 * the fixture owns. The editor tests start an editor coroutine, fill in its dialog, press a button
 * and then run the task to its end; what was staged is read back from the store as proposal
 * records. The dialog has to be answered before the task is run, since the task completes only
 * once the dialog has closed.
 */
#include "features/settings/space_shared_views.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>

#include "capabilities/space/space_model.h"
#include "data/sync/sync_store.h"
#include "tests/support/space_engine_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_text.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {
namespace {

using test::run;

// Numbers the records from 0 and derives their ids from the number: with the stem "Film " and a
// count of 3 the last record is "Film 2" with resource_uid "R2". Tests find a row through that id,
// as rows are named "space-resource-" plus the resource_uid.
std::shared_ptr<const std::vector<OrderedJson>> sharedRecords(int count, const char* stem) {
  std::vector<OrderedJson> records;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    records.push_back(
        {{"name", stem + n}, {"resource_uid", "R" + n}, {"media_uid", "M" + n}, {"local_id", n}});
  }
  return std::make_shared<const std::vector<OrderedJson>>(std::move(records));
}

TEST(SharedRules, OnlyRelativePathsInsideTheSourcePass) {
  // Both ".." and "." fail as a whole path and as one part of it, and an empty part fails in the
  // middle ("Movies//2024") as well as at the end ("Movies/"). The empty path is refused here,
  // although a blank line in a rules field is no problem, because blank lines are dropped before
  // the lines are checked.
  const std::vector<std::pair<QString, bool>> cases = {
      {"Movies", true},         {"Movies/2024", true},
      {"a b/c-d_e.f", true},    {"..", false},
      {"Movies/../etc", false}, {".", false},
      {"./Movies", false},      {"/srv/media", false},
      {"Movies\\2024", false},  {"C:/Movies", false},
      {"a:b", false},           {"Movies//2024", false},
      {"Movies/", false},       {"", false},
  };
  for (const auto& [path, valid] : cases)
    EXPECT_EQ(sharedRulePathValid(path), valid) << path.toStdString();
  // Two lines are bad, "Series/../x" and "/abs"; the first one in text order is reported. The
  // blank second line is skipped and not taken for an empty path.
  EXPECT_EQ(sharedRuleProblem("Movies\n  \nSeries/../x\n/abs"), QString("Series/../x"));
  // With CR LF line ends the CR must go with the trimming, or "Movies\r" would be the path that is
  // checked.
  EXPECT_EQ(sharedRuleProblem("Movies\r\n\r\nSeries\r\n"), std::nullopt);

  // The blanks around " /abc_12-X.jpg " are trimmed before the check. "/.jpg" fails because the
  // name before the extension is empty, and "/a/b.jpg" because a slash is not among the characters
  // of a name.
  const std::vector<std::pair<QString, bool>> posters = {
      {"", true},
      {"   ", true},
      {" /abc_12-X.jpg ", true},
      {"/abc.png", true},
      {"abc.jpg", false},
      {"/abc.gif", false},
      {"/a/b.jpg", false},
      {"/../x.jpg", false},
      {"/abc.jpg?x=1", false},
      {"/.jpg", false},
      {"https://x/y.png", false},
  };
  for (const auto& [path, valid] : posters)
    EXPECT_EQ(sharedPosterPathValid(path), valid) << path.toStdString();
}

TEST(SharedRules, PatchesStageNullForBlanksAndNoCarriageReturns) {
  // The expected texts are compared as dumped JSON, so they pin the order of the keys as well as
  // the values. Blank texts become null while blank rule fields become empty lists, not null.
  EXPECT_EQ(sharedRulesPatch("", "", "").dump(),
            R"({"name":null,"scan_roots":[],"scan_exclusions":[],"scan_enabled":true})");
  // The line of three blanks between the two roots vanishes, so two entries remain, and the lone
  // CR after "tmp" does not reach the patch.
  EXPECT_EQ(sharedRulesPatch("  Films ", "Movies\r\n   \r\n Series/2024 \r\n", "tmp\r").dump(),
            R"({"name":"Films","scan_roots":["Movies","Series/2024"],"scan_exclusions":["tmp"],)"
            R"("scan_enabled":true})");
  EXPECT_EQ(sharedMediaPatch(" ", "", true, "   ").dump(),
            R"({"title":null,"overview":null,"hidden":true,"poster":null})");
  // Only the ends of the overview are trimmed: the line break between "Line" and "Two" stays, the
  // blank after "Two" goes.
  EXPECT_EQ(sharedMediaPatch(" Title ", "Line\nTwo ", false, " /p.jpg").dump(),
            R"({"title":"Title","overview":"Line\nTwo","hidden":false,)"
            R"("poster":{"provider":"tmdb","key":"/p.jpg"}})");
}

// Stands in for the page that owns the filter text, the row limit and the tap handler. The members
// are destroyed in reverse order, so host_ goes before the query_ and limit_ that the list points
// to; keep host_ declared after them.
class SharedListTest : public ::testing::Test {
 protected:
  // Mounts a new list in a new host. A second call in one test replaces the host but leaves query_
  // and limit_ as they are, so the new list starts from whatever filter and limit the previous one
  // left.
  SpaceResourceList* show(std::shared_ptr<const std::vector<OrderedJson>> records) {
    host_ = std::make_unique<test::UiHost>();
    auto* list = new SettingsListView;
    SpaceResourceList::Options options;
    options.query = &query_;
    options.limit = &limit_;
    // Collects the name of each opened record, so a test can tell which record a tap delivered and
    // how often.
    options.onOpen = [this](const OrderedJson& record) {
      opened_ << QString::fromStdString(record.value("name", ""));
    };
    auto* view = new SpaceResourceList(std::move(records), options);
    list->addChild(view);
    host_->showPage(list);
    return view;
  }

  QString query_;
  int limit_ = 50;
  QStringList opened_;
  std::unique_ptr<test::UiHost> host_;
};

TEST_F(SharedListTest, TheFilterIgnoresCaseAndBlanks) {
  std::vector<OrderedJson> records = *sharedRecords(3, "Film ");
  records.push_back({{"name", "Summer Holiday"}, {"resource_uid", "RS"}, {"media_uid", "MS"}});
  auto* view = show(std::make_shared<const std::vector<OrderedJson>>(records));
  EXPECT_EQ(view->rowCount(), 4);
  // The blanks around the typed text are ignored for matching and the case is folded, so "  HOLI "
  // finds "Summer Holiday" and none of the three "Film" records.
  QTest::keyClicks(view->searchField(), "  HOLI ");
  // The page's string keeps the text exactly as typed; the trimming belongs to the match alone. A
  // trimmed text written back would take away the blank a user has just typed before the next
  // word.
  EXPECT_EQ(query_, "  HOLI ");
  ASSERT_EQ(view->rowCount(), 1);
  auto* row = test::find<SettingsRow>(host_.get(), "space-resource-RS");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->label(), "Summer Holiday");
  test::click(row);
  EXPECT_EQ(opened_, QStringList{"Summer Holiday"});

  // A change made with setText has to filter as well as keystrokes do, and a filter of nothing but
  // blanks brings back the full four rows.
  view->searchField()->setText("   ");
  EXPECT_EQ(view->rowCount(), 4);
  view->searchField()->setText("nothing");
  EXPECT_EQ(view->rowCount(), 0);
  // A filter without a match shows the same note as an empty list of records, and the note does
  // not count as a row.
  auto* none = test::find<AppText>(host_.get(), "space-resources-none");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text(), "No shared records yet.");
  EXPECT_TRUE(test::controlsWithoutNames(host_.get()).isEmpty())
      << test::controlsWithoutNames(host_.get()).join('\n').toStdString();
}

TEST_F(SharedListTest, FiftyRowsAPageAndTypingGoesBackToFifty) {
  {
    // Exactly one full page: with 50 records and a limit of 50 nothing is left over, so there is
    // no button. The 51 records below are the smallest count that needs it.
    auto* view = show(sharedRecords(50, "Film "));
    EXPECT_EQ(view->rowCount(), 50);
    EXPECT_EQ(view->moreButton(), nullptr);
  }
  auto* view = show(sharedRecords(51, "Film "));
  EXPECT_EQ(view->rowCount(), 50);
  ASSERT_TRUE(view->moreButton());
  EXPECT_EQ(view->moreButton()->objectName(), "space-resources-more");
  // One click raises the limit by a page, from 50 to 100. The rows shown are then the smaller of
  // 100 and 51, and with no match left over the button goes away.
  test::click(view->moreButton());
  EXPECT_EQ(limit_, 100);
  EXPECT_EQ(view->rowCount(), 51);
  EXPECT_EQ(view->moreButton(), nullptr);
  // The ids start at 0, so "R50" is the 51st record, the one that the first page left out.
  EXPECT_TRUE(test::find<SettingsRow>(host_.get(), "space-resource-R50"));
  // "f" still matches all 51: the limit is back at one page, in the same field.
  SettingsTextInput* field = view->searchField();
  QTest::keyClicks(field, "f");
  EXPECT_EQ(limit_, 50);
  EXPECT_EQ(view->rowCount(), 50);
  EXPECT_TRUE(view->moreButton());
  EXPECT_EQ(test::find<SettingsTextInput>(host_.get(), "space-resource-search"), field);
}

// Covers both ways in which the list follows a filter: rows changed in place while their number
// stays the same, and a section built anew when it does not.
TEST_F(SharedListTest, TypingOverAFullPageKeepsTheSectionAndItsRowsOpenTheirNewRecords) {
  std::vector<OrderedJson> records = *sharedRecords(120, "Film ");
  // Sixty records named "Summer" are more than a page, so the filter "summ" still fills 50 rows
  // and the row count does not change while it is typed.
  for (int i = 0; i < 60; ++i)
    records.push_back({{"name", QString("Summer %1").arg(i).toStdString()},
                       {"resource_uid", QString("S%1").arg(i).toStdString()},
                       {"media_uid", "MS"}});
  auto* view = show(std::make_shared<const std::vector<OrderedJson>>(records));
  // Held in a QPointer, which turns null if the section is destroyed, so the comparison after
  // typing cannot match a dead widget.
  QPointer<QWidget> section = test::find<QWidget>(host_.get(), "space-resources");
  auto* first = test::find<SettingsRow>(host_.get(), "space-resource-R0");
  ASSERT_TRUE(section && first);
  QTest::keyClicks(view->searchField(), "summ");
  ASSERT_EQ(view->rowCount(), 50);
  // The same section and rows, showing the matches; no style is applied again.
  EXPECT_EQ(test::find<QWidget>(host_.get(), "space-resources"), section.data());
  // The widget that stood for "R0" now carries the name and label of "S0". Its object name has to
  // move with the record, because rows are looked up by it.
  EXPECT_EQ(first->objectName(), "space-resource-S0");
  EXPECT_EQ(first->label(), "Summer 0");
  EXPECT_EQ(first->accessibleName(), "Summer 0");
  EXPECT_TRUE(view->moreButton());
  // The row was built for "Film 0"; the tap has to open the record it shows now, not the one it
  // was created with.
  test::click(first);
  EXPECT_EQ(opened_, QStringList{"Summer 0"});
  // Fewer matches than a page: the section is built again for them.
  QTest::keyClicks(view->searchField(), "er 5");
  EXPECT_EQ(view->rowCount(), 11);  // 5 and 50 to 59
  EXPECT_FALSE(view->moreButton());
  // The row is looked up again instead of reusing the earlier pointer, since the rows were
  // replaced when the count fell from 50 to 11.
  auto* row = test::find<SettingsRow>(host_.get(), "space-resource-S5");
  ASSERT_TRUE(row);
  test::click(row);
  EXPECT_EQ(opened_, (QStringList{"Summer 0", "Summer 5"}));
}

// The editors over the real engine: what they stage is the engine's own proposal record.
class SharedEditorTest : public ::testing::Test {
 protected:
  // Connects the editors to the real dialog and the real model. showEditor notes the title before
  // it passes the call on, and editConfig goes to patchConfig, so a saved edit ends up in the
  // fixture's store.
  void SetUp() override {
    model_ = std::make_unique<SpaceModel>(*f_.engine);
    host_ = std::make_unique<test::UiHost>();
    page_ = new SettingsListView;
    host_->showPage(page_);
    editor_.showEditor = [this](QString title, SharedEditorBody* body) {
      titles_ << title;
      return showSharedEditor(page_, title, body);
    };
    editor_.editConfig = [this](QString document, OrderedJson patch) {
      return model_->patchConfig(document, patch);
    };
  }
  // The dialog once it is up.
  QWidget* dialog() { return test::shownFormDialog(host_.get()); }
  template <typename T = QWidget>
  T* field(const char* name) {
    return test::find<T>(host_.get(), QString::fromLatin1(name));
  }
  // The patches staged for a document, in order.
  QStringList staged(const QString& document) {
    // Looks in the fixture's first space only and keeps the proposals whose document matches, for
    // example "source:S1". The patch is returned as dumped JSON, so key order and nulls are part
    // of the comparison.
    QStringList patches;
    for (const SyncRecord& proposal : f_.store().all(f_.space, "proposal")) {
      if (proposal.data.value("document", "") != document.toStdString()) continue;
      patches << QString::fromStdString(proposal.data["body"]["patch"].dump());
    }
    return patches;
  }
  // Writes a config record straight into the store, past the engine's proposals, so that an editor
  // finds values to start from and staged() does not list them.
  void putDocument(const QString& id, OrderedJson values) {
    f_.store().put(f_.space, "config", id,
                   OrderedJson{{"id", id.toStdString()}, {"version", 3}, {"values", values}});
  }

  // Declared first and so destroyed last: model_ refers to the engine in here and must be gone
  // before it.
  test::SpaceEngineFixture f_;
  std::unique_ptr<SpaceModel> model_;
  std::unique_ptr<test::UiHost> host_;
  QWidget* page_ = nullptr;
  SharedEditorHost editor_;
  QStringList titles_;
};

TEST_F(SharedEditorTest, RulesSavedEmptyStageNullTwoEmptyListsAndScanEnabled) {
  // scan_enabled starts as false here, so the true in the staged patch comes from the editor and
  // not from the stored document.
  putDocument("source:S1",
              {{"name", "Family"}, {"scan_roots", {"Movies"}}, {"scan_enabled", false}});
  const OrderedJson binding = {{"local_id", "src"}, {"source_uid", "S1"}};
  // The task is kept and not yet run to its end: it waits for the dialog's answer, which the test
  // gives below before it calls run().
  QCoro::Task<void> editing = editSharedSourceRules(page_, model_.get(), binding, editor_);
  ASSERT_TRUE(dialog());
  EXPECT_EQ(titles_, QStringList{"Shared source template and scan rules"});
  EXPECT_EQ(field<QLineEdit>("space-rules-name")->text(), "Family");
  EXPECT_EQ(field<QPlainTextEdit>("space-rules-roots")->toPlainText(), "Movies");
  field<QLineEdit>("space-rules-name")->clear();
  field<QPlainTextEdit>("space-rules-roots")->clear();
  test::click(field<QAbstractButton>("space-rules-save"));
  run(std::move(editing));
  EXPECT_EQ(staged("source:S1"), QStringList{R"({"name":null,"scan_roots":[],)"
                                             R"("scan_exclusions":[],"scan_enabled":true})"});
}

TEST_F(SharedEditorTest, ARulePathOtherDevicesCannotApplyStopsSave) {
  const OrderedJson binding = {{"local_id", "src"}, {"source_uid", "S2"}};
  QCoro::Task<void> editing = editSharedSourceRules(page_, model_.get(), binding, editor_);
  ASSERT_TRUE(dialog());
  auto* save = field<QAbstractButton>("space-rules-save");
  auto* problem = field<AppText>("space-rules-problem");
  ASSERT_TRUE(save && problem);
  // No document was stored for "S2", so the fields start empty, and empty fields are no problem:
  // Save is enabled from the start.
  EXPECT_TRUE(save->isEnabled());
  EXPECT_FALSE(problem->isVisible());
  auto* roots = field<QPlainTextEdit>("space-rules-roots");
  // The first line is valid, so the refusal comes from the second one, and the message has to
  // quote that line without its CR.
  roots->setPlainText("Movies\r\n../../etc\r\n");
  EXPECT_FALSE(save->isEnabled());
  EXPECT_TRUE(problem->isVisible());
  EXPECT_TRUE(problem->text().contains("“../../etc”")) << problem->text().toStdString();
  roots->setPlainText("Movies\r\n  \r\nSeries/2024\r\n");
  // The roots are valid again at this point, so it is the backslash in the exclusions that keeps
  // Save disabled: both fields are checked.
  field<QPlainTextEdit>("space-rules-exclusions")->setPlainText("Movies\\tmp");
  EXPECT_FALSE(save->isEnabled());
  field<QPlainTextEdit>("space-rules-exclusions")->setPlainText("Movies/tmp\r\n");
  EXPECT_TRUE(save->isEnabled());
  EXPECT_FALSE(problem->isVisible());
  EXPECT_TRUE(test::controlsWithoutNames(dialog()).isEmpty())
      << test::controlsWithoutNames(dialog()).join('\n').toStdString();
  test::click(save);
  run(std::move(editing));
  EXPECT_EQ(staged("source:S2"),
            QStringList{R"({"name":null,"scan_roots":["Movies","Series/2024"],)"
                        R"("scan_exclusions":["Movies/tmp"],)"
                        R"("scan_enabled":true})"});
}

TEST_F(SharedEditorTest, TheRefusalIsInTheUsersLanguage) {
  // The locale is set before the editor opens, because the title is passed as a finished text when
  // the dialog is shown.
  test::ScopedLocale locale("zh_Hant");
  host_->switchLanguage("zh_Hant");
  const OrderedJson binding = {{"local_id", "src"}, {"source_uid", "S4"}};
  QCoro::Task<void> editing = editSharedSourceRules(page_, model_.get(), binding, editor_);
  ASSERT_TRUE(dialog());
  EXPECT_EQ(titles_, QStringList{"共享來源範本與掃描規則"});
  field<QPlainTextEdit>("space-rules-exclusions")->setPlainText("C:\\Temp");
  auto* problem = field<AppText>("space-rules-problem");
  EXPECT_TRUE(problem->text().startsWith("「C:\\Temp」不是來源內的相對路徑"))
      << problem->text().toStdString();
  EXPECT_FALSE(field<QAbstractButton>("space-rules-save")->isEnabled());
  EXPECT_EQ(field<QAbstractButton>("space-rules-cancel")->text(), "取消");
  EXPECT_TRUE(test::screenshot(host_.get(), "space_rules_editor_refusal_zh_Hant"));
  // Answering the dialog lets the suspended coroutine finish before the fixture is torn down.
  test::click(field<QAbstractButton>("space-rules-cancel"));
  run(std::move(editing));
}

TEST_F(SharedEditorTest, TheMediaEditorSavedAsIsStagesItsValuesAgain) {
  // Two stored values do not come back unchanged: the empty overview is staged as null, and the
  // poster's provider "other" becomes "tmdb", as the patch takes only the key from the field.
  putDocument("media:M1", {{"title", "Old Title"},
                           {"overview", ""},
                           {"hidden", true},
                           {"poster", {{"provider", "other"}, {"key", "/abc.jpg"}}}});
  const OrderedJson record = {{"name", "Film"}, {"resource_uid", "R1"}, {"media_uid", "M1"}};
  QCoro::Task<void> editing = editSharedMedia(page_, model_.get(), record, editor_);
  ASSERT_TRUE(dialog());
  EXPECT_EQ(titles_, QStringList{"Shared artwork and metadata"});
  EXPECT_TRUE(field<QAbstractButton>("space-media-hidden")->isChecked());
  EXPECT_EQ(field<QLineEdit>("space-media-poster")->text(), "/abc.jpg");
  test::click(field<QAbstractButton>("space-media-save"));
  run(std::move(editing));
  EXPECT_EQ(staged("media:M1"), QStringList{R"({"title":"Old Title","overview":null,"hidden":true,)"
                                            R"("poster":{"provider":"tmdb","key":"/abc.jpg"}})"});
}

TEST_F(SharedEditorTest, ABlankPosterStagesNullAndABadOneStopsSave) {
  const OrderedJson record = {{"name", "Film"}, {"resource_uid", "R2"}, {"media_uid", "M2"}};
  QCoro::Task<void> editing = editSharedMedia(page_, model_.get(), record, editor_);
  ASSERT_TRUE(dialog());
  auto* save = field<QAbstractButton>("space-media-save");
  auto* poster = field<QLineEdit>("space-media-poster");
  // The path has no leading slash and more than one part, so it is no poster path. The three
  // blanks set later count as no poster and free Save again.
  poster->setText("../../x.jpg");
  EXPECT_FALSE(save->isEnabled());
  EXPECT_TRUE(field<AppText>("space-media-problem")->isVisible());
  EXPECT_TRUE(test::screenshot(host_.get(), "space_media_editor_refusal"));
  poster->setText("   ");
  EXPECT_TRUE(save->isEnabled());
  field<QLineEdit>("space-media-title")->setText("  New  ");
  // "M2" has no stored document, so the flag starts off and one click turns it on.
  test::click(field<QAbstractButton>("space-media-hidden"));
  test::click(save);
  run(std::move(editing));
  EXPECT_EQ(staged("media:M2"), QStringList{R"({"title":"New","overview":null,"hidden":true,)"
                                            R"("poster":null})"});
}

TEST_F(SharedEditorTest, CancelOrEscapeStagesNothing) {
  const OrderedJson record = {{"name", "Film"}, {"resource_uid", "R3"}, {"media_uid", "M3"}};
  QCoro::Task<void> cancelled = editSharedMedia(page_, model_.get(), record, editor_);
  ASSERT_TRUE(dialog());
  field<QLineEdit>("space-media-title")->setText("Changed");
  test::click(field<QAbstractButton>("space-media-cancel"));
  run(std::move(cancelled));
  const OrderedJson binding = {{"local_id", "src"}, {"source_uid", "S3"}};
  QCoro::Task<void> escaped = editSharedSourceRules(page_, model_.get(), binding, editor_);
  QWidget* shown = dialog();
  ASSERT_TRUE(shown);
  // The key goes to the dialog itself; Escape has to end the task in the same way as Cancel does,
  // without an exception.
  QTest::keyClick(shown, Qt::Key_Escape);
  run(std::move(escaped));
  // Looks at the proposals of any document, so one check covers the cancelled media edit and the
  // escaped rules edit.
  EXPECT_TRUE(f_.store().all(f_.space, "proposal").empty());
}

TEST_F(SharedEditorTest, AnEditReadInOneSpaceIsNotStagedInTheNextOne) {
  const OrderedJson record = {{"name", "Film"}, {"resource_uid", "R5"}, {"media_uid", "M5"}};
  QCoro::Task<void> editing = editSharedMedia(page_, model_.get(), record, editor_);
  ASSERT_TRUE(dialog());
  field<QLineEdit>("space-media-title")->setText("Meant for the first space");
  // Moves the model to another account while the dialog is open; the assertion after it makes sure
  // that the move has happened before Save is pressed.
  const QString next = f_.relay.createSpace(*f_.spaceSession);
  ASSERT_EQ(model_->accountId(), next);
  test::click(field<QAbstractButton>("space-media-save"));
  QString code;
  try {
    // The failure of the coroutine comes out of run(). It is turned into its code inside the
    // handler, where std::current_exception() still refers to it.
    run(std::move(editing));
  } catch (...) {
    code = SpaceModel::failureCode(std::current_exception());
  }
  EXPECT_EQ(code, "account_changed");
  // Neither space may hold the edit: the first is no longer the current one, and the text was not
  // meant for the second.
  EXPECT_TRUE(f_.store().all(f_.space, "proposal").empty());
  EXPECT_TRUE(f_.store().all(next, "proposal").empty());
}

TEST_F(SharedEditorTest, ASourceWithoutItsLocalConfigurationIsTitledWithItsId) {
  SourceConfig local;
  local.id = QStringLiteral("src-1");
  // The blanks around the name show that the title is trimmed. The second binding's local_id
  // "gone" has no source, so the id itself becomes the title.
  local.name = QStringLiteral("  Living room  ");
  const std::vector<OrderedJson> bindings = {{{"local_id", "src-1"}, {"source_uid", "S1"}},
                                             {{"local_id", "gone"}, {"source_uid", "S2"}}};
  QStringList opened;
  QWidget* section =
      sharedSourcesSection(page_, bindings, {local}, true, [&](const OrderedJson& b) {
        opened << QString::fromStdString(b["source_uid"].get<std::string>());
      });
  static_cast<SettingsListView*>(page_)->addChild(section);
  QApplication::processEvents();
  auto* first = test::find<SettingsRow>(section, "space-source-S1");
  auto* second = test::find<SettingsRow>(section, "space-source-S2");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->label(), "Living room");
  EXPECT_EQ(second->label(), "gone");
  test::click(second);
  EXPECT_EQ(opened, QStringList{"S2"});
  // While the page is busy the rows cannot be tapped.
  QWidget* busy = sharedSourcesSection(page_, bindings, {local}, false,
                                       [&](const OrderedJson&) { opened << "busy"; });
  // Both sections are now on the page and contain a row "space-source-S1", so the lookup below
  // starts from the busy section and not from the host.
  static_cast<SettingsListView*>(page_)->addChild(busy);
  QApplication::processEvents();
  test::click(test::find<SettingsRow>(busy, "space-source-S1"));
  EXPECT_EQ(opened, QStringList{"S2"});
  // Without bindings no row can call the handler, so an empty function will do.
  QWidget* empty = sharedSourcesSection(page_, {}, {}, true, {});
  EXPECT_EQ(test::find<AppText>(empty, "space-sources-none")->text(), "No shared records yet.");
  // This section was never added to the page, so the test destroys it itself.
  delete empty;
}

}  // namespace
}  // namespace cdl
