/*
 * Registers an account in two steps on one page: first the e-mail, then the mailed code with a new
 * password. sentEmail_ decides the step: empty means the e-mail step, set means the code step.
 * rebuild() replaces the whole content when the step or language changes, while refresh() adjusts
 * the fields and swaps only the action bar. _send(), _resend() and _complete() check their input
 * and then run their request through _guard(), which owns busy_ and turns exceptions into
 * message_. After a completed registration the e-mail goes into the shared result and the route
 * closes.
 */
#include "features/settings/platform_register_page.h"

#include <QLineEdit>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <QValidator>

#include "core/async/detach.h"
#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "data/remote_access/api_contract.h"
#include "features/settings/platform_login_page.h"
#include "l10n/platform_account_texts.h"
#include "l10n/ui_texts.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/follow_language.h"
#include "ui/components/form_actions.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

using PAT = PlatformAccountText;

constexpr int kResendSeconds = 60;
// Serves two purposes: the lower limit in _complete(), and the length from which
// _mirrorGeneratedPassword() takes an inserted text for a generated password.
constexpr int kMinPasswordLength = 12;
// _status() gives the button this object name and _showCountdown() finds it again by it, so both
// must use the same constant.
constexpr const char* kResendButtonKey = "relay-registration-resend";

QCoro::Task<void> registerNoRequest() { co_return; }

// Yields an empty callback while busy, which leaves the button without an action.
std::function<void()> unlessBusy(bool busy, std::function<void()> action) {
  return busy ? std::function<void()>() : std::move(action);
}

// The code field keeps the digits of what is typed or pasted ("123 456", "code: 123456"), up to
// six; a plain digit rule would refuse such a paste whole and leave the field empty.
class VerificationCodeValidator : public QValidator {
 public:
  using QValidator::QValidator;
  // Rewrites the input to its first six ASCII digits and moves the cursor along with them. For
  // "12a3" with the cursor at 3, the digits become "123" and the cursor 2, still just behind the
  // "2".
  State validate(QString& input, int& pos) const override {
    QString digits;
    int cursor = 0;
    // Digits beyond the sixth are dropped: "12345678" becomes "123456".
    for (int i = 0; i < input.size() && digits.size() < 6; ++i) {
      if (input.at(i) < QLatin1Char('0') || input.at(i) > QLatin1Char('9')) continue;
      digits += input.at(i);
      if (i < pos) cursor = int(digits.size());
    }
    if (pos >= input.size()) cursor = int(digits.size());
    input = digits;
    pos = cursor;
    // Even an empty or short code is acceptable here, because QLineEdit holds back returnPressed
    // while its validator is not satisfied. The six-digit check is made in _complete().
    return Acceptable;
  }
};

}  // namespace

// Sets up what outlives a rebuild: the two secret controllers, the countdown timer and the
// autofill registry. The widgets themselves come from rebuild(), at the end and again on each
// language change.
PlatformRegisterPage::PlatformRegisterPage(std::optional<QString> initialEmail,
                                           RequestAction request, CompleteAction complete,
                                           QWidget* parent)
    : AppPage([](const QWidget* w) { return platformAccountText(w, PAT::RegisterAccount); },
              new SettingsListView, PageContextData{QStringLiteral("platform_register")}, {}, true,
              parent),
      request_(std::move(request)),
      complete_(std::move(complete)),
      emailText_(initialEmail.value_or(QString())),
      password_(new SecretController(this)),
      confirmation_(new SecretController(this)),
      autofill_(std::make_unique<AccountAutofill>()) {
  setObjectName(QStringLiteral("PlatformRegisterPage"));
  connect(password_, &SecretController::textChanged, this,
          &PlatformRegisterPage::_mirrorGeneratedPassword);
  // A child, so that tests can drive its ticks.
  countdownTimer_.setParent(this);
  countdownTimer_.setObjectName(QStringLiteral("relay-registration-countdown"));
  countdownTimer_.setInterval(1000);
  connect(&countdownTimer_, &QTimer::timeout, this, [this] {
    // The tick that takes the count from 1 to 0 stops the timer and, through _showCountdown(),
    // enables the resend button.
    countdown_ -= 1;
    if (countdown_ <= 0) countdownTimer_.stop();
    // Falls back to a full refresh when the current bar has no resend button to update.
    if (!_showCountdown()) refresh();
  });
  followLanguage(this, [this] {
    // rebuild() reuses the e-mail field instead of creating it, so its texts have to be translated
    // here.
    if (emailField_) {
      emailField_->setPlaceholderText(platformAccountText(this, PAT::AccountEmail));
      emailField_->setAccessibleName(emailField_->placeholderText());
    }
    rebuild();
  });
  rebuild();
}

