/*
 * Drives the observer directly with hand-made routes, first for the filtering of names, then for
 * the difference between tracking a page and reporting it while inactive.
 */
#include "ui/adaptive/analytics_navigation_observer.h"

#include <gtest/gtest.h>

#include <vector>

namespace cdl {
namespace {

TEST(AnalyticsNavigationObserverTest, ReportsNamedRoutesAndTheRootNameOnly) {
  std::vector<QString> reported;
  AnalyticsNavigationObserver observer([] { return QStringLiteral("settings"); }, {}, {},
                                       [&](const QString& n) { reported.push_back(n); });
  NavigatorRoute root{QStringLiteral("/"), nullptr, {}};
  NavigatorRoute unnamed{QString(), nullptr, {}};
  NavigatorRoute spaced{QStringLiteral("a b"), nullptr, {}};
  NavigatorRoute feedback{QStringLiteral("UserFeedbackPage"), nullptr, {}};
  observer.didPush(&root, nullptr);
  observer.didPush(&unnamed, &root);
  observer.didPush(&spaced, &unnamed);
  observer.didPush(&feedback, &spaced);
  // The pop uncovers the unnamed route, so nothing is added and current() stays on the page that
  // was left.
  observer.didPop(&feedback, &unnamed);
  EXPECT_EQ(reported, (std::vector<QString>{"settings", "UserFeedbackPage"}));
  EXPECT_EQ(observer.current(), "UserFeedbackPage");

  bool active = false;
  std::vector<QString> stored;
  AnalyticsNavigationObserver inactive(
      {}, [&] { return active; }, [&](const QString& n) { stored.push_back(n); },
      [&](const QString& n) { reported.push_back(n); });
  inactive.didPush(&feedback, nullptr);
  EXPECT_EQ(inactive.current(), "UserFeedbackPage");
  EXPECT_TRUE(stored.empty());
  active = true;
  // The lambda captured active by reference, so the change takes effect at once. The name equals
  // current() already and is still passed on, as repeats are not dropped.
  inactive.didReplace(&feedback, nullptr);
  EXPECT_EQ(stored, (std::vector<QString>{"UserFeedbackPage"}));
}

}  // namespace
}  // namespace cdl
