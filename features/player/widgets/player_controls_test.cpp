/*
 * Exercises the player's controls one kind at a time, as a user or a screen reader would meet
 * them. Each test puts a control into a QWidget on the stack, which owns and later destroys it,
 * shows that window, sends input and compares what the spec's callbacks recorded. Several tests
 * then pass a second spec to the same widget through setSpec(), so stale state from the first
 * would show. Selection, role and name are largely read through the accessibility interface, so a
 * control that only paints the right thing still fails.
 */
#include "features/player/widgets/player_controls.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QTest>

#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"

using namespace cdl;
using namespace cdl::player;

namespace {

// The interface belongs to QAccessible's own cache, so callers must not delete it.
QAccessibleInterface* controlA11y(QWidget* w) { return QAccessible::queryAccessibleInterface(w); }

// Sends press and release within the call, so a test can check its counters on the next line.
void controlRightClick(QWidget* w) {
  QTest::mouseClick(w, Qt::RightButton, {}, w->rect().center());
}

}  // namespace

// The two counters tell the gestures apart: the left click may only raise taps, the right click
// only resets.
TEST(PlayerControlKit, ChipRunsTapAndSecondaryAndIsNamedByTooltipElseLabel) {
  QWidget window;
  int taps = 0;
  int resets = 0;
  auto* chip = new PlayerChip(
      {PlayerGlyph::speed, "1.5×", [&] { ++taps; }, [&] { ++resets; }, "Playback speed"}, &window);
  window.show();
  test::click(chip);
  controlRightClick(chip);
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(controlA11y(chip)->role(), QAccessible::Button);
  EXPECT_EQ(controlA11y(chip)->text(QAccessible::Name), "Playback speed");
  EXPECT_EQ(chip->toolTip(), "Playback speed");
  EXPECT_EQ(chip->height(), 26);
  // Without a tooltip the label names it; without actions the gestures do nothing.
  chip->setSpec({PlayerGlyph::repeatOne, "Repeat this item", {}, {}, {}});
  // The earlier tooltip must be gone from the name too; a chip that kept it would still answer
  // "Playback speed" here.
  EXPECT_EQ(controlA11y(chip)->text(QAccessible::Name), "Repeat this item");
  test::click(chip);
  controlRightClick(chip);
  // One tap and one reset came from the first half, so a sum of 2 means that the last two clicks
  // reached no callback.
  EXPECT_EQ(taps + resets, 2);
}

TEST(PlayerControlKit, ChipLongPressRunsTheSecondaryActionWithoutATap) {
  QWidget window;
  int taps = 0;
  int resets = 0;
  auto* chip =
      new PlayerChip({PlayerGlyph::speed, "2×", [&] { ++taps; }, [&] { ++resets; }, {}}, &window);
  window.show();
  // The button is pressed and held, with no release yet, because the secondary action has to run
  // while the pointer is still down.
  QTest::mousePress(chip, Qt::LeftButton, {}, chip->rect().center());
  // The hold is measured by a QTimer, which needs a running event loop, so the test waits for the
  // counter instead of checking it at once.
  ASSERT_TRUE(test::waitUntil([&] { return resets == 1; }));
  // The release lands inside the chip, where it would normally complete a click; taps staying at 0
  // shows that the long press used up the gesture.
  QTest::mouseRelease(chip, Qt::LeftButton, {}, chip->rect().center());
  EXPECT_EQ(taps, 0);
}

