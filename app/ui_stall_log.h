#pragma once

#include <QApplication>
#include <QString>
#include <functional>

class QEvent;
class QObject;

namespace cdl {

// The environment variable that asks for the log below (any non-empty value).
inline constexpr char kUiStallLogVariable[] = "CDL_LOG_UI_STALL";

// When asked by kUiStallLogVariable: measures the longest time the UI thread stays away from its
// event loop, from the loop's first pass until the application quits, and logs it then on
// "cinderlux.startup" as "longest UI-thread stall: <ms> ms" (for the benchmarks that time this
// program); each new longest gap of 10 ms or more is logged as it ends, as "UI-thread stall grew
// to <ms> ms". Each gap of kUiStallDetailMs or more is also logged as it ends, with its start
// and what held the loop: "UI-thread stall of <ms> ms at <local time> (<role> <pid>): <what>",
// <what> naming the event and its receiver (a timer by the object that owns it) that ran longest
// in the gap and, when one it delivered ran nearly as long, that one too; an event that runs
// over 30 ms also has the UI thread's stack sampled (up to three times, 15 ms apart), told as
// "[stack at <ms> ms: <frame> < <caller> < ...]" with each frame's function where the dynamic
// symbol table names it and its module and offset (for addr2line). Nothing otherwise.
// Call once, on the UI thread, before the loop runs; role names the process ("main", "player").
void startUiStallLogIfAsked(const QString& role = QStringLiteral("main"));

inline constexpr double kUiStallDetailMs = 50;

// Ends the log as the application's quit does (logging its longest stall); for tests.
void stopUiStallLog();

// Delivers each event through deliver and, while the log runs, notes how long it took: what the
// log names as having held the loop.
bool deliverWatchingStalls(QObject* receiver, QEvent* event, const std::function<bool()>& deliver);

// The program's application: its events are watched by the stall log when that runs.
class StallWatchingApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace cdl
