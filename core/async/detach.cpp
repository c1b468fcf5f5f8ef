#include "core/async/detach.h"

#include <exception>

#include "core/util/logging.h"

namespace cdl {
namespace {

QCoro::Task<void> runDetached(QCoro::Task<void> task, QString context) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    CDL_WARN("async").noquote() << context + QStringLiteral(" failed: ") +
                                       QString::fromUtf8(e.what());
  } catch (...) {  // the detached task's edge: nothing awaits it, so what escaped ends here
    CDL_WARN("async").noquote() << context + QStringLiteral(" failed: ") + currentExceptionText();
  }
}

}  // namespace

void detach(QCoro::Task<void> task, QString context) {
  // The frame owns the task; dropping the returned handle leaves the frame running.
  runDetached(std::move(task), std::move(context));
}

}  // namespace cdl
