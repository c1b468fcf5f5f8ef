/*
 * Tests TvAction and TvTextInput as live widgets in a host window, by sending them key events and
 * reading back their painted pixels. The fixture turns the television experience on before each
 * test and off after it, because the text field's filter consults it at every event. The tests
 * cover a held key, the focus zoom with and without animation, and the arrow and Return keys of a
 * field on and off television.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <cstdlib>
#include <QVBoxLayout>

#include "tests/support/ui_host.h"
#include "ui/adaptive/app_experience.h"
#include "ui/tokens/app_motion.h"
#include "ui/tv/tv_action.h"

namespace cdl {
namespace {

// Counts the key events that reach it (a parent of the action).
class KeyCounter : public QWidget {
 public:
  // An ignored key event climbs to the parent, so a count of 0 shows that the action accepted each
  // press, repeat and release.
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
    // The last argument marks the event as an auto-repeat, which is what keyPressEvent checks. One
    // press, three repeats and a release make up a held key, and only the first press may count.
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
  // The tint follows the focus flag and not the animated zoom, so it can be checked without
  // waiting.
  action->clearFocus();
  EXPECT_NEAR(action->backgroundColor().alphaF(), 0.08, 0.01);
}

// The leftmost column of the action's middle row that shows its surface (the primary fill or the
// ring), in its window's rendering.
int tvSurfaceLeft(QWidget* window, TvAction* action) {
  // Lets pending layout and paint work finish before the window is grabbed.
  QApplication::processEvents();
  const QImage shot = window->grab().toImage();
  const QPoint origin = action->mapTo(window, QPoint(0, action->height() / 2));
  // The reference colour is taken 6 pixels left of the action, so the page needs a margin at least
  // that wide; the zoom test uses 40.
  const QColor outside(shot.pixel(origin - QPoint(6, 0)));
  for (int x = 0; x < action->width() / 2; ++x) {
    const QColor c(shot.pixel(origin + QPoint(x, 0)));
    // The three channel differences are summed: 20 in each channel gives exactly 60 and is not yet
    // a hit, which passes over faint blending at the edge.
    if (std::abs(c.red() - outside.red()) + std::abs(c.green() - outside.green()) +
            std::abs(c.blue() - outside.blue()) >
        60)
      return x;
  }
  // The left half held no surface pixel; the caller rejects this with its check for at least 0.
  return -1;
}

TEST_F(TvActionTest, FocusZoomsTheSurfaceAndReducedMotionJumps) {
  for (bool reduced : {true, false}) {
    SCOPED_TRACE(reduced ? "reduced motion" : "animated");
    // Set before the action exists, because the duration is read whenever focus changes, including
    // when the window is first shown.
    AppMotion::setAnimationsDisabled(reduced);
    test::UiHost host;
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(40, 40, 40, 40);
    auto* action = new TvAction(new QLabel("Play"),
                                {.onPressed = [] {}, .semanticLabel = "Play", .primary = true});
    // A fixed width keeps the pixel arithmetic below independent of fonts and layout.
    action->setFixedSize(300, 80);
    layout->addWidget(action, 0, Qt::AlignLeft | Qt::AlignTop);
    host.showPage(page);
    host.activateWindow();
    // Showing the window may have focused it already.
    action->clearFocus();
    // Waits for the zoom as well as the focus, since an animation back to rest may still be
    // running.
    ASSERT_TRUE(test::waitUntil([&] { return !action->hasFocus() && action->zoom() == 1.0; }));
    const int rest = tvSurfaceLeft(&host, action);
    ASSERT_GE(rest, 0);
    action->setFocus();
    ASSERT_TRUE(test::waitUntil([&] { return action->hasFocus(); }));
    // With a duration of zero the zoom is set inside the focus event, so it needs no wait of its
    // own.
    if (reduced) {
      EXPECT_DOUBLE_EQ(action->zoom(), 1.035);
    }
    ASSERT_TRUE(test::waitUntil([&] { return action->zoom() == 1.035; }));
    // 3.5 % of 300 is about 10 pixels more, five on each side; still inside the action.
    const int focused = tvSurfaceLeft(&host, action);
    // The edge moves out by about 5 columns; asking for 4 leaves one for rounding and blending.
    EXPECT_LE(focused, rest - 4) << "rest " << rest << ", focused " << focused;
    EXPECT_GE(focused, 0);
    action->clearFocus();
    ASSERT_TRUE(test::waitUntil([&] { return action->zoom() == 1.0; }));
    EXPECT_EQ(tvSurfaceLeft(&host, action), rest);
  }
  // The switch is process-wide, so it goes back to its default for later tests.
  AppMotion::setAnimationsDisabled(false);
}

TEST_F(TvActionTest, ArrowsLeaveATextInputOnTelevisionAndMoveTheCursorElsewhere) {
  test::UiHost host;
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* field = new QLineEdit("abc");
  TvTextInput::wrap(field);
  int submitted = 0;
  // QLineEdit emits returnPressed when it handles Return, so this count shows whether the key got
  // past the filter.
  QObject::connect(field, &QLineEdit::returnPressed, [&] { ++submitted; });
  auto* below = new TvAction(new QLabel("Next"), {.onPressed = [] {}, .semanticLabel = "Next"});
  layout->addWidget(field);
  layout->addWidget(below);
  host.showPage(page);
  host.activateWindow();
  field->setFocus();
  ASSERT_TRUE(test::waitUntil([&] { return field->hasFocus(); }));
  // From position 1 of "abc", a Right that reached the field would show as position 2.
  field->setCursorPosition(1);
  QTest::keyClick(field, Qt::Key_Right);
  EXPECT_EQ(field->cursorPosition(), 1);  // the arrow did not move the cursor
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(submitted, 0);
  // The action sits under the field in the column, so it is the target for Down.
  QTest::keyClick(field, Qt::Key_Down);
  EXPECT_TRUE(below->hasFocus());

  // The filter stays installed and only the experience changes: now Right takes the cursor from 1
  // to 2 and Return submits once.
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
