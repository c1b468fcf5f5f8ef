#include "app/app_entry.h"

#include "app/cinderlux_app.h"

#include "core/util/logging.h"
#include "platform/engine/engine.h"

namespace cdl {

QCoro::Task<void> appMain(QStringList arguments) {
  Q_UNUSED(arguments);
  if (auto* engine = platform::Engine::current()) engine->setRootView(new CinderluxApp());
  co_return;
}

namespace {
QCoro::Task<void> runGuarded(QStringList arguments) {
  try {
    co_await appMain(std::move(arguments));
  } catch (const std::exception& e) {
    CDL_WARN("engine") << "Start-up failed:" << e.what();
  }
}
}  // namespace

void startApplication(QStringList arguments) { runGuarded(std::move(arguments)); }

}  // namespace cdl
