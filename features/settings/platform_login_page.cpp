/*
 * Runs the e-mail sign-in from a caller's await to a yes or no. loginWithEmail() builds the page
 * with callbacks onto the space model, pushes it as a route, and reads a shared result once the
 * route has closed. Inside the page, _submit() checks the input, awaits the login action, and
 * either turns an exception into message_ or writes the result and closes. The action bar and the
 * fields' enabled state follow from busy_ and message_, so a change to either shows only after
 * refresh(). Code that goes on after an await first tests a QPointer, since the page can be
 * destroyed meanwhile.
 */
#include "features/settings/platform_login_page.h"

#include <QRegularExpression>
#include <QVBoxLayout>

#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "data/net/http_client.h"
#include "data/remote_access/api_contract.h"
#include "features/settings/platform_register_page.h"
#include "l10n/platform_account_texts.h"
#include "l10n/ui_texts.h"
#include "ui/components/follow_language.h"
#include "ui/components/form_actions.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

using PAT = PlatformAccountText;

// Gives callers a task to await where no login action or model is there.
QCoro::Task<void> loginNothing() { co_return; }

QCoro::Task<std::optional<QString>> registerNothing() { co_return std::nullopt; }

// The registration page's entry: its e-mail once it closed after registering, else none.
QCoro::Task<std::optional<QString>> openPlatformRegistration(QWidget* context,
                                                             QPointer<SpaceModel> model) {
  if (!model) co_return std::nullopt;
  // The callbacks hold the model as a QPointer and test it on each call, because the model may be
  // deleted while the page is open.
  auto* page = new PlatformRegisterPage(
      model->email(),
      [model](QString email) -> QCoro::Task<void> {
        return model ? model->requestRegistration(std::move(email)) : loginNothing();
      },
      [model](QString email, QString code, QString password) -> QCoro::Task<void> {
        return model ? model->completeRegistration(std::move(email), std::move(code),
                                                   std::move(password))
                     : loginNothing();
      });
  // Copying the shared pointer keeps the value readable after the page itself is gone.
  const AccountRouteResult<QString> result = page->result();
  QPointer<PlatformRegisterPage> guard(page);
  // A page that no longer exists must not hold the route, so a null guard permits leaving.
  auto mayLeave = [guard] { return !guard || guard->mayLeave(); };
  QCoro::Task<void> shown =
      pushAccountRoute(context, page, QStringLiteral("PlatformRegisterPage"), mayLeave);
  co_await std::move(shown);
  std::optional<QString> email = *result;
  co_return email;
}

}  // namespace

