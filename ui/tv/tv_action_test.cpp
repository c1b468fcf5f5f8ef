#include <gtest/gtest.h>

#include <QLineEdit>
#include <QVBoxLayout>

#include "tests/support/ui_host.h"
#include "ui/adaptive/app_experience.h"
#include "ui/tv/tv_action.h"

namespace cdl {
namespace {

// Counts the key events that reach it (a parent of the action).
class KeyCounter : public QWidget {
 public:
  int keys = 0;

 protected:
  void keyPressEvent(QKeyEvent*) override { ++keys; }
  void keyReleaseEvent(QKeyEvent*) override { ++keys; }
};

class TvActionTest : public ::testing::Test {
 protected:
  void SetUp() override { AppExperience::setTelevisionForTesting(true); }
  void TearDown() override { AppExperience::setTelevisionForTesting(false); }
};

TEST_F(TvActionTest, HoldingSelectFiresOnceAndNoOtherHandlerSeesIt) {
  test::UiHost host;
  auto* counter = new KeyCounter;
  auto* layout = new QVBoxLayout(counter);
  int pressed = 0;
  auto* action =
      new TvAction(new QLabel("Play"),
                   {.onPressed = [&] { ++pressed; }, .semanticLabel = "Play", .selected = true});
  action->setObjectName("tv-play");
  auto* disabled = new TvAction(new QLabel("Off"), {.semanticLabel = "Off"});
  layout->addWidget(action);
  layout->addWidget(disabled);
  host.showPage(counter);
  action->setFocus();
  ASSERT_TRUE(test::waitUntil([&] { return action->hasFocus(); }));
  QTest::sendKeyEvent(QTest::KeyAction::Press, action, Qt::Key_Select, QString(), {});
  for (int i = 0; i < 3; ++i) {
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Select, {}, QString(), true);
    QApplication::sendEvent(action, &repeat);
  }
  QTest::sendKeyEvent(QTest::KeyAction::Release, action, Qt::Key_Select, QString(), {});
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(counter->keys, 0);
  EXPECT_EQ(action->accessibleName(), "Play");
  // Focused: the 18 % tint and the ring; without focus the selected tint remains.
  const QColor fg = AppTheme::of(action).colors.foreground;
  EXPECT_NEAR(action->backgroundColor().alphaF(), 0.18, 0.01);
  EXPECT_EQ(action->borderColor().rgb(), fg.rgb());
  // Without an action: no focus, no taps.
  EXPECT_EQ(disabled->focusPolicy(), Qt::NoFocus);
  test::click(disabled);
  EXPECT_FALSE(disabled->hasFocus());
  action->clearFocus();
  EXPECT_NEAR(action->backgroundColor().alphaF(), 0.08, 0.01);
}

TEST_F(TvActionTest, ArrowsLeaveATextInputOnTelevisionAndMoveTheCursorElsewhere) {
  test::UiHost host;
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* field = new QLineEdit("abc");
  TvTextInput::wrap(field);
  int submitted = 0;
  QObject::connect(field, &QLineEdit::returnPressed, [&] { ++submitted; });
  auto* below = new TvAction(new QLabel("Next"), {.onPressed = [] {}, .semanticLabel = "Next"});
  layout->addWidget(field);
  layout->addWidget(below);
  host.showPage(page);
  host.activateWindow();
  field->setFocus();
  ASSERT_TRUE(test::waitUntil([&] { return field->hasFocus(); }));
  field->setCursorPosition(1);
  QTest::keyClick(field, Qt::Key_Right);
  EXPECT_EQ(field->cursorPosition(), 1);  // the arrow did not move the cursor
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(submitted, 0);
  QTest::keyClick(field, Qt::Key_Down);
  EXPECT_TRUE(below->hasFocus());

  AppExperience::setTelevisionForTesting(false);
  field->setFocus();
  ASSERT_TRUE(test::waitUntil([&] { return field->hasFocus(); }));
  QTest::keyClick(field, Qt::Key_Right);
  EXPECT_EQ(field->cursorPosition(), 2);
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(submitted, 1);
}

}  // namespace
}  // namespace cdl
