#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "platform/channels/binary_messenger.h"

namespace cdl::platform {

// What a plugin registers itself with: the engine's messenger, under the plugin's name.
class PluginRegistrar {
 public:
  PluginRegistrar(QString pluginName, BinaryMessenger* messenger)
      : pluginName_(std::move(pluginName)), messenger_(messenger) {}
  const QString& pluginName() const { return pluginName_; }
  BinaryMessenger* messenger() const { return messenger_; }

 private:
  QString pluginName_;
  BinaryMessenger* messenger_;
};

// One engine instance of the application: its start arguments, its messenger, and the root view
// it shows. Each window is its own process, so there is at most one engine per process.
class Engine : public QObject {
  Q_OBJECT
 public:
  explicit Engine(QStringList arguments, QObject* parent = nullptr);
  ~Engine() override;

  // The engine of this process, or null before one is made.
  static Engine* current();

  const QStringList& arguments() const { return arguments_; }
  BinaryMessenger* messenger() { return &messenger_; }
  // Calls the host (the runner) makes to the application; the application installs the handlers.
  BinaryMessenger* hostMessenger() { return &hostMessenger_; }
  PluginRegistrar* registrarForPlugin(const QString& name);
  QStringList registeredPlugins() const;

  // The application shows its root view here; the engine owns it.
  void setRootView(QWidget* view);
  QWidget* rootView() const { return rootView_; }

  // Runs once, after the next frame (the first layout of a root view).
  void setNextFrameCallback(std::function<void()> callback);
  void forceRedraw();
  void reloadSystemFonts();

 Q_SIGNALS:
  void rootViewChanged(QWidget* view);

 private:
  void scheduleFrame();

  QStringList arguments_;
  BinaryMessenger messenger_;
  BinaryMessenger hostMessenger_;
  std::vector<std::unique_ptr<PluginRegistrar>> registrars_;
  QPointer<QWidget> rootView_;
  std::function<void()> nextFrame_;
  bool frameScheduled_ = false;
};

}  // namespace cdl::platform
