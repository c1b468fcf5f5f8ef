#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "capabilities/assistant/external/external_service_setup.h"
#include "ui/adaptive/app_page.h"
#include "features/assistant/plugins/plugin_screen_kit.h"

namespace cdl {
class FormActions;
class SecretController;
class SecretInput;
class SettingsTextInput;
class SettingsListView;
}  // namespace cdl

namespace cdl::assistant {

// Adds an external MCP service: address and token, a detection over MCP, then a save. Pushed as
// "ExternalServiceConfigPage"; its outcome reads true once it saved a service.
class ExternalServiceConfigPage : public AppPage {
  Q_OBJECT
 public:
  explicit ExternalServiceConfigPage(std::shared_ptr<ExternalServiceSetup> setup,
                                     QWidget* parent = nullptr);
  ~ExternalServiceConfigPage() override;

  // Shared with the opener: set to true when a save closed the page.
  std::shared_ptr<bool> outcome() const { return outcome_; }
  bool busy() const { return busy_.has_value(); }
  const std::optional<ExternalServiceProbe>& detected() const { return detected_; }

 private:
  enum class Step { detect, save };
  void fieldEdited();
  void refresh();
  void run(Step step);
  QCoro::Task<void> runStep(Step step);
  QWidget* detectedSection();

  std::shared_ptr<ExternalServiceSetup> setup_;
  std::shared_ptr<bool> outcome_ = std::make_shared<bool>(false);
  SettingsTextInput* address_;
  SecretController* token_;
  SecretInput* tokenInput_;
  SettingsTextInput* name_;
  QWidget* detectedHolder_;
  QWidget* actionsHolder_;
  QWidget* detectedView_ = nullptr;
  FormActions* actions_ = nullptr;
  std::optional<ExternalServiceProbe> detected_;
  std::optional<QString> error_;
  std::optional<QString> busy_;
};

// One registered external service: identity, address, what the assistant may call, its tools
// with notes, re-detection and removal. Rebuilt on every change of the registry.
class ExternalServiceDetailView : public QWidget {
  Q_OBJECT
 public:
  ExternalServiceDetailView(std::shared_ptr<ExternalServiceSetup> setup, QString serviceId,
                            std::function<void()> onRemoved, QWidget* parent = nullptr);
  ~ExternalServiceDetailView() override;

  const QString& serviceId() const { return serviceId_; }
  bool busy() const { return busy_; }
  // The note of one tool, and the "AI calls" summary.
  static QString toolNote(const QWidget* context, const ExternalService& service,
                          const QString& tool);
  static QString assistantSummary(const QWidget* context, const ExternalService& service);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  QCoro::Task<void> redetect();
  QCoro::Task<void> removeService();

  std::shared_ptr<ExternalServiceSetup> setup_;
  QString serviceId_;
  std::function<void()> onRemoved_;
  bool busy_ = false;
  std::optional<QString> error_;
  QWidget* content_ = nullptr;
  PluginScrollKeeper scroll_;
  QMetaObject::Connection changes_;
};

}  // namespace cdl::assistant
