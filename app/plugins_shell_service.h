#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "app/app_shell.h"
#include "capabilities/assistant/plugins/plugin_manager.h"

class QWidget;

namespace cdl::assistant {
class ExternalServiceSetup;
}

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
  // The external service setup over the library's configuration database, made on first use
  // (10 s probes); null without a library.
  std::shared_ptr<assistant::ExternalServiceSetup> externalSetup(LibraryService* library);

  // The settings page's plugin group pages ("plugin-group-page-<group>") over the plugin
  // service of the context; absent without one.
  static std::function<QWidget*(const QString& group)> groupPages(const ShellContext& context);

  // The shell's factory: none without a library or a source manager.
  static AppShellFactories::Service factory();
  // The providers over the shell's services built so far (tests build managers with them).
  static assistant::PluginManagerProviders providers(const ShellContext& context);

 private:
  std::unique_ptr<assistant::PluginManager> manager_;
  std::shared_ptr<assistant::ExternalServiceSetup> externalSetup_;
};

}  // namespace cdl
