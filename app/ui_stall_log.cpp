#include "app/ui_stall_log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEvent>
#include <QMetaEnum>
#include <QPointer>
#include <QTimer>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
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
  QString stack;  // where the UI thread was while the event ran, when it ran long
};

// Stacks of the UI thread taken while one event runs long: a sampler thread signals the UI
// thread, whose handler records its own stack. A receiver alone (a future's watcher, a queued
// call) does not say what work ran.
constexpr qint64 kFirstSampleNs = 30'000'000;
constexpr qint64 kSampleSpacingNs = 15'000'000;
constexpr int kSamplesKept = 3;
constexpr int kSampleFrames = 64;

struct StallSample {
  void* frames[kSampleFrames];
  int count = 0;
  qint64 atNs = 0;
};

struct StallSampler {
  std::atomic<qint64> outerStartNs{-1};  // when the UI thread's outermost event began, or -1
  std::atomic<int> outerSerial{0};
  std::atomic<int> askedSerial{-1};
  std::atomic<int> taken{0};
  StallSample samples[kSamplesKept];
  pthread_t uiThread{};
  std::atomic<bool> running{false};
  std::thread thread;
};

StallSampler& stallSampler() {
  static StallSampler sampler;
  return sampler;
}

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

void stallSampleSignal(int) {
  StallSampler& sampler = stallSampler();
  if (sampler.askedSerial.load() != sampler.outerSerial.load()) return;  // that event ended
  const int slot = sampler.taken.load();
  if (slot >= kSamplesKept) return;
  StallSample& sample = sampler.samples[slot];
  sample.count = backtrace(sample.frames, kSampleFrames);
  sample.atNs = stallWatch().clock.nsecsElapsed() - sampler.outerStartNs.load();
  sampler.taken.store(slot + 1);
}

void startStallSampler() {
  StallSampler& sampler = stallSampler();
  if (sampler.running.exchange(true)) return;
  sampler.uiThread = pthread_self();
  void* warm[2];
  backtrace(warm, 2);  // loads the unwinder now, not inside the handler
  struct sigaction action{};
  action.sa_handler = stallSampleSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPROF, &action, nullptr);
  sampler.thread = std::thread([&sampler] {
    int serial = -1;
    int asked = 0;
    while (sampler.running.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const qint64 start = sampler.outerStartNs.load();
      if (start < 0) continue;
      const int current = sampler.outerSerial.load();
      if (current != serial) {
        serial = current;
        asked = 0;
      }
      const qint64 running = stallWatch().clock.nsecsElapsed() - start;
      if (asked >= kSamplesKept || running < kFirstSampleNs + asked * kSampleSpacingNs) continue;
      sampler.askedSerial.store(current);
      ++asked;
      pthread_kill(sampler.uiThread, SIGPROF);
    }
  });
}

void stopStallSampler() {
  StallSampler& sampler = stallSampler();
  if (!sampler.running.exchange(false)) return;
  sampler.thread.join();
}

// One frame: its function (demangled) when the dynamic table has it, and its module and offset,
// which addr2line turns into a line even for a function the table does not name.
QString stallFrameText(void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return QStringLiteral("?");
  QString text;
  if (info.dli_sname) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    text = QString::fromLatin1(status == 0 && demangled ? demangled : info.dli_sname);
    std::free(demangled);
    if (text.size() > 120) text = text.left(117) + QStringLiteral("...");
  }
  const QString module = QString::fromLocal8Bit(info.dli_fname).section(QLatin1Char('/'), -1);
  const auto offset = quintptr(address) - quintptr(info.dli_fbase);
  return text + QStringLiteral(" [%1+0x%2]").arg(module).arg(offset, 0, 16);
}

// The samples taken during the event that just ended, innermost frame first: the few where the
// thread was, then the program's own callers up to the event (the library frames between them,
// event delivery and the like, are left out as "...").
QString stallSamplesText() {
  StallSampler& sampler = stallSampler();
  const int taken = std::min(sampler.taken.load(), kSamplesKept);
  constexpr int kInnermostKept = 3;
  constexpr int kFramesTold = 24;
  QStringList texts;
  for (int i = 0; i < taken; ++i) {
    const StallSample& sample = sampler.samples[i];
    QStringList frames;
    for (int f = 2; f < sample.count; ++f) frames << stallFrameText(sample.frames[f]);
    // Up to the outermost delivery: below it is the event loop.
    for (qsizetype f = frames.size() - 1; f >= 0; --f) {
      if (!frames[f].contains(QLatin1String("deliverWatchingStalls"))) continue;
      frames.resize(f);
      break;
    }
    QStringList told;
    bool elided = false;
    for (qsizetype f = 0; f < frames.size() && told.size() < kFramesTold; ++f) {
      const QString& frame = frames[f];
      const bool library = frame.contains(QLatin1String("[libQt6")) ||
                           frame.contains(QLatin1String("[libc.so")) ||
                           frame.contains(QLatin1String("[libstdc++")) ||
                           frame.contains(QLatin1String("[ld-linux")) ||
                           frame.contains(QLatin1String("deliverWatchingStalls")) ||
                           frame.contains(QLatin1String("StallWatchingApplication"));
      if (f >= kInnermostKept && library) {
        if (!elided) told << QStringLiteral("...");
        elided = true;
        continue;
      }
      elided = false;
      told << frame;
    }
    texts << QStringLiteral("stack at %1 ms: %2")
                 .arg(double(sample.atNs) / 1e6, 0, 'f', 0)
                 .arg(told.join(QStringLiteral(" < ")));
  }
  return texts.join(QStringLiteral("; "));
}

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
  text += QStringLiteral(" (%1 ms)").arg(double(held.nanoseconds) / 1e6, 0, 'f', 1);
  if (!held.stack.isEmpty()) text += QStringLiteral(" [") + held.stack + QStringLiteral("]");
  return text;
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
  StallSampler& sampler = stallSampler();
  if (depth == 0) {
    sampler.taken.store(0);
    sampler.outerSerial.fetch_add(1);
    sampler.outerStartNs.store(start);
  }
  struct Leave {
    StallWatch& watch;
    int depth;
    ~Leave() {
      --watch.depth;
      if (depth == 0) stallSampler().outerStartNs.store(-1);
    }
  } leave{watch, depth};
  const bool result = deliver();
  const qint64 took = watch.clock.nsecsElapsed() - start;
  if (took >= kHeldEventNs && watch.held.size() < kHeldEventsKept) {
    StallHeldEvent held{took, depth, std::move(about), {}};
    if (depth == 0) {
      sampler.outerStartNs.store(-1);
      sampler.outerSerial.fetch_add(1);  // a late signal takes no sample now
      held.stack = stallSamplesText();
    }
    watch.held.push_back(std::move(held));
  }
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
  startStallSampler();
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
    stopStallSampler();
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
