/*
 * Drives a seek bar in a shown window with synthetic mouse, key, leave and deactivate events and
 * with accessibility actions. SeekBarRig's two callbacks append to one list, so the tests compare
 * the order of change and seek calls as well as their values. The callbacks never feed a value
 * back into the bar, so its value stays at what a test last set, whatever is dragged or stepped.
 */
#include "features/player/widgets/player_seek_bar.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <cmath>
#include <limits>

#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"

using namespace cdl;
using namespace cdl::player;

namespace {

// A bar 1000 px wide over 100 s, so one pixel is 100 ms; records what it calls.
struct SeekBarRig {
  QWidget window;
  PlayerSeekBar* bar;
  QStringList calls;

  // The bar starts at x 20 and its bottom lies at y 100 in the window; the hover label test counts
  // from those numbers.
  explicit SeekBarRig(int width = 1000) {
    window.resize(width + 40, 120);
    bar = new PlayerSeekBar(&window);
    bar->setGeometry(20, 80, width, 20);
    bar->setMaximum(100000);
    bar->setValue(20000);
    bar->setSeekable(true);
    bar->setSemanticLabel("Playback position");
    bar->setOnChange([this](double v) { calls << QStringLiteral("change %1").arg(v); });
    bar->setOnSeek([this](double v) { calls << QStringLiteral("seek %1").arg(v); });
    window.show();
    QApplication::processEvents();
  }
  void press(int x) { QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(x, 10)); }
  // Sends the event straight to the bar with the left button held, so it serves as a drag step
  // after press() and as plain hovering when no press came before.
  void move(int x) {
    QMouseEvent event(QEvent::MouseMove, QPointF(x, 10), bar->mapToGlobal(QPointF(x, 10)),
                      Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar, &event);
  }
  void release(int x) { QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(x, 10)); }
};

}  // namespace

TEST(PlayerSeekBar, ATapCallsChangeThenSeekWithOneValue) {
  SeekBarRig rig;
  // 250 px at 100 ms each gives 25000.
  rig.press(250);
  rig.release(250);
  EXPECT_EQ(rig.calls, (QStringList{"change 25000", "seek 25000"}));
  EXPECT_FALSE(rig.bar->draggedValue());
}

TEST(PlayerSeekBar, ADragPreviewsEveryMoveAndSeeksOnceAtTheEnd) {
  SeekBarRig rig;
  // The press alone already previews 10000, so four changes precede the single seek; the release
  // at the last moved position adds no fifth.
  rig.press(100);
  rig.move(130);
  EXPECT_EQ(rig.bar->shownValue(), 13000);
  rig.move(1200);  // beyond the right edge: clamped to the end
  EXPECT_EQ(rig.bar->shownValue(), 100000);
  rig.move(612);
  rig.release(612);
  EXPECT_EQ(rig.calls, (QStringList{"change 10000", "change 13000", "change 100000", "change 61200",
                                    "seek 61200"}));
}

TEST(PlayerSeekBar, ACancelledDragNeverSeeksAndShowsTheValueAgain) {
  SeekBarRig rig;
  rig.press(100);
  rig.move(300);
  rig.move(400);
  EXPECT_EQ(rig.bar->shownValue(), 40000);
  // The window losing the pointer cancels the gesture.
  QEvent deactivate(QEvent::WindowDeactivate);
  QApplication::sendEvent(rig.bar, &deactivate);
  // The gesture is already over, so this release must add neither a change nor a seek.
  rig.release(400);
  EXPECT_EQ(rig.calls, (QStringList{"change 10000", "change 30000", "change 40000"}));
  EXPECT_EQ(rig.bar->shownValue(), 20000);
  EXPECT_FALSE(rig.bar->draggedValue());
  // A cancel also clears a drag when the bar is no longer seekable.
  rig.press(100);
  rig.move(300);
  rig.bar->setSeekable(false);
  rig.bar->cancelDrag();
  EXPECT_EQ(rig.bar->shownValue(), 20000);
}