PlatformRegisterPage::~PlatformRegisterPage() { countdownTimer_.stop(); }

// Rethrows the stored exception to pick a text by its type. Three service codes have localized
// texts, while other service errors and format errors show their own. The pointer must not be
// null; _guard() calls this only after a failure.
QString PlatformRegisterPage::_message(const QWidget* context, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const RelayApiException& e) {
    if (e.code() == QLatin1String("invalid_code"))
      return platformAccountText(context, PAT::IncorrectCode);
    if (e.code() == QLatin1String("invalid_challenge"))
      return platformAccountText(context, PAT::ExpiredCode);
    if (e.code() == QLatin1String("invalid_password"))
      return platformAccountText(context, PAT::ShortPassword);
    return e.text();
  } catch (const FormatError& e) {
    return e.message();
  } catch (const std::exception& e) {
    // The exception's own text is English and for the log.
    CDL_WARN("platform") << "Registering failed:" << e.what();
    return platformAccountText(context, PAT::RequestFailed);
  } catch (...) {  // names a message for any failure, a standard exception or not
  }
  // Reached only by something thrown that is not a std::exception, as the other handlers return.
  return platformAccountText(context, PAT::SignInFailed);
}

QLineEdit* PlatformRegisterPage::_emailField() {
  // One field for both steps: it keeps its text and identity when the page switches.
  if (!emailField_) {
    auto* field = new SettingsTextInput(platformAccountText(this, PAT::AccountEmail));
    field->setObjectName(QStringLiteral("relay-registration-email"));
    field->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase |
                               Qt::ImhNoPredictiveText);
    field->setText(emailText_);
    field->setMinimumWidth(320);
    // textEdited reports only the user's changes, so the setText() calls here do not feed back
    // into emailText_.
    connect(field, &QLineEdit::textEdited, this,
            [this](const QString& text) { emailText_ = text; });
    connect(field, &QLineEdit::returnPressed, this, [this] {
      // The field is also shown in the code step, where Enter must not request another code.
      if (!sentEmail_) detach(_send(), QStringLiteral("platform registration"));
    });
    autofill_->add(
        field, field->objectName(),
        {QStringLiteral("username"), QStringLiteral("newUsername"), QStringLiteral("email")});
    emailField_ = field;
  }
  QLineEdit* field = emailField_;
  // Setting an equal text would still move the cursor and drop the undo history, so it is skipped.
  if (field->text() != emailText_) field->setText(emailText_);
  return field;
}

// Builds a new action bar for the current step: one button for sending the code, or three once it
// was sent. The caller places the bar and retires the previous one.
QWidget* PlatformRegisterPage::_status() {
  std::optional<FormStatus> status;
  if (busy_) {
    status = FormStatus{FormStatusKind::busy, uiText(this, UiText::Loading)};
  } else if (message_) {
    status = FormStatus{FormStatusKind::error, *message_};
  }
  QList<FormAction> actions;
  auto t = [this](PAT id) { return platformAccountText(this, id); };
  if (!sentEmail_) {
    actions << FormAction{
        t(PAT::SendCode),
        unlessBusy(busy_, [this] { detach(_send(), QStringLiteral("platform registration")); }),
        FormActionKind::primary, QStringLiteral("relay-registration-submit")};
  } else {
    actions << FormAction{t(PAT::ChangeEmail), unlessBusy(busy_, [this] { _changeEmail(); }),
                          FormActionKind::secondary,
                          QStringLiteral("relay-registration-change-email")};
    // _resend() itself waits out the countdown; the button shows it disabled (_showCountdown).
    actions << FormAction{
        _resendLabel(),
        unlessBusy(busy_, [this] { detach(_resend(), QStringLiteral("platform registration")); }),
        FormActionKind::secondary, QString::fromLatin1(kResendButtonKey)};
    actions << FormAction{
        t(PAT::CreateAccount),
        unlessBusy(busy_, [this] { detach(_complete(), QStringLiteral("platform registration")); }),
        FormActionKind::primary, QStringLiteral("relay-registration-complete")};
  }
  auto* bar = new FormActions(actions, status);
  bar->setObjectName(QStringLiteral("relay-registration-actions"));
  return bar;
}

