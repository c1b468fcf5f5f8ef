/*
 * Builds the settings page that ties a Connector to a space and runs an attempt as one coroutine,
 * from the code in the field through lookup and confirmation to approval. Labels, visibility and
 * enabled state come from refresh(), which reads busy_, progress_, message_ and the model, so a
 * change to one of those fields is followed by a refresh() call. busy_ spans the whole attempt and
 * keeps a second one out, while progress_ drops during the confirmation dialog. After each wait
 * the coroutine checks that the page still exists before touching it. openConnectorBinding()
 * pushes the page and reads its shared result once the route has ended.
 */
#include "features/settings/connector_binding_page.h"

#include <QLineEdit>
#include <QVBoxLayout>

#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "core/util/format_error.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/content_state.h"
#include "ui/components/follow_language.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

using CBT = ConnectorBindingText;

}  // namespace

ConnectorBindingPage::ConnectorBindingPage(QPointer<SpaceModel> model, QWidget* parent)
    : AppPage([](const QWidget* w) { return connectorBindingText(w, CBT::Title); },
              new SettingsListView, PageContextData{QStringLiteral("connector_binding")}, {}, true,
              parent),
      model_(std::move(model)) {
  setObjectName(QStringLiteral("ConnectorBindingPage"));
  // body() is the SettingsListView handed to AppPage above; the cast holds only while that
  // argument keeps this type.
  auto* list = static_cast<SettingsListView*>(body());
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);

  intro_ = new AppText(QString(), AppTextRole::P);
  intro_->setObjectName(QStringLiteral("connector-binding-intro"));
  intro_->setWordWrap(true);
  layout->addWidget(intro_);
  space_ = new AppText(QString(), AppTextRole::Muted);
  space_->setObjectName(QStringLiteral("connector-binding-space"));
  space_->setTextFormat(Qt::PlainText);
  space_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  layout->addWidget(space_);

  auto* code = new SettingsTextInput();
  code->setObjectName(QStringLiteral("connector-binding-code"));
  // These are hints to the input method, not a filter: lower case still reaches the field and is
  // left to ConnectorBindingCode::read().
  code->setInputMethodHints(Qt::ImhPreferUppercase | Qt::ImhNoPredictiveText);
  // Wide enough for a pasted link.
  code->setMinimumWidth(320);
  connect(code, &QLineEdit::returnPressed, this,
          [this] { detach(_bind(), QStringLiteral("Connector binding")); });
  code_ = code;
  codeRow_ = SettingsRow::field(QString(), code, code->objectName());
  auto* section = new SettingsSection(QString(), {codeRow_});
  section->setObjectName(QStringLiteral("connector-binding-section"));
  layout->addWidget(section);

  progressBar_ = new AppProgressBar;
  progressBar_->setObjectName(QStringLiteral("connector-binding-progress"));
  layout->addWidget(progressBar_);
  messageView_ = new AppAlert(QString(), {}, nullptr, FeedbackKind::Error);
  messageView_->setObjectName(QStringLiteral("connector-binding-message"));
  layout->addWidget(messageView_);
  notAdmin_ = new AppText(QString(), AppTextRole::Muted);
  notAdmin_->setObjectName(QStringLiteral("connector-binding-not-admin"));
  notAdmin_->setWordWrap(true);
  layout->addWidget(notAdmin_);
  // No camera on this desktop: the scan button is not offered; the field takes the link.
  review_ = new AppButton(QString(), AppButtonVariant::Primary);
  review_->setObjectName(QStringLiteral("connector-binding-review"));
  connect(review_, &QAbstractButton::clicked, this,
          [this] { detach(_bind(), QStringLiteral("Connector binding")); });
  layout->addWidget(review_);
  layout->addStretch(1);
  list->addChild(column);

  // The texts above are created empty and filled by refresh(). It runs again on model changes, as
  // the account or administrator role may differ, and on language changes, as it looks the strings
  // up anew.
  if (model_) connect(model_, &SpaceModel::changed, this, [this] { refresh(); });
  followLanguage(this, [this] { refresh(); });
  refresh();
}

