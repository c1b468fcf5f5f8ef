/*
 * Drags a real scroll area with simulated gestures and counts how often the refresh callback runs.
 */
#include "ui/components/pull_to_refresh.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>

#include "tests/support/scroll_gestures.h"

namespace cdl {
namespace {

TEST(PullToRefresh, APullPastTheTopRefreshesOnceAndAShortPullOrAScrollDoesNot) {
  QScrollArea area;
  auto* tall = new QWidget;
  tall->setMinimumSize(300, 2000);
  area.setWidget(tall);
  area.resize(320, 400);
  area.show();
  int refreshes = 0;
  // The scroll area owns this object as its parent, so the test never deletes it.
  new PullToRefresh(&area, [&] { ++refreshes; });

  struct Case {
    const char* what;
    int dy;
    int refreshes;
  };
  // 30 stays under kPullDistance (64), while 240 goes far beyond it.
  for (const Case& c : {Case{"a short pull", 30, 0}, Case{"a long pull", 240, 1},
                        Case{"a scroll down the list", -240, 0}}) {
    SCOPED_TRACE(c.what);
    refreshes = 0;
    area.verticalScrollBar()->setValue(0);
    ASSERT_TRUE(test::dragScrollArea(&area, c.dy));
    QApplication::processEvents();
    EXPECT_EQ(refreshes, c.refreshes);
  }
  // The scroll moved the list; pulling down from there first scrolls back, without a refresh.
  EXPECT_GT(area.verticalScrollBar()->value(), 100);
  // The list stands more than 100 pixels down, so a drag of 80 cannot reach the top.
  refreshes = 0;
  ASSERT_TRUE(test::dragScrollArea(&area, 80));
  EXPECT_EQ(refreshes, 0);
}

}  // namespace
}  // namespace cdl