TEST(PlayerSeekBar, AccessibilityIsASliderOfPercentagesSteppingByFiveSeconds) {
  SeekBarRig rig;
  QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(rig.bar);
  ASSERT_NE(a11y, nullptr);
  EXPECT_EQ(a11y->role(), QAccessible::Slider);
  EXPECT_EQ(a11y->text(QAccessible::Name), "Playback position");
  // Percentages round to the nearest whole: 33.4 gives 33, 33.5 gives 34, and 99.999 already reads
  // 100.
  const std::pair<double, const char*> cases[] = {
      {33400, "33%"}, {33500, "34%"}, {0, "0%"}, {100000, "100%"}, {99999, "100%"}};
  for (const auto& [value, text] : cases) {
    rig.bar->setValue(value);
    EXPECT_EQ(a11y->text(QAccessible::Value), text) << value;
  }
  // 97000 plus 5000 passes the maximum and is clamped to 100000, hence 100%; minus 5000 gives
  // 92000.
  rig.bar->setValue(97000);
  EXPECT_EQ(rig.bar->increasedValueText(), "100%");
  EXPECT_EQ(rig.bar->decreasedValueText(), "92%");
  // A step near the end seeks to the end exactly; steps start from the value, not a drag.
  QAccessibleActionInterface* actions = a11y->actionInterface();
  ASSERT_NE(actions, nullptr);
  EXPECT_EQ(actions->actionNames(), (QStringList{QAccessibleActionInterface::increaseAction(),
                                                 QAccessibleActionInterface::decreaseAction()}));
  actions->doAction(QAccessibleActionInterface::increaseAction());
  // The value is still 97000 because the rig never applies a seek, so this step lands on 92000 and
  // not on 95000.
  actions->doAction(QAccessibleActionInterface::decreaseAction());
  EXPECT_EQ(rig.calls, (QStringList{"change 100000", "seek 100000", "change 92000", "seek 92000"}));
  rig.bar->setSeekable(false);
  EXPECT_TRUE(actions->actionNames().isEmpty());
  EXPECT_TRUE(a11y->state().disabled);
}

TEST(PlayerSeekBar, NotSeekableIgnoresThePointerAndOddMaximaCountAsOneMillisecond) {
  SeekBarRig rig;
  rig.bar->setSeekable(false);
  rig.press(100);
  rig.move(300);
  rig.release(300);
  EXPECT_TRUE(rig.calls.isEmpty());
  EXPECT_FALSE(rig.bar->active());
  EXPECT_EQ(rig.bar->focusPolicy(), Qt::NoFocus);
  // NaN fails every ordered comparison, so it needs its own case beside zero and a negative
  // number. With the maximum at 1, 0.5 gives the fraction 0.5 and 20 is clamped to 1.
  for (double max : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    rig.bar->setMaximum(max);
    EXPECT_EQ(rig.bar->maximum(), 1.0) << max;
    rig.bar->setValue(0.5);
    EXPECT_EQ(rig.bar->fraction(), 0.5);
    rig.bar->setValue(20);
    EXPECT_EQ(rig.bar->fraction(), 1.0);
  }
}

TEST(PlayerSeekBar, HoverShowsTheTimeLabelAboveThePointer) {
  SeekBarRig rig;
  rig.bar->setHoverLabel([](double v) { return QStringLiteral("at %1").arg(v); });
  rig.move(500);
  ASSERT_TRUE(rig.bar->active());
  QWidget* label = rig.bar->hoverLabelWidget();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->objectName(), "seek-hover-label");
  EXPECT_EQ(static_cast<QLabel*>(label)->text(), "at 50000");
  EXPECT_EQ(label->width(), 120);
  EXPECT_EQ(label->x(), 20 + 500 - 60);
  // Its bottom edge sits half the lane plus 12 px above the bar's bottom.
  EXPECT_EQ(label->geometry().bottom() + 1, 80 + 20 - (10 + 12));
  // Centred, the label would start at 20 + 5 - 60 = -35, so it is held at the bar's left edge.
  rig.move(5);
  EXPECT_EQ(rig.bar->hoverLabelWidget()->x(), 20);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(rig.bar, &leave);
  EXPECT_EQ(rig.bar->hoverLabelWidget(), nullptr);
  EXPECT_FALSE(rig.bar->active());

  // A 90 px bar is narrower than the 120 px label. Centring gives 20 + 80 - 60 = 40, aligning the
  // right edges gives -10, and the left edge wins.
  SeekBarRig narrow(90);
  narrow.bar->setHoverLabel([](double) { return QStringLiteral("x"); });
  narrow.move(80);
  ASSERT_NE(narrow.bar->hoverLabelWidget(), nullptr);
  EXPECT_EQ(narrow.bar->hoverLabelWidget()->x(), 20);  // the bar's left edge
}

TEST(PlayerSeekBar, NeverConsumesKeysAndIsSkippedByTabbing) {
  SeekBarRig rig;
  EXPECT_EQ(rig.bar->focusPolicy(), Qt::ClickFocus);
  QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
  // The event starts accepted, so it ends up ignored only if a handler ignored it.
  right.accept();
  QApplication::sendEvent(rig.bar, &right);
  EXPECT_FALSE(right.isAccepted());
  EXPECT_TRUE(rig.calls.isEmpty());
}