ConnectorBindingPage::~ConnectorBindingPage() = default;

std::optional<QString> ConnectorBindingPage::spaceId() {
  // The refresh() in the constructor already comes through here, so a page built with a model is
  // pinned to the account of that moment. The flag stops a second reading even if the first gave
  // no id.
  if (!spaceIdTaken_ && model_) {
    spaceIdTaken_ = true;
    spaceId_ = model_->accountId();
  }
  return spaceId_;
}

bool ConnectorBindingPage::current() {
  const std::optional<QString> space = spaceId();
  // Comparing the pinned id with the present one means that a switch from account A to B turns the
  // page off instead of letting it bind to B.
  return space && model_ && model_->accountId() == space && model_->spaceAdmin();
}

std::optional<QString> ConnectorBindingPage::message() const {
  if (!message_) return std::nullopt;
  return connectorBindingText(this, *message_);
}

void ConnectorBindingPage::setMessage(std::optional<ConnectorBindingText> message) {
  message_ = message;
  refresh();
}

void ConnectorBindingPage::refresh() {
  auto t = [this](CBT id) { return connectorBindingText(this, id); };
  const bool live = current();
  intro_->setText(t(CBT::Intro));
  intro_->setAccessibleName(intro_->text());
  space_->setText(spaceId().value_or(QString()));
  space_->setAccessibleName(space_->text());
  codeRow_->setLabel(t(CBT::PairingCode));
  code_->setAccessibleName(t(CBT::PairingCode));
  // Field and button share one condition, so the code cannot be edited while it is being looked
  // up, confirmed or approved.
  code_->setEnabled(!busy_ && live);
  progressBar_->setVisible(progress_);
  messageView_->setVisible(message_.has_value());
  if (message_) {
    messageView_->setTitle(t(*message_));
    messageView_->setAccessibleName(t(*message_));
  }
  // Shown whenever current() is false, which includes a changed account or a model that is gone.
  notAdmin_->setVisible(!live);
  notAdmin_->setText(t(CBT::NotAdmin));
  notAdmin_->setAccessibleName(notAdmin_->text());
  review_->setText(t(CBT::Review));
  review_->setAccessibleName(t(CBT::Review));
  review_->setEnabled(!busy_ && live);
}

QCoro::Task<void> ConnectorBindingPage::bindScanned(QString text) {
  QPointer<ConnectorBindingPage> self(this);
  if (!current()) co_return;
  std::pair<QString, std::optional<QString>> read;
  try {
    read = ConnectorBindingCode::read(text);
  } catch (const FormatError&) {
    setMessage(CBT::InvalidCode);
    co_return;
  }
  // Must be stored before _bind() runs: the field gets only the bare code, so _bind() finds no key
  // there and takes it from here.
  scanned_ = read;
  code_->setText(read.first);
  QCoro::Task<void> binding = _bind();
  co_await std::move(binding);
}