bool PlatformLoginPage::validEmail(const QString& email) {
  static const QRegularExpression rule(QStringLiteral(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)"));
  return rule.match(email.trimmed()).hasMatch();
}

// Creates the fields once and keeps them for the page's whole life. Only the action bar is
// replaced later, by refresh(), so typed text survives a language change or a failed sign-in.
PlatformLoginPage::PlatformLoginPage(std::optional<QString> initialEmail,
                                     RegisterAction registerAction, LoginAction login,
                                     QWidget* parent)
    : AppPage([](const QWidget* w) { return platformAccountText(w, PAT::SignInTitle); },
              new SettingsListView, PageContextData{QStringLiteral("platform_login")}, {}, true,
              parent),
      register_(std::move(registerAction)),
      login_(std::move(login)),
      autofill_(std::make_unique<AccountAutofill>()) {
  setObjectName(QStringLiteral("PlatformLoginPage"));
  auto t = [this](PAT id) { return platformAccountText(this, id); };
  auto* email = new SettingsTextInput(t(PAT::AccountEmail));
  email->setObjectName(QStringLiteral("relay-account-email"));
  email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase |
                             Qt::ImhNoPredictiveText);
  email->setText(initialEmail.value_or(QString()));
  _email = email;
  auto* password = new SettingsTextInput(t(PAT::Password));
  password->setObjectName(QStringLiteral("relay-account-password"));
  password->setEchoMode(QLineEdit::Password);
  password->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                Qt::ImhNoAutoUppercase | Qt::ImhHiddenText);
  password_ = password;
  email->setMinimumWidth(320);
  password->setMinimumWidth(320);
  autofill_->add(email, email->objectName(), {QStringLiteral("username"), QStringLiteral("email")});
  autofill_->add(password, password->objectName(), {QStringLiteral("password")});
  connect(email, &QLineEdit::returnPressed, password, [password] { password->setFocus(); });
  // Enter bypasses the button, so _submit() has to do its own busy check.
  connect(password, &QLineEdit::returnPressed, this,
          [this] { detach(_submit(), QStringLiteral("platform sign-in")); });

  emailRow_ = SettingsRow::field(t(PAT::AccountEmail), email, email->objectName());
  passwordRow_ = SettingsRow::field(t(PAT::Password), password, password->objectName());
  auto* section = new SettingsSection(QString(), {emailRow_, passwordRow_});
  section->setObjectName(QStringLiteral("relay-account-section"));
  // A fixed place in the list for the action bar, so that refresh() can swap the bar without
  // touching the list.
  actionsHost_ = new QWidget;
  auto* hostLayout = new QVBoxLayout(actionsHost_);
  hostLayout->setContentsMargins(0, 0, 0, 0);
  // The cast holds because this constructor handed AppPage a SettingsListView as its body.
  auto* list = static_cast<SettingsListView*>(body());
  list->addChild(section);
  list->addChild(actionsHost_);
  followLanguage(this, [this] { refresh(); });
  // The rows, both fields and actionsHost_ must exist by now, as refresh() uses them unchecked.
  refresh();
}

PlatformLoginPage::~PlatformLoginPage() = default;

// Brings labels, enabled state and the action bar in line with the current language, busy_ and
// message_. The fields are updated in place, but the bar is built anew on each call.
void PlatformLoginPage::refresh() {
  auto t = [this](PAT id) { return platformAccountText(this, id); };
  emailRow_->setLabel(t(PAT::AccountEmail));
  _email->setPlaceholderText(t(PAT::AccountEmail));
  _email->setAccessibleName(t(PAT::AccountEmail));
  passwordRow_->setLabel(t(PAT::Password));
  password_->setPlaceholderText(t(PAT::Password));
  password_->setAccessibleName(t(PAT::Password));
  _email->setEnabled(!busy_);
  password_->setEnabled(!busy_);
  QList<FormAction> actions;
  // While busy, both actions get an empty callback, so neither button has anything to run.
  actions << FormAction{
      t(PAT::RegisterAccount),
      busy_ ? std::function<void()>()
            : [this] { detach(registerAccount(), QStringLiteral("platform registration")); },
      FormActionKind::secondary, QStringLiteral("space-email-register")};
  actions << FormAction{t(PAT::SignIn),
                        busy_ ? std::function<void()>()
                              : [this] { detach(_submit(), QStringLiteral("platform sign-in")); },
                        FormActionKind::primary, QStringLiteral("relay-login-submit")};
  // Busy wins over an error; with neither, the bar carries no status.
  std::optional<FormStatus> status;
  if (busy_) {
    status = FormStatus{FormStatusKind::busy, uiText(this, UiText::Loading)};
  } else if (message_) {
    status = FormStatus{FormStatusKind::error, *message_};
  }
  // Null on the first call, from the constructor; later calls retire the bar being replaced.
  if (actions_) retireWidget(actions_);
  actions_ = new FormActions(actions, status);
  actions_->setObjectName(QStringLiteral("relay-login-actions"));
  actionsHost_->layout()->addWidget(actions_);
  broadcastTheme(actions_);
}

// Awaits the register action and takes over the e-mail it yields. If it yields none, the fields
// and the message stay as they were. busy_ is not set here, so this page remains enabled in the
// meantime.
QCoro::Task<void> PlatformLoginPage::registerAccount() {
  if (busy_ || !register_) co_return;
  QPointer<PlatformLoginPage> self(this);
  QCoro::Task<std::optional<QString>> registering = register_();
  const std::optional<QString> email = co_await std::move(registering);
  // self is tested first: after the await, members may be touched only if the page still exists.
  if (!self || !email) co_return;
  _email->setText(*email);
  // Whatever was typed earlier need not belong to the newly registered account.
  password_->clear();
  message_.reset();
  refresh();
}

