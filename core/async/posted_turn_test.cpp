#include "core/async/posted_turn.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include "tests/support/test_support.h"

namespace {

QCoro::Task<void> postedTurnThenNote(QStringList* order) {
  co_await cdl::PostedTurn{};
  *order << QStringLiteral("turn");
}

// What the start-up relies on: the turn comes among the events posted with it, not behind a
// zero timer started before it (which is where QCoro::sleepFor(0) would resume).
TEST(PostedTurnTest, ResumesAfterEventsPostedBeforeItAndAheadOfAZeroTimer) {
  QStringList order;
  QTimer zero;
  zero.setSingleShot(true);
  zero.setInterval(0);
  QObject::connect(&zero, &QTimer::timeout, [&order] { order << QStringLiteral("timer"); });
  zero.start();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [&order] { order << QStringLiteral("posted"); },
      Qt::QueuedConnection);
  QCoro::Task<void> turn = postedTurnThenNote(&order);
  EXPECT_TRUE(order.isEmpty()) << "resumed without a pass of the loop";
  cdl::test::run(std::move(turn));
  QDeadlineTimer deadline(60000);
  while (order.size() < 3 && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  EXPECT_EQ(order.join(QLatin1Char(' ')).toStdString(), "posted turn timer");
}

}  // namespace
