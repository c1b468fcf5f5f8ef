/*
 * Opens the feedback form and carries a report from it to the sender. openUserFeedback() first
 * runs the stored availability check, then pushes a page that holds its own copy of the stored
 * sender. The input fields stay in place while the page lives, but the row with buttons and status
 * is rebuilt by refreshActions() from sending_, status_ and statusIsError_, so these must be set
 * before that call. submit() turns the page busy, awaits the sender, and then either pops the page
 * or makes it usable again with an error message.
 */
#include "features/settings/user_feedback.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QVBoxLayout>

#include "core/async/detach.h"
#include "data/diagnostics/diagnostics.h"
#include "l10n/ui_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/follow_language.h"
#include "ui/components/form_actions.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

// Returns the stored function by reference, so setFeedbackServiceForTesting() can replace it in
// place. The default asks diagnosticsClientRunning() at each call, so a client started later is
// noticed.
std::function<bool()>& feedbackEnabled() {
  static std::function<bool()> enabled = [] { return diagnosticsClientRunning(); };
  return enabled;
}

FeedbackSender& feedbackSender() {
  static FeedbackSender sender = [](QString message, QString name, QString email) {
    return sendUserFeedback(std::move(message), std::move(name), std::move(email));
  };
  return sender;
}

// Stacks a label over a field in a new box; adding the field to the layout makes the box its
// parent. The buddy link ties the label to the field, so one can be found from the other.
QWidget* labelled(LocalizedText label, QWidget* field) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* text = new AppText(QString(), AppTextRole::Small, box);
  followText(text, std::move(label));
  text->setBuddy(field);
  column->addWidget(text);
  column->addWidget(field);
  return box;
}

}  // namespace

void setFeedbackServiceForTesting(std::function<bool()> enabled, FeedbackSender sender) {
  // An empty function puts the default back, so passing two empty ones undoes an earlier
  // replacement.
  feedbackEnabled() = enabled ? std::move(enabled) : [] { return diagnosticsClientRunning(); };
  feedbackSender() = sender ? std::move(sender) : [](QString m, QString n, QString e) {
    return sendUserFeedback(std::move(m), std::move(n), std::move(e));
  };
}

void openUserFeedback(QWidget* context) {
  // The first pair of parentheses fetches the stored function, the second runs it.
  if (!feedbackEnabled()()) {
    showAppToast(context, uiText(context, UiText::FeedbackUnavailable), FeedbackKind::Error);
    return;
  }
  AppNavigator* navigator = AppNavigator::of(context);
  if (!navigator) return;
  navigator->push(new UserFeedbackPage(feedbackSender(), context->window()),
                  QStringLiteral("UserFeedbackPage"));
}

UserFeedbackPage::UserFeedbackPage(FeedbackSender sender, QWidget* parent)
    : AppPage(uiTextOf(UiText::UserFeedback), new SettingsListView,
              PageContextData{QStringLiteral("user_feedback")}, {}, true, parent),
      sender_(std::move(sender)) {
  setObjectName(QStringLiteral("UserFeedbackPage"));
  // Detaches the page from the widget passed in as parent, which from here on serves only as the
  // context for looking up texts.
  setParent(nullptr);
  description_ = new QPlainTextEdit;
  description_->setObjectName(QStringLiteral("feedback-description"));
  description_->setPlaceholderText(uiText(parent, UiText::FeedbackPlaceholder));
  description_->setAccessibleName(uiText(parent, UiText::FeedbackDescription));
  // Tab moves on to the next field instead of typing a tab character.
  description_->setTabChangesFocus(true);
  description_->setMinimumHeight(140);
  name_ = new SettingsTextInput(QString());
  name_->setObjectName(QStringLiteral("feedback-name"));
  name_->setAccessibleName(uiText(parent, UiText::NameOptional));
  email_ = new SettingsTextInput(uiText(parent, UiText::EmailPlaceholder));
  email_->setObjectName(QStringLiteral("feedback-email"));
  email_->setAccessibleName(uiText(parent, UiText::EmailOptional));
  // A fixed slot in the list: refreshActions() swaps the row inside it, so the row keeps its place
  // below the fields.
  actionsHolder_ = new QWidget;
  new QVBoxLayout(actionsHolder_);
  actionsHolder_->layout()->setContentsMargins(0, 0, 0, 0);
  // A function rather than a finished string, so that both parts can be read again in another
  // language.
  auto required = [](const QWidget* w) {
    return uiText(w, UiText::FeedbackDescription) + uiText(w, UiText::FeedbackRequired);
  };
  auto* section =
      new SettingsSection({}, {labelled(required, description_),
                               labelled(uiTextOf(UiText::NameOptional), name_),
                               labelled(uiTextOf(UiText::EmailOptional), email_)});
  // The cast relies on the SettingsListView that the initialiser list hands to AppPage as the
  // body.
  auto* list = static_cast<SettingsListView*>(body());
  list->addChild(section);
  list->addChild(actionsHolder_);
  refreshActions();
  // The visible labels are left out, since labelled() gave them to followText(). Placeholders,
  // accessible names and button texts are plain strings and have to be set again here.
  followLanguage(this, [this] {
    description_->setPlaceholderText(uiText(this, UiText::FeedbackPlaceholder));
    description_->setAccessibleName(uiText(this, UiText::FeedbackDescription));
    name_->setAccessibleName(uiText(this, UiText::NameOptional));
    email_->setPlaceholderText(uiText(this, UiText::EmailPlaceholder));
    email_->setAccessibleName(uiText(this, UiText::EmailOptional));
    refreshActions();
  });
}

