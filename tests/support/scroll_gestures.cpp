#include "tests/support/scroll_gestures.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QScroller>
#include <QTest>

#include "tests/support/test_support.h"

namespace cdl::test {

bool dragScrollArea(QAbstractScrollArea* area, int dy) {
  QScroller* scroller = QScroller::scroller(area->viewport());
  // The scroller moves the list on its own animation clock: the steps take real time.
  QElapsedTimer clock;
  clock.start();
  const qint64 base = 1'000'000;
  const int height = area->viewport()->height();
  const QPointF start(area->viewport()->width() / 2.0, dy > 0 ? height * 0.1 : height * 0.9);
  scroller->handleInput(QScroller::InputPress, start, base + clock.elapsed());
  const int steps = 12;
  for (int i = 1; i <= steps; ++i) {
    scroller->handleInput(QScroller::InputMove, start + QPointF(0, dy * i / double(steps)),
                          base + clock.elapsed());
    QTest::qWait(20);
  }
  // Held still before letting go: no fling, only the drag.
  QTest::qWait(120);
  scroller->handleInput(QScroller::InputMove, start + QPointF(0, dy), base + clock.elapsed());
  scroller->handleInput(QScroller::InputRelease, start + QPointF(0, dy), base + clock.elapsed());
  return waitUntil([&] { return scroller->state() == QScroller::Inactive; });
}

}  // namespace cdl::test
