#pragma once

#include <QCoroTask>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "features/settings/account_page_route.h"
#include "ui/adaptive/app_page.h"

class QLineEdit;

namespace cdl {

class FormActions;
class SettingsRow;
class SpaceModel;

// The platform e-mail account's sign-in: the address and the password go only to the login
// action. Registration is reached through the register action, whose e-mail comes back into the
// field. Back navigation is refused while a sign-in runs; the page closes with true after one
// succeeded.
class PlatformLoginPage : public AppPage {
  Q_OBJECT
 public:
  // Yields the registered e-mail, or none.
  using RegisterAction = std::function<QCoro::Task<std::optional<QString>>()>;
  using LoginAction = std::function<QCoro::Task<void>(QString email, QString password)>;

  PlatformLoginPage(std::optional<QString> initialEmail, RegisterAction registerAction,
                    LoginAction login, QWidget* parent = nullptr);
  ~PlatformLoginPage() override;

  bool busy() const { return busy_; }
  const std::optional<QString>& message() const { return message_; }
  // False while a sign-in runs (back navigation waits).
  bool mayLeave() const { return closing_ || !busy_; }
  const AccountRouteResult<bool>& result() const { return result_; }

  // The e-mail rule, applied to the trimmed text.
  static bool validEmail(const QString& email);

 private:
  QCoro::Task<void> _submit();
  QCoro::Task<void> registerAccount();
  void refresh();

  RegisterAction register_;
  LoginAction login_;
  QLineEdit* _email = nullptr;
  QLineEdit* password_ = nullptr;
  SettingsRow* emailRow_ = nullptr;
  SettingsRow* passwordRow_ = nullptr;
  QWidget* actionsHost_ = nullptr;
  FormActions* actions_ = nullptr;
  std::unique_ptr<AccountAutofill> autofill_;
  bool busy_ = false;
  bool closing_ = false;
  std::optional<QString> message_;
  AccountRouteResult<bool> result_ = std::make_shared<std::optional<bool>>();
};

// The sign-in entry of the sharing and sync page (its `_loginWithEmail`): pushes the sign-in
// page over the model's e-mail account client, with registration reached from it; true only
// when the page closed after a successful sign-in.
QCoro::Task<bool> loginWithEmail(QWidget* context, QPointer<SpaceModel> model);

}  // namespace cdl
