/*
 * Implements the secret field and the settings text field. The controller holds the typed text and
 * the stored flag, and the widget mirrors both through signals: user edits go to the controller,
 * its textChanged comes back to the field, and storedChanged swaps the placeholder. Revealing is
 * state of the widget alone and also decides whether the copy button shows. Both inputs take their
 * theme when Qt polishes them.
 */
#include "ui/input/secret_input.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>

#include "l10n/ui_texts.h"
#include "ui/components/app_button.h"
#include "ui/components/app_toast.h"
#include "ui/theme/stock_widget_style.h"
#include "ui/tv/tv_action.h"

namespace cdl {

namespace {
constexpr char32_t kEye = 0xE0BA;
constexpr char32_t kEyeOff = 0xE0BB;
constexpr char32_t kCopy = 0xE09E;

// Takes the loader by value so that the function object and its captures live in this coroutine's
// frame until the load ends. An exception thrown by the call itself also lands in the task. The
// loader must not be empty; loadStored() checks that.
QCoro::Task<bool> callLoader(SecretController::Loader loader) { co_return co_await loader(); }
}  // namespace

void SecretController::setText(const QString& text) {
  // Unchanged text emits nothing, which keeps the two-way link with the field from echoing.
  if (text == text_) return;
  text_ = text;
  emit textChanged(text_);
}

QCoro::Task<void> SecretController::loadStored(Loader loader) {
  // The controller may be deleted while the loader runs, so nothing after the await goes through
  // this directly.
  QPointer<SecretController> self(this);
  bool exists = false;
  if (loader) {
    QCoro::Task<bool> loading = callLoader(std::move(loader));
    try {
      exists = co_await std::move(loading);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception&) {
      exists = false;
    }
  }
  // The pointer is tested first, as reading disposed_ needs a live object. The flag covers the
  // time between dispose() and the deferred deletion.
  if (!self || self->disposed_) co_return;
  self->hasStored_ = exists;
  emit self->storedChanged();
}

void SecretController::markSaved() {
  // Text of spaces alone counts as empty too, and an earlier stored flag is left as it was.
  if (edited().isEmpty()) return;
  hasStored_ = true;
  emit storedChanged();
}

void SecretController::dispose() {
  disposed_ = true;
  deleteLater();
}

// The controller is used without a null check and is not owned: it must exist before the input and
// outlive its use.
SecretInput::SecretInput(SecretController* controller, const QString& placeholder, bool enabled,
                         bool allowCopy, QStringList autofillHints, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      placeholder_(placeholder),
      allowCopy_(allowCopy),
      hints_(std::move(autofillHints)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("secret-input-field"));
  field_->setAccessibleName(placeholder);
  field_->setEnabled(enabled);
  field_->setEchoMode(QLineEdit::Password);
  field_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                              Qt::ImhNoAutoUppercase | Qt::ImhHiddenText);
  field_->setText(controller_->text());
  TvTextInput::wrap(field_);
  row->addWidget(field_, 1);
  copy_ = new AppButton(AppIcon(kCopy), uiText(this, UiText::CopyPassword), AppButtonVariant::Ghost,
                        this);
  copy_->setObjectName(QStringLiteral("secret-input-copy"));
  copy_->setButtonHeight(32);
  row->addWidget(copy_);
  reveal_ = new AppButton(AppIcon(kEye), uiText(this, UiText::ShowPassword),
                          AppButtonVariant::Ghost, this);
  reveal_->setObjectName(QStringLiteral("secret-input-reveal"));
  reveal_->setButtonHeight(32);
  row->addWidget(reveal_);
  // textEdited reports user edits and not setText(), so text coming from the controller is not
  // sent back to it.
  connect(field_, &QLineEdit::textEdited, controller_, &SecretController::setText);
  connect(controller_, &SecretController::textChanged, field_, [this](const QString& text) {
    // Setting the same text again would move the cursor to the end while the user types in the
    // middle.
    if (field_->text() != text) field_->setText(text);
  });
  connect(controller_, &SecretController::storedChanged, this, &SecretInput::refreshPlaceholder);
  connect(field_, &QLineEdit::returnPressed, this, &SecretInput::submitted);
  connect(reveal_, &QAbstractButton::clicked, this, [this] { setRevealed(!revealed_); });
  connect(copy_, &QAbstractButton::clicked, this, &SecretInput::copy);
  // Comes after both buttons exist, since it updates them as well as the field.
  setRevealed(false);
  // The load may have finished before this widget was connected, so the flag is read once here
  // instead of waiting for a signal.
  refreshPlaceholder();
}

void SecretInput::applyTheme(const AppTheme& theme) {
  field_->setPalette(StockWidgetStyle::palette(theme));
  field_->setStyleSheet(StockWidgetStyle::fieldStyleSheet(theme));
}

bool SecretInput::event(QEvent* e) {
  // Polish arrives before the widget is first shown, when it normally sits in its final parent and
  // can find that parent's theme.
  if (e->type() == QEvent::Polish) applyTheme(AppTheme::of(this));
  return QWidget::event(e);
}

void SecretInput::setRevealed(bool revealed) {
  revealed_ = revealed;
  field_->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
  const QString label = uiText(this, revealed ? UiText::HidePassword : UiText::ShowPassword);
  reveal_->setToolTip(label);
  reveal_->setAccessibleName(label);
  reveal_->setIcon(AppIcon(revealed ? kEyeOff : kEye));
  // Called on each toggle, so hiding the text takes the copy button away again.
  copy_->setVisible(allowCopy_ && revealed_);
}

void SecretInput::refreshPlaceholder() {
  // With a stored secret and nothing typed the field shows a fixed mask, never the secret.
  field_->setPlaceholderText(controller_->hasStored() ? SecretController::kStoredMask
                                                      : placeholder_);
}

void SecretInput::copy() {
  const QString text = field_->text();
  // An empty field leaves the clipboard untouched and shows no toast.
  if (text.isEmpty()) return;
  QGuiApplication::clipboard()->setText(text);
  showAppToast(this, uiText(this, UiText::PasswordCopied), FeedbackKind::Success);
}

SettingsTextInput::SettingsTextInput(const QString& placeholder, std::optional<QString> defaultText,
                                     QWidget* parent)
    : QLineEdit(parent), defaultText_(std::move(defaultText)) {
  setPlaceholderText(defaultText_ ? *defaultText_ : placeholder);
  // Set after the placeholder, so the accessible name is the default text when there is one.
  setAccessibleName(placeholderText());
  setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  TvTextInput::wrap(this);
}

void SettingsTextInput::applyTheme(const AppTheme& theme) {
  setPalette(StockWidgetStyle::palette(theme));
  setStyleSheet(StockWidgetStyle::fieldStyleSheet(theme));
}

bool SettingsTextInput::event(QEvent* e) {
  if (e->type() == QEvent::Polish) applyTheme(AppTheme::of(this));
  return QLineEdit::event(e);
}

// With the default "auto", "   " gives "auto" and " 8080 " gives "8080". Without a default, a
// blank field gives an empty string.
QString SettingsTextInput::resolved() const {
  const QString trimmed = text().trimmed();
  if (trimmed.isEmpty() && defaultText_) return *defaultText_;
  return trimmed;
}

}  // namespace cdl
