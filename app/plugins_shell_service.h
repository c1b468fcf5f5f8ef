#pragma once

#include <memory>

#include "app/app_shell.h"
#include "capabilities/assistant/plugins/plugin_manager.h"

namespace cdl {

// The plugin manager as a session service of the shell, built after the library, processing and
// subtitle services with their providers; its start is the first refresh.
class PluginsShellService : public ShellService {
 public:
  explicit PluginsShellService(std::unique_ptr<assistant::PluginManager> manager)
      : manager_(std::move(manager)) {}

  QCoro::Task<void> start() override;
  void dispose() override;

  assistant::PluginManager* manager() const { return manager_.get(); }

  // The shell's factory: none without a library or a source manager.
  static AppShellFactories::Service factory();
  // The providers over the shell's services built so far (tests build managers with them).
  static assistant::PluginManagerProviders providers(const ShellContext& context);

 private:
  std::unique_ptr<assistant::PluginManager> manager_;
};

}  // namespace cdl