// With countdown_ at 42 the label is the prefix, "42" and the suffix; at 0 it is the plain resend
// text.
QString PlatformRegisterPage::_resendLabel() const {
  if (countdown_ < 1) return platformAccountText(this, PAT::ResendCode);
  return platformAccountText(this, PAT::ResendInPrefix) + QString::number(countdown_) +
         platformAccountText(this, PAT::ResendInSuffix);
}

bool PlatformRegisterPage::_showCountdown() {
  // In place: a bar built anew each second would drop a click whose press and release straddle
  // a tick, "Create account" included.
  AppButton* resend = nullptr;
  // The cast gives null when there is no bar yet, and the function then returns false, as it does
  // in the e-mail step, whose bar has no such button.
  if (auto* bar = qobject_cast<FormActions*>(actions_))
    for (AppButton* button : bar->buttons())
      if (button->objectName() == QLatin1String(kResendButtonKey)) resend = button;
  if (!resend) return false;
  const QString label = _resendLabel();
  resend->setText(label);
  resend->setAccessibleName(label);
  // The button needs both an idle page and an elapsed wait; an empty callback alone covers only
  // the first.
  resend->setEnabled(!busy_ && countdown_ < 1);
  return true;
}

QWidget* PlatformRegisterPage::_emailStep() {
  QLineEdit* email = _emailField();
  auto* section =
      new SettingsSection(QString(),
                          {SettingsRow::field(platformAccountText(this, PAT::AccountEmail), email,
                                              email->objectName())},
                          platformAccountText(this, PAT::EmailStepDescription));
  section->setObjectName(QStringLiteral("relay-registration-email-step"));
  return section;
}

// Creates the code and password widgets anew on each call. What was typed is not lost, since it
// lives in code_ and the two secret controllers, while the e-mail field is the shared one.
QWidget* PlatformRegisterPage::_codeStep() {
  auto t = [this](PAT id) { return platformAccountText(this, id); };
  QLineEdit* email = _emailField();

  auto* code = new SettingsTextInput(t(PAT::VerificationCode));
  code->setObjectName(QStringLiteral("relay-registration-code"));
  code->setValidator(new VerificationCodeValidator(code));
  code->setMinimumWidth(320);
  code->setInputMethodHints(Qt::ImhDigitsOnly);
  code->setText(code_);
  codeField_ = code;
  // textChanged, unlike textEdited, also reports changes made by code, so clearing the field in
  // _resend() reaches code_ too.
  connect(code, &QLineEdit::textChanged, this, [this](const QString& text) { code_ = text; });
  autofill_->add(code, code->objectName(), {QStringLiteral("oneTimeCode")});

  auto* password = new SecretInput(password_, t(PAT::NewPassword), !busy_, true,
                                   {QStringLiteral("newPassword")});
  password->setObjectName(QStringLiteral("relay-registration-password"));
  passwordInput_ = password;
  password->setMinimumWidth(320);
  autofill_->add(password->field(), password->objectName(), password->autofillHints());
  auto* confirmation = new SecretInput(confirmation_, t(PAT::ConfirmPassword), !busy_, true,
                                       {QStringLiteral("newPassword")});
  confirmation->setObjectName(QStringLiteral("relay-registration-confirm"));
  confirmationInput_ = confirmation;
  confirmation->setMinimumWidth(320);
  autofill_->add(confirmation->field(), confirmation->objectName(), confirmation->autofillHints());
  // Enter walks from the code to the password, then to the confirmation, and there submits the
  // form.
  connect(code, &QLineEdit::returnPressed, password->field(),
          [password] { password->field()->setFocus(); });
  connect(password, &SecretInput::submitted, confirmation->field(),
          [confirmation] { confirmation->field()->setFocus(); });
  connect(confirmation, &SecretInput::submitted, this,
          [this] { detach(_complete(), QStringLiteral("platform registration")); });

  // The section's note names sentEmail_, the address the code went to.
  auto* section = new SettingsSection(
      QString(),
      {SettingsRow::field(t(PAT::AccountEmail), email, email->objectName()),
       SettingsRow::field(t(PAT::VerificationCode), code, code->objectName()),
       SettingsRow::field(t(PAT::NewPassword), password, password->objectName()),
       SettingsRow::field(t(PAT::ConfirmPassword), confirmation, confirmation->objectName())},
      t(PAT::CodeStepPrefix) + sentEmail_.value_or(QString()) + t(PAT::CodeStepSuffix));
  section->setObjectName(QStringLiteral("relay-registration-code-step"));
  // The note contains the address as the user typed it, and the e-mail rule admits angle brackets,
  // so it must not be interpreted as markup.
  section->footnote()->setTextFormat(Qt::PlainText);
  return section;
}

