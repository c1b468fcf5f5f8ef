#include "app/ui_stall_log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEvent>
#include <QMetaEnum>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <vector>

#include "core/util/logging.h"

namespace cdl {

namespace {
// Gaps below this are the timer's own jitter on a busy machine.
constexpr double kUiStallReportMs = 10;
// Events that ran at least this long are kept as what may have held the loop.
constexpr qint64 kHeldEventNs = qint64(kUiStallDetailMs * 1e6 / 2);
constexpr size_t kHeldEventsKept = 64;

// What a receiver is, taken before its event runs (the event may delete it).
struct StallReceiver {
  const char* type = nullptr;
  QString name;
  const char* ownerType = nullptr;
  QString ownerName;
  int event = 0;
};

struct StallHeldEvent {
  qint64 nanoseconds = 0;
  int depth = 0;
  StallReceiver receiver;
};

struct StallWatch {
  bool on = false;
  int depth = 0;
  QElapsedTimer clock;
  std::vector<StallHeldEvent> held;  // since the last tick
  std::function<void()> stop;
};

StallWatch& stallWatch() {
  static StallWatch watch;
  return watch;
}

thread_local bool stallWatchThread = false;

StallReceiver stallReceiverOf(QObject* receiver, QEvent* event) {
  StallReceiver about;
  about.event = int(event->type());
  if (!receiver) return about;
  about.type = receiver->metaObject()->className();
  about.name = receiver->objectName();
  // A timer or a nameless helper is told by the first named object that owns it.
  if (about.name.isEmpty() || qobject_cast<QTimer*>(receiver)) {
    QObject* owner = receiver->parent();
    for (int step = 0; owner && step < 4 && owner->objectName().isEmpty(); ++step)
      owner = owner->parent();
    if (!owner) owner = receiver->parent();
    if (owner) {
      about.ownerType = owner->metaObject()->className();
      about.ownerName = owner->objectName();
    }
  }
  return about;
}

QString stallDescription(const StallHeldEvent& held) {
  const char* key = QMetaEnum::fromType<QEvent::Type>().valueToKey(held.receiver.event);
  QString text = key ? QString::fromLatin1(key) : QString::number(held.receiver.event);
  text +=
      QStringLiteral(" to ") + QString::fromLatin1(held.receiver.type ? held.receiver.type : "?");
  if (!held.receiver.name.isEmpty()) text += QStringLiteral(" \"%1\"").arg(held.receiver.name);
  if (held.receiver.ownerType) {
    text += QStringLiteral(" of ") + QString::fromLatin1(held.receiver.ownerType);
    if (!held.receiver.ownerName.isEmpty())
      text += QStringLiteral(" \"%1\"").arg(held.receiver.ownerName);
  }
  return text + QStringLiteral(" (%1 ms)").arg(double(held.nanoseconds) / 1e6, 0, 'f', 1);
}

// The event that ran longest in the gap and, when one it delivered ran nearly as long, the
// deepest such: the outer one is often a dispatcher, the inner one the work.
QString stallCulprit(const std::vector<StallHeldEvent>& held) {
  if (held.empty())
    return QStringLiteral("no event ran 25 ms (many short ones, or work outside event delivery)");
  const auto outer = std::max_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
    return a.nanoseconds < b.nanoseconds;
  });
  const StallHeldEvent* inner = nullptr;
  for (const StallHeldEvent& candidate : held)
    if (candidate.depth > outer->depth && candidate.nanoseconds * 5 >= outer->nanoseconds * 4 &&
        (!inner || candidate.depth > inner->depth))
      inner = &candidate;
  QString text = stallDescription(*outer);
  if (inner) text += QStringLiteral(", inside it ") + stallDescription(*inner);
  return text;
}

}  // namespace

bool deliverWatchingStalls(QObject* receiver, QEvent* event, const std::function<bool()>& deliver) {
  StallWatch& watch = stallWatch();
  if (!watch.on || !stallWatchThread) return deliver();
  // Taken before the event runs: it may delete its receiver.
  StallReceiver about = stallReceiverOf(receiver, event);
  const qint64 start = watch.clock.nsecsElapsed();
  const int depth = watch.depth++;
  struct Leave {
    StallWatch& watch;
    ~Leave() { --watch.depth; }
  } leave{watch};
  const bool result = deliver();
  const qint64 took = watch.clock.nsecsElapsed() - start;
  if (took >= kHeldEventNs && watch.held.size() < kHeldEventsKept)
    watch.held.push_back(StallHeldEvent{took, depth, std::move(about)});
  return result;
}

bool StallWatchingApplication::notify(QObject* receiver, QEvent* event) {
  if (!stallWatch().on) return QApplication::notify(receiver, event);
  return deliverWatchingStalls(receiver, event,
                               [&] { return QApplication::notify(receiver, event); });
}

void startUiStallLogIfAsked(const QString& role) {
  if (qEnvironmentVariableIsEmpty(kUiStallLogVariable)) return;
  auto* app = QCoreApplication::instance();
  StallWatch& watch = stallWatch();
  watch.clock.start();
  stallWatchThread = true;
  watch.on = true;
  // A 4 ms timer fires whenever the loop gets to it: the widest gap between two is the stall.
  auto* ticks = new QTimer(app);
  struct Meter {
    QElapsedTimer clock;
    double longest = 0;
    QString who;
    void tick() {
      StallWatch& watch = stallWatch();
      if (clock.isValid()) {
        const double gap = double(clock.nsecsElapsed()) / 1e6;
        // Said as it happens too, for measurements that end the program without a quit.
        if (gap > longest && gap >= kUiStallReportMs)
          CDL_INFO("startup") << "UI-thread stall grew to"
                              << qPrintable(QString::number(gap, 'f', 1)) << "ms";
        if (gap >= kUiStallDetailMs) {
          const QDateTime began = QDateTime::currentDateTime().addMSecs(-qint64(gap));
          CDL_INFO("startup") << qPrintable(
              QStringLiteral("UI-thread stall of %1 ms at %2 (%3): %4")
                  .arg(gap, 0, 'f', 1)
                  .arg(began.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")), who,
                       stallCulprit(watch.held)));
        }
        longest = std::max(longest, gap);
      }
      watch.held.clear();
      clock.start();
    }
  };
  auto meter = std::make_shared<Meter>();
  meter->who = QStringLiteral("%1 %2").arg(role).arg(QCoreApplication::applicationPid());
  ticks->setObjectName(QStringLiteral("ui-stall-ticks"));
  ticks->setTimerType(Qt::PreciseTimer);
  QObject::connect(ticks, &QTimer::timeout, app, [meter] { meter->tick(); });
  QPointer<QTimer> ticking(ticks);
  stallWatch().stop = [ticking, meter] {
    if (!ticking || !stallWatch().on) return;
    meter->tick();
    delete ticking.data();
    stallWatch().on = false;
    CDL_INFO("startup") << "longest UI-thread stall:"
                        << qPrintable(QString::number(meter->longest, 'f', 1)) << "ms";
  };
  QObject::connect(app, &QCoreApplication::aboutToQuit, app, &stopUiStallLog);
  ticks->start(4);
}

void stopUiStallLog() {
  if (stallWatch().stop) stallWatch().stop();
}

}  // namespace cdl
