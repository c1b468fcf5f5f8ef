#pragma once

#include <QCoreApplication>
#include <coroutine>

namespace cdl {

// `co_await PostedTurn{}` gives the event loop one pass and resumes the coroutine on the main
// thread among the posted events: after those posted before it (work answered meanwhile, a
// widget's deferred show), ahead of timers. A zero-length timer (QCoro::sleepFor(0)) waits
// instead behind every posted event and repaint until it fires, which at start-up can be several
// frames. Main thread only; it always resumes while the application lives.
struct PostedTurn {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> resume) const {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [resume] { resume.resume(); },
                              Qt::QueuedConnection);
  }
  void await_resume() const noexcept {}
};

}  // namespace cdl