void UserFeedbackPage::refreshActions() {
  // The first call comes from the constructor, when actions_ is still null and there is no old row
  // to retire.
  if (actions_) {
    retireWidget(actions_);
  }
  // While a send is running both functions stay empty, so neither button can start a second
  // submit() or pop the page.
  std::function<void()> onSend, onCancel;
  if (!sending_) {
    onSend = [this] { detach(submit(), QStringLiteral("user feedback")); };
    onCancel = [this] {
      if (AppNavigator* nav = AppNavigator::of(this)) nav->maybePop();
    };
  }
  std::optional<FormStatus> status;
  // Busy wins over a stored message; with neither, the row is built without a status.
  if (sending_)
    status = FormStatus{FormStatusKind::busy, {}};
  else if (!status_.isEmpty())
    status = FormStatus{statusIsError_ ? FormStatusKind::error : FormStatusKind::success, status_};
  actions_ =
      new FormActions({FormAction{uiText(this, UiText::Cancel), onCancel, FormActionKind::secondary,
                                  QStringLiteral("feedback-cancel")},
                       FormAction{uiText(this, UiText::SendFeedback), onSend,
                                  FormActionKind::primary, QStringLiteral("feedback-send")}},
                      status);
  actionsHolder_->layout()->addWidget(actions_);
  broadcastTheme(actions_);
}

QCoro::Task<void> UserFeedbackPage::submit() {
  // The page can be destroyed while the send is awaited; self then turns null, whereas this would
  // dangle.
  QPointer<UserFeedbackPage> self(this);
  // A description of only spaces or line breaks becomes empty here and is refused like a blank
  // one.
  const QString message = description_->toPlainText().trimmed();
  if (message.isEmpty()) {
    status_ = uiText(this, UiText::FeedbackMissing);
    statusIsError_ = true;
    refreshActions();
    co_return;
  }
  // Set before refreshActions(), which reads it to show the busy state and to withhold the button
  // callbacks.
  sending_ = true;
  status_.clear();
  refreshActions();
  QCoro::Task<bool> sending = sender_(message, name_->text().trimmed(), email_->text().trimmed());
  bool sent = false;
  // An exception from the awaited send counts as a refusal, so both end in the same failure
  // message.
  try {
    sent = co_await std::move(sending);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    sent = false;
  }
  if (!self) co_return;
  self->sending_ = false;
  if (sent) {
    // The toast goes to the window, not to the page, because the page is asked to pop right after.
    QWidget* window = self->window();
    showAppToast(window, uiText(self, UiText::FeedbackThanks), FeedbackKind::Success);
    if (AppNavigator* nav = AppNavigator::of(self)) nav->maybePop();
    co_return;
  }
  // The fields are not touched, so the typed text is still there for another try, and the rebuilt
  // row has its callbacks again.
  self->status_ = uiText(self, UiText::FeedbackFailed);
  self->statusIsError_ = true;
  self->refreshActions();
}

}  // namespace cdl