QCoro::Task<void> ConnectorBindingPage::_bind() {
  // The disabled field and button do not stop direct calls such as the one from bindScanned(), so
  // the conditions are tested here too. Nothing waits between this test and setting busy_, so two
  // triggers cannot both pass.
  if (busy_ || !current() || !spaceId()) co_return;
  QPointer<ConnectorBindingPage> self(this);
  QPointer<SpaceModel> model = model_;
  const QString space = *spaceId();
  busy_ = true;
  progress_ = true;
  message_.reset();
  refresh();
  // Ends the attempt: busy and progress cleared, the message (if any) shown.
  auto finish = [self](std::optional<ConnectorBindingText> message) {
    if (!self) return;
    self->busy_ = false;
    self->progress_ = false;
    self->message_ = message;
    self->refresh();
  };
  std::pair<QString, std::optional<QString>> read;
  try {
    read = ConnectorBindingCode::read(code_->text());
  } catch (const FormatError&) {
    finish(CBT::InvalidCode);
    co_return;
  }
  const QString code = read.first;
  // A link in the field brings its own key, which wins over a scanned one.
  std::optional<QString> key = read.second;
  // A scanned link's key goes with its code only while the field still holds that code.
  if (!key && scanned_ && scanned_->first == code) key = scanned_->second;

  std::optional<ConnectorApproval> approval;
  std::exception_ptr failure;
  QCoro::Task<ConnectorApproval> looking = model->lookupConnectorBinding(code, key);
  try {
    approval = co_await std::move(looking);
  } catch (...) {
    // Only stored for now: the checks on page and space come first, so a lookup that fails after
    // an account switch ends without a message.
    failure = std::current_exception();
  }
  // Messages of a failed lookup or approval.
  auto failed = [](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const FormatError&) {
      return CBT::InvalidCode;
    } catch (...) {
      // Other codes, such as a refusal for lack of rights, fall through to BindFailed.
      if (SpaceModel::failureCode(std::current_exception()) == QLatin1String("invalid_challenge"))
        return CBT::ExpiredCode;
    }
    return CBT::BindFailed;
  };
  if (!self) co_return;
  if (!self->current()) {
    finish(std::nullopt);
    co_return;
  }
  if (failure) {
    finish(failed(failure));
    co_return;
  }
  // The bar is hidden while the user decides, but busy_ stays set and keeps the field locked.
  progress_ = false;
  refresh();
  // Keys matter only if the Connector asks for the space key. With both missing, the Connector's
  // is reported first, so a typed code gives KeyNeedsLink.
  if (approval->wantsSpaceKey() && (approval->connectorKeyAbsent() || approval->spaceKeyAbsent())) {
    finish(approval->connectorKeyAbsent() ? CBT::KeyNeedsLink : CBT::NoSpaceKey);
    co_return;
  }
  auto t = [this](CBT id) { return connectorBindingText(this, id); };
  const bool wantsKey = approval->wantsSpaceKey();
  const QString title = wantsKey ? t(CBT::AuthorizeTitle) : t(CBT::Title);
  // The three-argument arg() fills all places in one pass, so a name containing "%2" is not
  // expanded again.
  const QString question = wantsKey ? t(CBT::AuthorizeMessage).arg(approval->name())
                                    : t(CBT::BindMessage).arg(approval->name(), space, code);
  const QString confirmLabel = wantsKey ? t(CBT::Authorize) : t(CBT::Review);
  QCoro::Task<bool> asking =
      showSettingsConfirm(this, t(CBT::Cancel), confirmLabel, question, title);
  const bool confirmed = co_await std::move(asking);
  if (!self) co_return;
  // The account or role may have changed while the dialog was open; no approval is sent then.
  if (!confirmed || !self->current()) {
    finish(std::nullopt);
    co_return;
  }
  progress_ = true;
  refresh();
  QCoro::Task<void> approving = model->approveConnectorBinding(*approval);
  try {
    co_await std::move(approving);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    finish(failed(failure));
    co_return;
  }
  // The result is set before the route closes, because openConnectorBinding() reads it right after
  // its wait.
  if (self->current()) {
    *result_ = true;
    finish(std::nullopt);
    closeAccountRoute(this);
    co_return;
  }
  finish(std::nullopt);
}

QCoro::Task<bool> openConnectorBinding(QWidget* context, QPointer<SpaceModel> model) {
  if (!model) co_return false;
  auto* page = new ConnectorBindingPage(model);
  // Shares ownership of the result, so it can still be read when the page is gone after the wait.
  const AccountRouteResult<bool> result = page->result();
  QCoro::Task<void> shown =
      pushAccountRoute(context, page, QStringLiteral("ConnectorBindingPage"), {});
  co_await std::move(shown);
  // Leaving the page without a binding leaves the result empty, which counts as false.
  const bool bound = result->value_or(false);
  co_return bound;
}

}  // namespace cdl
