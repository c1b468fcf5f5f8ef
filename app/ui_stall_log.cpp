#include "app/ui_stall_log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "core/util/logging.h"

namespace cdl {

namespace {
// Gaps below this are the timer's own jitter on a busy machine.
constexpr double kUiStallReportMs = 10;
}  // namespace

void startUiStallLogIfAsked() {
  if (qEnvironmentVariableIsEmpty(kUiStallLogVariable)) return;
  auto* app = QCoreApplication::instance();
  // A 4 ms timer fires whenever the loop gets to it: the widest gap between two is the stall.
  auto* ticks = new QTimer(app);
  struct Meter {
    QElapsedTimer clock;
    double longest = 0;
    void tick() {
      if (clock.isValid()) {
        const double gap = double(clock.nsecsElapsed()) / 1e6;
        // Said as it happens too, for measurements that end the program without a quit.
        if (gap > longest && gap >= kUiStallReportMs)
          CDL_INFO("startup") << "UI-thread stall grew to"
                              << qPrintable(QString::number(gap, 'f', 1)) << "ms";
        longest = std::max(longest, gap);
      }
      clock.start();
    }
  };
  auto meter = std::make_shared<Meter>();
  ticks->setTimerType(Qt::PreciseTimer);
  QObject::connect(ticks, &QTimer::timeout, app, [meter] { meter->tick(); });
  QObject::connect(app, &QCoreApplication::aboutToQuit, app, [ticks, meter] {
    meter->tick();
    ticks->stop();
    CDL_INFO("startup") << "longest UI-thread stall:"
                        << qPrintable(QString::number(meter->longest, 'f', 1)) << "ms";
  });
  ticks->start(4);
}

}  // namespace cdl
