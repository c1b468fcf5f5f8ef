#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "capabilities/assistant/external/external_service_setup.h"
#include "capabilities/assistant/plugins/plugin_manager.h"
#include "features/assistant/plugins/plugin_screen_kit.h"
#include "features/settings/settings_page.h"
#include "ui/adaptive/app_page.h"

class QFrame;

namespace cdl {
class SourceManager;
}

namespace cdl::assistant {

// What the shell gives the page; fixed for its life.
struct PluginGroupPageInputs {
  PluginGroup group = PluginGroup::builtIn;
  QPointer<PluginManager> manager;
  std::shared_ptr<ExternalServiceSetup> setup;
  SourceManager* sources = nullptr;  // handed on; the page itself does not use it
  PluginEditorOpener editorOpener;
  // Whether the build has an assistant store (the model and whisper groups need one).
  bool assistant = true;
  // The bodies of the model and whisper groups; absent: the unavailable text.
  std::function<QWidget*()> modelSettings;
  std::function<QWidget*()> whisperSettings;
};

// One group of the assistant's capabilities: its members with status badges and, on wide
// windows, the chosen member's detail beside the list. Element key "plugin-group-page-<group>".
class PluginGroupPage : public AppPage {
  Q_OBJECT
 public:
  static constexpr double kWideWidth = 840;
  static constexpr int kListWidth = 400;

  explicit PluginGroupPage(PluginGroupPageInputs inputs, QWidget* parent = nullptr);
  ~PluginGroupPage() override;

  // Whether a page of the group splits into list and detail at a width.
  static bool splits(double width, PluginGroup group);
  bool wide() const { return wide_; }
  const QString& selection() const { return selection_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void layoutPanes();
  QWidget* listPane();
  QWidget* builtInList();
  QWidget* externalList();
  QWidget* modelEntry();
  QWidget* pluginRow(const PluginSnapshot& snapshot);
  QWidget* serviceRow(const ExternalService& service);
  QString detailKey() const;
  QWidget* detailPane(const QString& key);
  void select(const QString& id);
  void openPlugin(const PluginSnapshot& snapshot);
  void openService(const ExternalService& service);
  void openConfiguration();
  void publishContext();

  PluginGroupPageInputs inputs_;
  QString selection_;
  bool wide_ = false;
  bool built_ = false;
  QWidget* panes_;
  QWidget* listHolder_;
  QFrame* divider_;
  QWidget* detailHolder_;
  QWidget* list_ = nullptr;
  PluginScrollKeeper scroll_;
  QWidget* detail_ = nullptr;
  QString shownDetailKey_;
  QMetaObject::Connection managerChanges_, registryChanges_;
};

}  // namespace cdl::assistant