// Builds the content for the current step, fills it through refresh(), and only then retires the
// old content. The e-mail field is taken out first, as it would otherwise go away with its old
// parent.
void PlatformRegisterPage::rebuild() {
  auto* list = static_cast<SettingsListView*>(body());
  QWidget* old = content_;
  // The e-mail field outlives the content it sits in.
  if (emailField_) emailField_->setParent(nullptr);
  content_ = new QWidget;
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(sentEmail_ ? _codeStep() : _emailStep());
  actionsHost_ = new QWidget;
  auto* host = new QVBoxLayout(actionsHost_);
  host->setContentsMargins(0, 0, 0, 0);
  column->addWidget(actionsHost_);
  // The previous bar sits inside the old content and is retired with it. Without this reset,
  // refresh() would retire it separately.
  actions_ = nullptr;
  list->addChild(content_);
  refresh();
  broadcastTheme(content_);
  if (old) retireWidget(old);
}

void PlatformRegisterPage::refresh() {
  // In place: a busy request or a countdown tick keeps the fields, their focus and reveal.
  if (emailField_) {
    // In the code step the address is fixed to the one the code was sent to. The field then stays
    // enabled but read-only; in the e-mail step it is disabled while busy.
    emailField_->setReadOnly(sentEmail_.has_value());
    emailField_->setEnabled(sentEmail_.has_value() || !busy_);
  }
  if (codeField_) codeField_->setEnabled(!busy_);
  for (SecretInput* input : {passwordInput_.data(), confirmationInput_.data()})
    if (input) input->field()->setEnabled(!busy_);
  if (actions_) retireWidget(actions_);
  actions_ = _status();
  actionsHost_->layout()->addWidget(actions_);
  // _status() does not look at the countdown when it sets the button's action, so a new bar needs
  // this to show the resend button disabled during the wait.
  _showCountdown();
  broadcastTheme(actions_);
}

void PlatformRegisterPage::setMessage(std::optional<QString> message) {
  message_ = std::move(message);
  refresh();
}

