#include "app/ui_stall_log.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMutex>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

namespace cdl {

// Outside the anonymous namespace so the dynamic symbol table names it in a stack sample.
__attribute__((noinline)) void uiStallTestHeldWork() {
  QThread::msleep(70);
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

namespace {

QMutex stallLogMutex;
QStringList stallLogLines;

void keepStallLines(QtMsgType, const QMessageLogContext&, const QString& message) {
  QMutexLocker lock(&stallLogMutex);
  if (message.contains(QStringLiteral("UI-thread stall of"))) stallLogLines << message;
}

// Runs one held event per pass until the log names a stall, for at most a few seconds: the
// first pass may come before the log's first tick, and a busy machine adds gaps of its own.
QString stallLineOf(const std::function<void()>& hold) {
  QElapsedTimer limit;
  limit.start();
  while (limit.elapsed() < 10000) {
    hold();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QMutexLocker lock(&stallLogMutex);
    for (const QString& line : stallLogLines)
      if (line.contains(QStringLiteral("inside it"))) return line;
  }
  return {};
}

TEST(UiStallLogTest, NamesTheStallsTimeAndTheEventsThatHeldTheLoop) {
  qputenv(kUiStallLogVariable, "1");
  QtMessageHandler previous = qInstallMessageHandler(keepStallLines);
  startUiStallLogIfAsked(QStringLiteral("test"));

  QObject page;
  page.setObjectName(QStringLiteral("slow-page"));
  auto* timer = new QTimer(&page);
  QEvent outer(QEvent::MetaCall);
  QEvent inner(QEvent::Timer);
  // A dispatcher's event that delivers the timer event doing the work.
  const QString line = stallLineOf([&] {
    deliverWatchingStalls(&page, &outer, [&] {
      return deliverWatchingStalls(timer, &inner, [] {
        uiStallTestHeldWork();
        return true;
      });
    });
  });
  stopUiStallLog();
  qInstallMessageHandler(previous);
  qunsetenv(kUiStallLogVariable);

  ASSERT_FALSE(line.isEmpty());
  EXPECT_TRUE(line.contains(QStringLiteral("(test %1)").arg(QCoreApplication::applicationPid())))
      << line.toStdString();
  EXPECT_TRUE(line.contains(
      QRegularExpression(QStringLiteral("at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}"))))
      << line.toStdString();
  EXPECT_TRUE(line.contains(QStringLiteral("MetaCall to QObject \"slow-page\"")))
      << line.toStdString();
  EXPECT_TRUE(line.contains(QStringLiteral("inside it Timer to QTimer of QObject \"slow-page\"")))
      << line.toStdString();
  // The held work is seen in a sample of the stack taken while it ran.
  EXPECT_TRUE(line.contains(QRegularExpression(
      QStringLiteral("\\[stack at \\d+ ms: .*cdl::uiStallTestHeldWork\\(\\)"))))
      << line.toStdString();
}

}  // namespace
}  // namespace cdl
