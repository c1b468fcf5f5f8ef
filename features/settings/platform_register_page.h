#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "features/settings/account_page_route.h"
#include "ui/adaptive/app_page.h"

class QLineEdit;
class QVBoxLayout;

namespace cdl {

class FormActions;
class SecretController;
class SecretInput;

// Creates a platform e-mail account in two steps: a 6-digit code sent to an address, then the
// code with a new password. The passwords live only in this page's controllers and go only into
// the complete action. Back navigation is refused while a request runs; the page closes with
// the registered e-mail.
class PlatformRegisterPage : public AppPage {
  Q_OBJECT
 public:
  using RequestAction = std::function<QCoro::Task<void>(QString email)>;
  using CompleteAction =
      std::function<QCoro::Task<void>(QString email, QString code, QString password)>;

  PlatformRegisterPage(std::optional<QString> initialEmail, RequestAction request,
                       CompleteAction complete, QWidget* parent = nullptr);
  ~PlatformRegisterPage() override;

  bool busy() const { return busy_; }
  const std::optional<QString>& message() const { return message_; }
  // The address a code went to; none while on the e-mail step.
  const std::optional<QString>& sentEmail() const { return sentEmail_; }
  int countdown() const { return countdown_; }
  bool mayLeave() const { return closing_ || !busy_; }
  const AccountRouteResult<QString>& result() const { return result_; }

  // The message of a failed request.
  static QString _message(const QWidget* context, std::exception_ptr error);

 private:
  QWidget* _emailStep();
  QWidget* _codeStep();
  QLineEdit* _emailField();
  QWidget* _status();
  QCoro::Task<void> _send();
  QCoro::Task<void> _resend();
  QCoro::Task<void> _complete();
  void _changeEmail();
  // Runs one request: busy while it runs, its failure as the message.
  QCoro::Task<bool> _guard(std::function<QCoro::Task<void>()> operation);
  void _startCooldown();
  QString _resendLabel() const;
  // The resend button's label and state for the countdown, changed in place; false with no
  // such button.
  bool _showCountdown();
  void _mirrorGeneratedPassword(const QString& text);
  // The step's widgets anew (the step changed).
  void rebuild();
  // The fields' states and the actions bar (busy, message, countdown).
  void refresh();
  void setMessage(std::optional<QString> message);

  RequestAction request_;
  CompleteAction complete_;
  QString emailText_;
  QString code_;
  SecretController* password_ = nullptr;
  SecretController* confirmation_ = nullptr;
  std::optional<QString> sentEmail_;
  bool busy_ = false;
  bool closing_ = false;
  std::optional<QString> message_;
  int countdown_ = 0;
  QTimer countdownTimer_;
  QString previousPassword_;
  // The one e-mail field, moved between the steps.
  QPointer<QLineEdit> emailField_;
  QPointer<QLineEdit> codeField_;
  QPointer<SecretInput> passwordInput_;
  QPointer<SecretInput> confirmationInput_;
  QWidget* content_ = nullptr;
  QWidget* actionsHost_ = nullptr;
  QWidget* actions_ = nullptr;
  std::unique_ptr<AccountAutofill> autofill_;
  AccountRouteResult<QString> result_ = std::make_shared<std::optional<QString>>();
};

}  // namespace cdl