// Checks the input locally, then awaits the login action with busy_ set. A failure leaves the page
// open with a message; success writes the result and closes it.
QCoro::Task<void> PlatformLoginPage::_submit() {
  if (busy_) co_return;
  QPointer<PlatformLoginPage> self(this);
  const QString email = _email->text().trimmed();
  if (!validEmail(email)) {
    message_ = platformAccountText(this, PAT::InvalidEmail);
    refresh();
    co_return;
  }
  // Unlike the e-mail, the password is passed on untrimmed, since spaces may be part of it.
  const QString password = password_->text();
  if (password.isEmpty()) {
    message_ = platformAccountText(this, PAT::SignInFailed);
    refresh();
    co_return;
  }
  // Focus is dropped before refresh() disables the field that holds it.
  if (QWidget* focused = focusWidget()) focused->clearFocus();
  // Set before the await, so that a second Enter or a back navigation during the request is
  // refused.
  busy_ = true;
  message_.reset();
  refresh();
  // The handlers only collect a text. They pass self instead of this, because the page may have
  // been destroyed during the await, and members are touched after the check below.
  std::optional<QString> failure;
  QCoro::Task<void> signing = login_ ? login_(email, password) : loginNothing();
  try {
    co_await std::move(signing);
  } catch (const RelayApiException& e) {
    // Only this code gets a localized text; other service errors show the text they carry.
    failure = e.code() == QLatin1String("invalid_login")
                  ? platformAccountText(self, PAT::SignInFailed)
                  : e.text();
  } catch (const FormatError& e) {
    failure = e.message();
  } catch (const net::HttpTransportError&) {
    // The transport's own text ("Host … not found") says nothing a user can act on.
    failure = platformAccountText(self, PAT::ServiceUnreachable);
  } catch (const TimeoutError&) {
    // A timeout reads the same to the user as a failed connection.
    failure = platformAccountText(self, PAT::ServiceUnreachable);
  } catch (const std::exception& e) {
    // The exception's own text is English and for the log.
    CDL_WARN("platform") << "Sign-in failed:" << e.what();
    failure = platformAccountText(self, PAT::RequestFailed);
  }
  if (!self) co_return;
  if (failure) {
    // Cleared before refresh(), so that the fields and buttons work again for another try.
    busy_ = false;
    message_ = failure;
    refresh();
    co_return;
  }
  // Busy stays set: the page closes.
  *result_ = true;
  // mayLeave() would refuse while busy_ is set; closing_ overrides that and so must be set before
  // the route is closed.
  closing_ = true;
  closeAccountRoute(this);
}

QCoro::Task<bool> loginWithEmail(QWidget* context, QPointer<SpaceModel> model) {
  if (!model) co_return false;
  QPointer<QWidget> host(context);
  auto* page = new PlatformLoginPage(
      model->email(),
      [model, host]() -> QCoro::Task<std::optional<QString>> {
        // The registration page is pushed from the original context, not from this page, so that
        // widget must still exist as well as the model.
        return model && host ? openPlatformRegistration(host, model) : registerNothing();
      },
      [model](QString email, QString password) -> QCoro::Task<void> {
        return model ? model->login(std::move(email), std::move(password)) : loginNothing();
      });
  // Taken before the push, since the page may already be deleted when the await returns.
  const AccountRouteResult<bool> result = page->result();
  QPointer<PlatformLoginPage> guard(page);
  auto mayLeave = [guard] { return !guard || guard->mayLeave(); };
  QCoro::Task<void> shown =
      pushAccountRoute(context, page, QStringLiteral("PlatformLoginPage"), mayLeave);
  co_await std::move(shown);
  // The value stays empty when the page closed without a sign-in, and that counts as false.
  const bool signedIn = result->value_or(false);
  co_return signedIn;
}

}  // namespace cdl
