#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include "features/assistant/model_settings/model_config_controller.h"

namespace cdl {
class SecretInput;
class SettingsTextInput;
}  // namespace cdl

namespace cdl::assistant {

// The chat model's settings form: Cloud or Local import tabs, the mode's status, the fields of
// the user's own service, Test connection and the save button with its status line. The fields
// live as long as the Local import tab is shown, so typing never loses focus; the rest follows
// every change of the controller.
class AssistantModelSettings : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kEndpointPlaceholder = "https://api.example.com/v1";
  static constexpr const char* kModelPlaceholder = "your-model";
  static constexpr const char* kKeyPlaceholder = "sk-…";

  AssistantModelSettings(AssistantStore& store, ModelConfigController::OnSaved onSaved,
                         ModelConfigSeams seams = {}, QWidget* parent = nullptr);
  ~AssistantModelSettings() override;

  ModelConfigController* controller() const { return c_; }
  bool busy() const { return c_ && c_->task().has_value(); }

 Q_SIGNALS:
  // After every rebuild (tests wait on it).
  void rebuilt();

 private:
  void rebuild();
  void placeFields(bool fresh);
  QWidget* buildTabs();
  QWidget* buildMode();
  QWidget* buildFields();
  QWidget* buildActions();
  void refreshKeyPlaceholder();
  QCoro::Task<void> saveAndToast();

  QPointer<ModelConfigController> c_;
  QWidget* tabsHost_;
  QWidget* modeHost_;
  QWidget* fieldsHost_;
  QWidget* actionsHost_;
  QWidget* tabs_ = nullptr;
  QWidget* mode_ = nullptr;
  QWidget* fields_ = nullptr;
  QWidget* actions_ = nullptr;
  SettingsTextInput* endpoint_ = nullptr;
  SettingsTextInput* model_ = nullptr;
  SecretInput* key_ = nullptr;
};

}  // namespace cdl::assistant