// Selected and enabled are independent flags: the row starts selected but disabled, then swaps
// both, so neither can be derived from the other.
TEST(PlayerControlKit, MenuRowSelectedButDisabledShowsSelectionAndIgnoresTaps) {
  QWidget window;
  int taps = 0;
  PlayerMenuRowSpec spec;
  spec.label = "English";
  spec.detail = "Stereo";
  spec.value = "2.0";
  spec.selected = true;
  spec.enabled = false;
  spec.onTap = [&] { ++taps; };
  auto* row = new PlayerMenuRow(spec, &window);
  // Only the width is chosen here; the height stays as the row set it from its spec, which the
  // height checks below rely on.
  row->resize(300, row->height());
  window.show();
  test::click(row);
  EXPECT_EQ(taps, 0);
  QAccessibleInterface* a11y = controlA11y(row);
  EXPECT_EQ(a11y->role(), QAccessible::Button);
  EXPECT_TRUE(a11y->state().checked);
  EXPECT_TRUE(a11y->state().disabled);
  EXPECT_GT(row->height(), 40);  // the detail line makes it taller than the minimum
  spec.enabled = true;
  spec.selected = false;
  spec.detail.clear();
  row->setSpec(spec);
  test::click(row);
  test::click(row);
  EXPECT_EQ(taps, 2);
  EXPECT_FALSE(row->isChecked());  // a tap never flips the selection itself
  // With the detail line cleared the row falls back to the spec's default minHeight of 40, so
  // setSpec() has to shrink a row as well as grow it.
  EXPECT_EQ(row->height(), 40);
}

TEST(PlayerControlKit, ChoiceWrapMarksOnlyTheCurrentValueAndWraps) {
  QWidget window;
  window.resize(150, 200);
  QVariantList picked;
  PlayerChoiceWrapSpec spec{{0.5, 1.0, 1.5, 2.0, 3.0},
                            1.5,
                            [](const QVariant& v) { return QString::number(v.toDouble()) + "×"; },
                            [&](const QVariant& v) { picked << v; }};
  auto* wrap = new PlayerChoiceWrap(spec, &window);
  // At 150 px the five pills do not fit side by side, which forces the wrap that is checked below.
  wrap->setGeometry(0, 0, 150, 200);
  window.show();
  // Lets pending show and resize events run, so the pills have their final positions before they
  // are compared.
  QApplication::processEvents();
  QList<bool> checked;
  for (QAbstractButton* pill : wrap->pills()) checked << controlA11y(pill)->state().checked;
  EXPECT_EQ(checked, (QList<bool>{false, false, true, false, false}));
  EXPECT_GT(wrap->pills().last()->y(), wrap->pills().first()->y());  // wrapped to a new row
  // Index 3 is the value 2.0, as pills() keeps the order of the values; the callback must receive
  // the value itself, not its "2×" label.
  test::click(wrap->pills()[3]);
  EXPECT_EQ(picked, (QVariantList{2.0}));
  spec.current = 1.25;  // not among the values
  wrap->setSpec(spec);
  // pills() is asked again after setSpec() instead of reusing the earlier list, so this does not
  // depend on the old buttons surviving.
  for (QAbstractButton* pill : wrap->pills()) EXPECT_FALSE(pill->isChecked());
}

TEST(PlayerControlKit, IconButtonWithoutActionShowsItsTooltipButCannotBePressed) {
  QWidget window;
  int presses = 0;
  // The empty third field is onPressed; having no action is what disables the button, with no
  // separate flag in the spec.
  auto* button =
      new PlayerIconButton({"Skip", PlayerGlyph::skipForward, {}, 40, 20, false, "10"}, &window);
  window.show();
  test::click(button);
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->toolTip(), "Skip");
  EXPECT_EQ(controlA11y(button)->text(QAccessible::Name), "Skip");
  EXPECT_EQ(button->size(), QSize(40, 40));
  // The same button gains an action and the active flag in one step, so it must become enabled
  // again and turn to the accent colour.
  button->setSpec({"Skip", PlayerGlyph::skipForward, [&] { ++presses; }, 40, 20, true, "10"});
  test::click(button);
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(button->iconColor(), PlayerStyle::accent(button));
  button->setSpec({"Skip", PlayerGlyph::skipForward, [&] { ++presses; }, 40, 20, false, {}});
  EXPECT_EQ(button->iconColor(), PlayerStyle::text());
}

