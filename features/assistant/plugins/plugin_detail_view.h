#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "capabilities/assistant/plugins/plugin_manager.h"
#include "features/settings/settings_page.h"
#include "features/assistant/plugins/plugin_screen_kit.h"

namespace cdl::assistant {

// One built-in plugin: what it is and where it runs, its capabilities, instances, write grants
// and run-time status with a diagnostics export. Everything comes from the manager's snapshot;
// its only changes are the write grants, a refresh and the plugin's own settings page.
class PluginDetailView : public QWidget {
  Q_OBJECT
 public:
  PluginDetailView(PluginManager* manager, QString pluginId, PluginEditorOpener opener,
                   QWidget* parent = nullptr);
  ~PluginDetailView() override;

  const QString& pluginId() const { return pluginId_; }
  bool busy() const { return busy_; }
  // The status line of an instance in "Status and diagnostics", or empty when it has none.
  static QString runtimeLine(const QWidget* context, const PluginInstanceView& instance);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  QList<QWidget*> sections(const PluginSnapshot& snapshot);
  QCoro::Task<void> runBusy(std::function<void()> action);
  QCoro::Task<void> openEditor();
  void copyDiagnostics();

  QPointer<PluginManager> manager_;
  QString pluginId_;
  PluginEditorOpener opener_;
  bool busy_ = false;
  QWidget* content_ = nullptr;
  PluginScrollKeeper scroll_;
  QMetaObject::Connection changes_;
};

}  // namespace cdl::assistant