// Runs one request at a time with busy_ set and the old message cleared. It yields true only if
// the operation ended without an exception; a page already busy, a page destroyed meanwhile and a
// failure all yield false.
QCoro::Task<bool> PlatformRegisterPage::_guard(std::function<QCoro::Task<void>()> operation) {
  if (busy_) co_return false;
  QPointer<PlatformRegisterPage> self(this);
  if (QWidget* focused = focusWidget()) focused->clearFocus();
  busy_ = true;
  message_.reset();
  refresh();
  // Carries the failure out of the handler, so that self is checked before _message() and the
  // members are used.
  std::exception_ptr failure;
  QCoro::Task<void> running = operation ? operation() : registerNoRequest();
  try {
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return false;
  if (failure) message_ = _message(this, failure);
  // Cleared after success as well, so the caller goes on with an idle page.
  busy_ = false;
  refresh();
  const bool succeeded = !failure;
  co_return succeeded;
}

// Requests a code for the typed address and switches to the code step if that succeeds. On failure
// sentEmail_ stays empty, so the page remains in the e-mail step with the message shown.
QCoro::Task<void> PlatformRegisterPage::_send() {
  if (busy_) co_return;
  QPointer<PlatformRegisterPage> self(this);
  const QString email = emailText_.trimmed();
  if (!PlatformLoginPage::validEmail(email)) {
    setMessage(platformAccountText(this, PAT::InvalidEmail));
    co_return;
  }
  // The operation captures copies and not the page, so it does not depend on the page still
  // existing.
  RequestAction request = request_;
  QCoro::Task<bool> guarded = _guard([request, email]() -> QCoro::Task<void> {
    return request ? request(email) : registerNoRequest();
  });
  const bool sent = co_await std::move(guarded);
  if (!self || !sent) co_return;
  sentEmail_ = email;
  emailText_ = email;
  code_.clear();
  // The code step has to be in place first; _startCooldown() then refreshes its bar with the
  // running wait.
  rebuild();
  _startCooldown();
  showAppToast(this, platformAccountText(this, PAT::CodeSent), FeedbackKind::Success);
}

QCoro::Task<void> PlatformRegisterPage::_resend() {
  // The wait is enforced here as well as by the disabled button.
  if (busy_ || !sentEmail_ || countdown_ > 0) co_return;
  QPointer<PlatformRegisterPage> self(this);
  RequestAction request = request_;
  const QString email = *sentEmail_;
  QCoro::Task<bool> guarded = _guard([request, email]() -> QCoro::Task<void> {
    return request ? request(email) : registerNoRequest();
  });
  const bool sent = co_await std::move(guarded);
  if (!self || !sent) co_return;
  // A code typed for the earlier request is discarded, while the passwords stay. code_ is cleared
  // on its own because the field may not exist.
  code_.clear();
  if (codeField_) codeField_->clear();
  _startCooldown();
  showAppToast(this, platformAccountText(this, PAT::CodeSent), FeedbackKind::Success);
}

// Starts the full wait again. The count begins at 60 and falls by one per tick, so the sixtieth
// tick frees the button; refresh() shows the 60 at once instead of after the first second.
void PlatformRegisterPage::_startCooldown() {
  countdownTimer_.stop();
  countdown_ = kResendSeconds;
  countdownTimer_.start();
  refresh();
}

// Returns to the e-mail step and drops everything tied to the sent code. emailText_ is kept, so
// the address can be corrected instead of typed again.
void PlatformRegisterPage::_changeEmail() {
  countdownTimer_.stop();
  sentEmail_.reset();
  countdown_ = 0;
  password_->setText(QString());
  confirmation_->setText(QString());
  // An empty previous value lets a password generated later fill both fields again.
  previousPassword_.clear();
  message_.reset();
  code_.clear();
  rebuild();
}

// Checks the code, the password length and the confirmation in that order and reports only the
// first problem. Nothing is sent until all three pass.
QCoro::Task<void> PlatformRegisterPage::_complete() {
  if (busy_ || !sentEmail_) co_return;
  QPointer<PlatformRegisterPage> self(this);
  static const QRegularExpression codeRule(QStringLiteral("^\\d{6}$"));
  const QString code = code_.trimmed();
  const QString password = password_->text();
  if (!codeRule.match(code).hasMatch()) {
    setMessage(platformAccountText(this, PAT::IncorrectCode));
    co_return;
  }
  // Eleven characters are refused and twelve accepted; size() counts UTF-16 units, so an emoji may
  // count as two.
  if (password.size() < kMinPasswordLength) {
    setMessage(platformAccountText(this, PAT::ShortPassword));
    co_return;
  }
  if (confirmation_->text() != password) {
    setMessage(platformAccountText(this, PAT::PasswordsDiffer));
    co_return;
  }
  CompleteAction complete = complete_;
  const QString email = *sentEmail_;
  QCoro::Task<bool> guarded = _guard([complete, email, code, password]() -> QCoro::Task<void> {
    return complete ? complete(email, code, password) : registerNoRequest();
  });
  const bool done = co_await std::move(guarded);
  if (!self || !done) co_return;
  countdownTimer_.stop();
  *result_ = email;
  closing_ = true;
  // The result must be written before this, as openPlatformRegistration() reads it once the route
  // has closed.
  closeAccountRoute(this);
}

// Copies only when the password jumps from empty to at least 12 characters and the confirmation is
// still empty. A 16-character insertion is copied; typing is not, because after the first key
// previousPassword_ is no longer empty.
void PlatformRegisterPage::_mirrorGeneratedPassword(const QString& text) {
  // A password manager inserts a generated password in one change: it fills both fields.
  if (previousPassword_.isEmpty() && text.size() >= kMinPasswordLength &&
      confirmation_->text().isEmpty())
    confirmation_->setText(text);
  previousPassword_ = text;
}

}  // namespace cdl