// The hover events are built by hand and sent directly, so the result does not depend on where the
// real pointer is.
TEST(PlayerControlKit, HoverExpandRebuildsOncePerChangeOfTheHoverFlag) {
  QWidget window;
  QList<bool> builds;
  auto* expand = new HoverExpand(
      [&](bool hovered) {
        builds << hovered;
        auto* label = new QLabel(hovered ? "open" : "closed");
        label->setObjectName("hover-content");
        return label;
      },
      &window);
  window.show();
  // Drops what was built for the initial state, so the list holds just the builds caused by the
  // events below.
  builds.clear();
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QApplication::sendEvent(expand, &enter);
  // A second enter without a leave does not change the flag and must not build again: three
  // events, but only two entries, true then false.
  QApplication::sendEvent(expand, &enter);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(expand, &leave);
  EXPECT_EQ(builds, (QList<bool>{true, false}));
  // The cast holds because the builder above returns a QLabel in both states.
  EXPECT_EQ(static_cast<QLabel*>(expand->content())->text(), "closed");
}

TEST(PlayerControlKit, SegmentedTabsReportSelectionAndModifiedMarkers) {
  QWidget window;
  QVariantList changed;
  SegmentedTabsSpec spec{{"picture", "sync", "info"},
                         "sync",
                         [](const QVariant& v) { return v.toString().toUpper(); },
                         [](const QVariant& v) { return v.toString() == "picture"; },
                         [&](const QVariant& v) { changed << v; }};
  // With an empty keyOf the value's own text is the key. The label is upper-cased, so finding
  // "tab-modified-picture" also shows that the key is not taken from the label.
  auto* tabs = new SegmentedTabs(spec, {}, &window);
  tabs->resize(300, 32);
  window.show();
  QApplication::processEvents();
  // ASSERT stops the test here if the count is wrong, so the indexing below cannot run past the
  // list.
  ASSERT_EQ(tabs->segments().size(), 3);
  EXPECT_TRUE(controlA11y(tabs->segments()[1])->state().checked);
  EXPECT_FALSE(controlA11y(tabs->segments()[0])->state().checked);
  EXPECT_NE(tabs->findChild<QWidget*>("tab-modified-picture"), nullptr);
  EXPECT_EQ(tabs->findChild<QWidget*>("tab-modified-sync"), nullptr);
  test::click(tabs->segments()[2]);
  EXPECT_EQ(changed, (QVariantList{"info"}));
  EXPECT_EQ(tabs->segments()[0]->width(), tabs->segments()[2]->width());
}

TEST(PlayerControlKit, OsdIgnoresThePointerAndEveryControlIsNamed) {
  QWidget window;
  auto* osd = new PlayerOsd(PlayerGlyph::rewind, "-10 s", "00:55", &window);
  auto* section = new PlayerSectionLabel("Sleep timer", nullptr, &window);
  auto* glass = new PlayerGlass(new QLabel("inside"), QMargins(8, 4, 8, 4), 12, 200, &window);
  window.show();
  EXPECT_TRUE(osd->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(osd->text(), "-10 s");
  EXPECT_EQ(osd->detail(), "00:55");
  EXPECT_EQ(glass->width(), 200);
  // Plain containers are included because they too need an object name and a specific role; Client
  // is the general role that a QWidget gets by default.
  for (QWidget* w : std::initializer_list<QWidget*>{osd, section, glass}) {
    EXPECT_FALSE(w->objectName().isEmpty());
    QAccessibleInterface* a11y = controlA11y(w);
    ASSERT_NE(a11y, nullptr);
    EXPECT_NE(a11y->role(), QAccessible::Client) << w->objectName().toStdString();
  }
  // The bubble's name joins text and detail with a space, so both parts are announced together.
  EXPECT_EQ(controlA11y(osd)->text(QAccessible::Name), "-10 s 00:55");
  EXPECT_EQ(controlA11y(section)->text(QAccessible::Name), "Sleep timer");
}
