/*
 * Keeps the process's current engine, its root widget and one registrar per plugin name, all
 * sharing one messenger. Changing the root view or forcing a redraw queues a zero-delay timer,
 * whose handler runs the stored one-shot callback. Storing a callback queues nothing by itself, so
 * it waits for one of those two calls.
 */
#include "platform/engine/engine.h"

#include <QApplication>
#include <QFont>
#include <QTimer>

namespace cdl::platform {

namespace {
Engine* g_current = nullptr;
}

Engine::Engine(QStringList arguments, QObject* parent)
    : QObject(parent), arguments_(std::move(arguments)) {
  g_current = this;
}

Engine::~Engine() {
  if (g_current == this) g_current = nullptr;
  delete rootView_.data();
}

Engine* Engine::current() { return g_current; }

PluginRegistrar* Engine::registrarForPlugin(const QString& name) {
  for (auto& registrar : registrars_)
    if (registrar->pluginName() == name) return registrar.get();
  registrars_.push_back(std::make_unique<PluginRegistrar>(name, &messenger_));
  return registrars_.back().get();
}

QStringList Engine::registeredPlugins() const {
  QStringList names;
  for (const auto& registrar : registrars_) names << registrar->pluginName();
  return names;
}

void Engine::setRootView(QWidget* view) {
  if (rootView_ == view) return;
  delete rootView_.data();
  rootView_ = view;
  Q_EMIT rootViewChanged(view);
  scheduleFrame();
}

void Engine::setNextFrameCallback(std::function<void()> callback) {
  nextFrame_ = std::move(callback);
}

void Engine::forceRedraw() {
  if (rootView_) {
    rootView_->update();
    scheduleFrame();
  }
}

void Engine::reloadSystemFonts() {
  if (qApp) QApplication::setFont(QFont());
}

void Engine::scheduleFrame() {
  if (frameScheduled_) return;
  frameScheduled_ = true;
  QTimer::singleShot(0, this, [this]() {
    frameScheduled_ = false;
    // With no view the callback stays stored for a later frame.
    if (!rootView_) return;
    // Emptying the member before the call lets the callback install a successor, which then waits
    // for another scheduled frame.
    if (auto callback = std::exchange(nextFrame_, nullptr)) callback();
  });
}

}  // namespace cdl::platform
