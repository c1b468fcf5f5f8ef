#include "app/ui_stall_log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "core/util/logging.h"

namespace cdl {

void startUiStallLogIfAsked() {
  if (qEnvironmentVariableIsEmpty(kUiStallLogVariable)) return;
  auto* app = QCoreApplication::instance();
  // A 4 ms timer fires whenever the loop gets to it: the widest gap between two is the stall.
  auto* ticks = new QTimer(app);
  struct Meter {
    QElapsedTimer clock;
    double longest = 0;
    void tick() {
      if (clock.isValid()) longest = std::max(longest, double(clock.nsecsElapsed()) / 1e6);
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
