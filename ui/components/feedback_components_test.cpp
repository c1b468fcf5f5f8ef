/*
 * Checks toasts, alerts, rows and status blocks as real widgets, mostly through their public
 * accessors. The toast test runs against real time, so it takes several seconds, and its limits
 * are measured from a clock started just before the first toast. The row tests depend on resize
 * events and on a text scale shared by the whole process, which has to be put back afterwards.
 */
#include <gtest/gtest.h>
#include <algorithm>

#include <QAccessible>
#include <QElapsedTimer>
#include <QLayout>
#include <QTest>

#include "tests/support/test_support.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/content_row.h"
#include "ui/components/content_state.h"
#include "ui/tokens/app_text_scale.h"

namespace cdl {
namespace {

// A window with a toaster, as the root view provides one.
struct ToastHost {
  QWidget window;
  // Being a direct child of the window is what lets Toaster::of find it when the search climbs
  // from child. The window owns both objects and deletes them with itself.
  Toaster* toaster = new Toaster(&window);
  QWidget* child = new QWidget(&window);
  ToastHost() {
    window.resize(800, 600);
    window.show();
  }
};

TEST(AppToastTest, ANewToastReplacesTheOldOneAndEachLeavesFiveSecondsAfterItsStart) {
  ToastHost host;
  QElapsedTimer clock;
  clock.start();
  showAppToast(host.child, QStringLiteral("first"));
  QPointer<AppToastView> first = host.toaster->current();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message(), "first");
  EXPECT_EQ(first->y(), 16);
  // Uses the same integer division as place(), so an odd remainder rounds alike on both sides.
  EXPECT_EQ(first->x(), (800 - first->width()) / 2);
  // The second toast comes a second later, so that "five seconds after the first" and "five
  // seconds after the second" are apart. The gap is a time on purpose: no event marks it.
  test::waitUntil([&] { return clock.elapsed() >= 1000; });
  const qint64 secondAt = clock.elapsed();
  showAppToast(host.child, QStringLiteral("second"), FeedbackKind::Error);
  // The old view goes through deleteLater, so the event loop has to run before the QPointer turns
  // null.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !first; }));  // replaced, not queued
  QPointer<AppToastView> second = host.toaster->current();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->destructive());
  EXPECT_EQ(second->iconView()->color(), AppTheme::of(host.child).colors.destructiveForeground);
  // Checks that it does NOT leave with the first one's five seconds: still there half a second
  // after them (timed from the second's own start, so a slow machine does not shift it).
  const qint64 stillThereAt = std::max<qint64>(5500, secondAt + 4500);
  // The wait also ends if the toast vanishes early, and its timeout lies beyond the target so that
  // it does not cut the check short.
  test::waitUntil([&] { return !second || clock.elapsed() >= stillThereAt; },
                  int(stillThereAt) + 1000);
  EXPECT_TRUE(second);
  EXPECT_TRUE(host.toaster->current());
  EXPECT_TRUE(test::waitUntil([&] { return !host.toaster->current(); }, 30000));
  EXPECT_GE(clock.elapsed(), secondAt + 4750);  // a coarse timer may fire up to 5% early
}

// current() is the new view as soon as showAppToast returns, so no waiting is needed between the
// two toasts. The orphan window has no toaster above it, and the call must simply return.
TEST(AppToastTest, InfoUsesTheForegroundAndWithoutAToasterNothingHappens) {
  ToastHost host;
  showAppToast(host.child, QStringLiteral("note"));
  EXPECT_FALSE(host.toaster->current()->destructive());
  EXPECT_EQ(host.toaster->current()->iconView()->color(),
            AppTheme::of(host.child).colors.foreground);
  showAppToast(host.child, QStringLiteral("done"), FeedbackKind::Success);
  EXPECT_EQ(host.toaster->current()->iconView()->color(), QColor("#86EFAC"));
  QWidget orphan;
  EXPECT_NO_THROW(showAppToast(&orphan, QStringLiteral("nowhere")));
}

