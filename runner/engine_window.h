#pragma once

#include <QCoroTask>
#include <QStringList>
#include <functional>
#include <memory>

#include "platform/engine/engine.h"
#include "runner/host_window.h"
#include "runner/transfer_storage_channel.h"

namespace cdl::runner {

// What an engine is started on: its entry-point arguments and the entry point itself.
struct EngineProject {
  QStringList entrypointArguments;
  std::function<void(platform::Engine*)> entrypoint;
  // A player window: hidden until its application shows it, closed only when it agrees.
  bool playerWindow = false;
};

// Host window of one engine.
class EngineWindow : public HostWindow {
  Q_OBJECT
 public:
  explicit EngineWindow(EngineProject project);
  ~EngineWindow() override;
  platform::Engine* engine() const { return engine_.get(); }

 protected:
  bool onWindowCreated() override;
  void onWindowDestroyed() override;
  bool event(QEvent* event) override;
  bool mayClose() override;

 private:
  QCoro::Task<void> closePlayerWindowsThenClose();

  EngineProject project_;
  std::unique_ptr<platform::Engine> engine_;
  std::unique_ptr<TransferStorageChannel> transferStorage_;  // on engine_'s messenger
  bool closingPlayerWindows_ = false;
  bool playerWindowsClosed_ = false;
};

// Plugins registered on every hosted engine, in this order.
QStringList pluginNames();
void registerPlugins(platform::Engine* engine);

// Arguments from the command line: each one UTF-8 (at most 32767 units), invalid ones empty.
QStringList commandLineArguments(int argc, char** argv);

}  // namespace cdl::runner
