#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <optional>
#include <utility>

#include "data/remote_access/connector_binding.h"
#include "features/settings/account_page_route.h"
#include "l10n/connector_binding_texts.h"
#include "ui/adaptive/app_page.h"

class QLineEdit;

namespace cdl {

class AppAlert;
class AppButton;
class AppProgressBar;
class AppText;
class SettingsRow;
class SpaceModel;

// Binds a Connector to the space: the code (or the Connector's link with its key) is looked
// up, what will be granted is confirmed, and a space administrator device approves it. Closes
// with true after a successful binding.
class ConnectorBindingPage : public AppPage {
  Q_OBJECT
 public:
  explicit ConnectorBindingPage(QPointer<SpaceModel> model, QWidget* parent = nullptr);
  ~ConnectorBindingPage() override;

  bool busy() const { return busy_; }
  bool progress() const { return progress_; }
  std::optional<QString> message() const;
  // Its space id is still the account and this device the space's administrator.
  bool current();
  const AccountRouteResult<bool>& result() const { return result_; }
  // A code read elsewhere (a scanner): remembered with its key, put in the field and bound.
  QCoro::Task<void> bindScanned(QString text);
  QCoro::Task<void> _bind();

 private:
  // The space id, taken from the model the first time it is needed.
  std::optional<QString> spaceId();
  void refresh();
  void setMessage(std::optional<ConnectorBindingText> message);

  QPointer<SpaceModel> model_;
  std::optional<QString> spaceId_;
  bool spaceIdTaken_ = false;
  bool busy_ = false;
  bool progress_ = false;
  std::optional<ConnectorBindingText> message_;
  std::optional<std::pair<QString, std::optional<QString>>> scanned_;
  AppText* intro_ = nullptr;
  AppText* space_ = nullptr;
  QLineEdit* code_ = nullptr;
  SettingsRow* codeRow_ = nullptr;
  AppProgressBar* progressBar_ = nullptr;
  AppAlert* messageView_ = nullptr;
  AppText* notAdmin_ = nullptr;
  AppButton* review_ = nullptr;
  AccountRouteResult<bool> result_ = std::make_shared<std::optional<bool>>();
};

// Pushes the binding page over the model; true after a successful binding (the caller then
// reloads the space overview).
QCoro::Task<bool> openConnectorBinding(QWidget* context, QPointer<SpaceModel> model);

}  // namespace cdl