TEST(AppAlertTest, PartsAndAccentsFollowTheKind) {
  AppAlert bare(QStringLiteral("Title"));
  EXPECT_EQ(bare.descriptionPart(), nullptr);
  auto* retry = new AppButton(QStringLiteral("Retry"), AppButtonVariant::Outline);
  AppAlert actionOnly(QStringLiteral("Title"), {}, retry, FeedbackKind::Error);
  // An action alone still creates the description part, but with no gap; the gap of 8 appears only
  // when text and action are both there.
  ASSERT_NE(actionOnly.descriptionPart(), nullptr);
  EXPECT_EQ(actionOnly.descriptionPart()->layout()->spacing(), 0);
  AppAlert both(QStringLiteral("Title"), QStringLiteral("Text"), new QWidget, FeedbackKind::Info);
  EXPECT_EQ(both.descriptionPart()->layout()->spacing(), 8);

  AppAlert success(QStringLiteral("Saved"), QStringLiteral("All good"), nullptr,
                   FeedbackKind::Success);
  // The alert is never shown, so the Polish event that makes AppText apply its colours has to be
  // forced.
  success.ensurePolished();
  const QColor accent = AppSemanticColors::fromTheme(AppTheme::dark()).success;
  EXPECT_EQ(success.iconView()->color(), accent);
  EXPECT_EQ(success.titleView()->palette().color(QPalette::WindowText), accent);
  EXPECT_EQ(success.descriptionView()->palette().color(QPalette::WindowText), accent);
  AppAlert info(QStringLiteral("Note"), QStringLiteral("Text"));
  info.ensurePolished();
  EXPECT_EQ(info.titleView()->palette().color(QPalette::WindowText),
            AppTheme::dark().colors.foreground);
  EXPECT_EQ(info.descriptionView()->palette().color(QPalette::WindowText),
            AppTheme::dark().muted.color);
}

TEST(ContentRowTest, TrailingPlacementFollowsWidthAndTextScale) {
  // Both limits are inclusive: 360 wide and 16 * 1.5 = 24 just fit, and one pixel less or a scale
  // of 1.6 fails.
  EXPECT_TRUE(ContentRow::trailingFitsInline(360, 1.5));
  EXPECT_FALSE(ContentRow::trailingFitsInline(359, 1.5));
  EXPECT_FALSE(ContentRow::trailingFitsInline(360, 1.6));

  ContentRow* row = ContentRow::withText(QStringLiteral("Title"), QStringLiteral("Sub"), nullptr,
                                         new AppText(QStringLiteral("12 GB"), AppTextRole::Muted));
  row->resize(360, 80);
  row->show();
  QCoreApplication::processEvents();
  EXPECT_TRUE(row->trailingInline());
  row->resize(359, 80);
  QCoreApplication::processEvents();
  EXPECT_FALSE(row->trailingInline());
  AppTextScale::setFactor(1.6);
  // The row reads the scale only when it is resized, so a new size must follow the new factor. At
  // 500 there is width enough, which leaves the scale as the only reason to move the part.
  row->resize(500, 80);
  QCoreApplication::processEvents();
  EXPECT_FALSE(row->trailingInline());
  // Restores the shared factor for later tests. The width then has to differ from 500, because
  // resizing to the same size sends no event.
  AppTextScale::setFactor(1.0);
  row->resize(501, 80);
  QCoreApplication::processEvents();
  EXPECT_TRUE(row->trailingInline());
  delete row;
}

TEST(ContentRowTest, OnlyTappableRowsReactAndAreButtons) {
  int taps = 0;
  std::unique_ptr<ContentRow> plain(ContentRow::withText(QStringLiteral("Plain")));
  std::unique_ptr<ContentRow> tappable(
      ContentRow::withText(QStringLiteral("Tap"), {}, nullptr, nullptr, [&] { ++taps; }));
  plain->resize(400, 60);
  tappable->resize(400, 60);
  plain->show();
  tappable->show();
  // The click on the plain row must leave the counter alone; a count of 1 at the end proves that
  // only the second click ran an action.
  QTest::mouseClick(plain->surface(), Qt::LeftButton);
  QTest::mouseClick(tappable->surface(), Qt::LeftButton);
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(plain->surface()->focusPolicy(), Qt::NoFocus);
  // Asking for the interface goes through the factory that the first surface registered, and the
  // role is chosen from tappable() at that moment.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(plain->surface())->role(), QAccessible::Grouping);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(tappable->surface())->role(),
            QAccessible::Button);
}

// Neither block is shown, so no animation timer starts; the parts checked here already exist after
// construction.
TEST(ContentStateTest, LoadingShowsTheLoaderAndAProgressBar) {
  ContentState loading(QStringLiteral("Loading"), true);
  ContentState empty(QStringLiteral("Nothing here"), false);
  EXPECT_EQ(loading.iconView()->icon(), AppIcon::Loader);
  EXPECT_NE(loading.progressBar(), nullptr);
  EXPECT_EQ(empty.iconView()->icon(), AppIcon::Inbox);
  EXPECT_EQ(empty.progressBar(), nullptr);
  EXPECT_EQ(empty.iconView()->width(), 32);
}

}  // namespace
}  // namespace cdl
