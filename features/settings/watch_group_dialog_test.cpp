/*
 * Tests the dialog for choosing a watch group by driving its real controls against a test
 * platform. The fixture seeds two groups, and open() starts the dialog's coroutine, waits for the
 * window and hands back the unfinished task. A test then clicks or types, and run() on that task
 * yields the choice, or nullopt after a cancel. The dialog is looked up by name under one shared
 * host, so a test that opens a second one first waits until the earlier one is gone.
 */
#include "features/settings/watch_group_dialog.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include "capabilities/space/space_model.h"
#include "tests/support/space_engine_fixture.h"
#include "tests/support/ui_host.h"

namespace cdl {
namespace {

using test::run;

class WatchGroupDialogTest : public ::testing::Test {
 protected:
  WatchGroupDialogTest() {
    f_.cycle();
    f_.platform().syncBook(f_.space).watchGroups =
        Json::array({{{"watchGroupId", "g-kids"}, {"name", "Kids"}},
                     {{"watchGroupId", "g-den"}, {"name", "Den"}}});
    model_ = std::make_unique<SpaceModel>(*f_.engine);
    host_.resize(720, 700);
    host_.show();
  }
  // The body runs before the members are destroyed, so the model is disposed while the engine in
  // f_ still exists.
  ~WatchGroupDialogTest() override { model_->dispose(); }

  QCoro::Task<std::optional<WatchGroupChoice>> open(
      std::optional<QString> initialGroup = std::nullopt) {
    // The task is started here but not awaited: it finishes once the dialog is answered, so
    // awaiting it would block the test before it could click anything. The dialog appears while
    // waitUntil runs the event loop.
    auto asking = showWatchGroupDialog(&host_, model_.get(), QStringLiteral("Watch group"),
                                       QStringLiteral("Save"), QStringLiteral("Living room"),
                                       std::nullopt, initialGroup);
    EXPECT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
    return asking;
  }
  WatchGroupDialog* dialog() { return host_.findChild<WatchGroupDialog*>("watch-group-dialog"); }
  QAbstractButton* button(const char* key) { return host_.findChild<QAbstractButton*>(key); }
  QStringList items() {
    QStringList texts;
    for (int i = 0; i < dialog()->selector()->count(); ++i)
      texts << dialog()->selector()->itemText(i);
    return texts;
  }

  // Members are destroyed in reverse order: the host goes first, then the model, and last the
  // fixture whose engine the model was built on.
  test::SpaceEngineFixture f_;
  std::unique_ptr<SpaceModel> model_;
  test::UiHost host_{Brightness::Light};
};

TEST_F(WatchGroupDialogTest, ANewGroupNeedsANameAndEachOpeningProposesItsOwnId) {
  auto asking = open();
  EXPECT_EQ(items(),
            QStringList({"Watch independently (new group)", "Default watch group", "Kids", "Den"}));
  EXPECT_EQ(dialog()->group(), "new");
  QLineEdit* name = dialog()->nameField();
  ASSERT_TRUE(name->isVisibleTo(dialog()));
  EXPECT_EQ(name->text(), "Living room");
  EXPECT_TRUE(test::waitUntil([name] { return name->hasFocus(); }));
  EXPECT_EQ(dialog()->findChild<QWidget*>("watch-group-note"), nullptr);
  QAbstractButton* confirm = button("watch-group-confirm");
  ASSERT_NE(confirm, nullptr);
  EXPECT_TRUE(confirm->isEnabled());
  for (const char* blank : {"", "   "}) {
    name->setText(QString::fromLatin1(blank));
    EXPECT_FALSE(confirm->isEnabled()) << '"' << blank << '"';
  }
  // A chosen group needs no name; back on "new" the blank name disables it again.
  dialog()->selector()->setCurrentIndex(1);
  EXPECT_FALSE(name->isVisibleTo(dialog()));
  EXPECT_TRUE(confirm->isEnabled());
  dialog()->selector()->setCurrentIndex(0);
  EXPECT_FALSE(confirm->isEnabled());
  // Typed with spaces at both ends; the choice below must carry the trimmed "Kids room".
  QTest::keyClicks(name, QStringLiteral("  Kids room "));
  EXPECT_TRUE(confirm->isEnabled());
  // Read before the click, since confirming closes the dialog that holds the proposed id.
  const QString firstId = dialog()->newGroupId();
  test::click(confirm);
  const auto first = run(std::move(asking));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, firstId);
  EXPECT_EQ(first->name, QStringLiteral("Kids room"));

  ASSERT_TRUE(test::waitUntil([this] { return dialog() == nullptr; }));
  auto again = open();
  EXPECT_NE(dialog()->newGroupId(), firstId);
  EXPECT_FALSE(dialog()->newGroupId().isEmpty());
  test::click(button("watch-group-confirm"));
  const auto second = run(std::move(again));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(second->name, QStringLiteral("Living room"));
}

TEST_F(WatchGroupDialogTest, AnInitialGroupIsSelectedWithTheNoteAndChoosingOneGivesNoName) {
  auto asking = open(QStringLiteral("g-den"));
  EXPECT_EQ(dialog()->selector()->currentText(), "Den");
  EXPECT_FALSE(dialog()->nameField()->isVisibleTo(dialog()));
  EXPECT_NE(dialog()->findChild<QWidget*>("watch-group-note"), nullptr);
  // findData finds the entry by the group id stored with it, so the test does not depend on its
  // position in the list.
  dialog()->selector()->setCurrentIndex(dialog()->selector()->findData("g-kids"));
  test::click(button("watch-group-confirm"));
  const auto chosen = run(std::move(asking));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->id, "g-kids");
  EXPECT_EQ(chosen->name, std::nullopt);

  // A group the loaded list does not know stays selected; cancelling gives nothing.
  ASSERT_TRUE(test::waitUntil([this] { return dialog() == nullptr; }));
  auto unknown = open(QStringLiteral("g-gone"));
  EXPECT_EQ(dialog()->group(), "g-gone");
  EXPECT_EQ(dialog()->selector()->currentText(), "Watch group");
  test::click(button("watch-group-cancel"));
  EXPECT_EQ(run(std::move(unknown)), std::nullopt);
}

TEST_F(WatchGroupDialogTest, TheGroupsAreReloadedFirstAndTheirFailureReachesTheCaller) {
  // Added after the model was built, so "Attic" can appear only if opening the dialog fetches the
  // groups again.
  f_.platform().syncBook(f_.space).watchGroups.push_back(
      {{"watchGroupId", "g-new"}, {"name", "Attic"}});
  auto asking = open();
  EXPECT_TRUE(items().contains("Attic"));
  test::click(button("watch-group-cancel"));
  EXPECT_EQ(run(std::move(asking)), std::nullopt);

  ASSERT_TRUE(test::waitUntil([this] { return dialog() == nullptr; }));
  f_.platform().fault("GET", "/v1/spaces/watch-groups", test::PlatformFault::error(503, "busy"));
  QString failure;
  try {
    // Called directly because open() would wait for a dialog that must not appear here; run()
    // rethrows the exception the task ended with.
    run(showWatchGroupDialog(&host_, model_.get(), "Watch group", "Save", "Den"));
  } catch (...) {
    // std::current_exception() gives the exception being handled, so the code has to be read
    // inside the catch block.
    failure = SpaceModel::failureCode(std::current_exception());
  }
  EXPECT_EQ(failure, "busy");
  EXPECT_EQ(dialog(), nullptr);
}

}  // namespace
}  // namespace cdl
