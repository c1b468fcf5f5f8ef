#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <optional>
#include <utility>

#include "features/settings/account_page_route.h"
#include "ui/adaptive/app_page.h"

class QLineEdit;

namespace cdl {

class SpaceModel;

// A Connector's binding code, typed or read from its "cinderlux://connector-bind" link.
struct ConnectorBindingCode {
  // The normal form of the code and the Connector's public key (v2 links only); FormatError
  // "Invalid Connector pairing code".
  static std::pair<QString, std::optional<QString>> read(const QString& input);
  static QString parse(const QString& input);
};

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
  const std::optional<QString>& message() const { return message_; }
  // Its space id is still the account and this device the space's administrator.
  bool current();
  const AccountRouteResult<bool>& result() const { return result_; }
  // A code read elsewhere (a scanner): remembered with its key, put in the field and bound.
  QCoro::Task<void> bindScanned(QString text);

 private:
  QCoro::Task<void> _bind();
  std::optional<QString> spaceId();
  void rebuild();
  void refresh();

  QPointer<SpaceModel> model_;
  std::optional<QString> spaceId_;
  bool spaceIdTaken_ = false;
  QString field_;
  bool busy_ = false;
  bool progress_ = false;
  std::optional<QString> message_;
  std::optional<std::pair<QString, std::optional<QString>>> scanned_;
  QLineEdit* code_ = nullptr;
  QWidget* content_ = nullptr;
  AccountRouteResult<bool> result_ = std::make_shared<std::optional<bool>>();
};

// Pushes the binding page over the model; true after a successful binding (the caller then
// reloads the space overview).
QCoro::Task<bool> openConnectorBinding(QWidget* context, QPointer<SpaceModel> model);

}  // namespace cdl
