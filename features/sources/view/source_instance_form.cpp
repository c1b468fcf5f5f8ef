/*
 * Shows the form that adds or edits a media source and tells its opener whether it ended in a save
 * or a disconnect. A change in the controller queues one rebuild of the whole content, while an
 * edited address refreshes only the action row and the name hint, leaving the input in place.
 * runSave() awaits the controller, then onSaved where it applies, and closes the page only if both
 * agree. The page can be deleted during an await or before a timer fires, so such code holds a
 * QPointer and checks it before touching members.
 */
#include "features/sources/view/source_instance_form.h"

#include <QApplication>
#include <QCoroFuture>
#include <QEvent>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "core/async/detach.h"
#include "features/sources/view/source_routes.h"
#include "l10n/source_form_texts.h"
#include "l10n/source_page_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/follow_language.h"
#include "ui/components/form_actions.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

using SFT = SourceFormText;

bool formKindIsCloud(SourceKind kind) { return source_kind::oauth(kind); }

}  // namespace

// The base class is built before args_, so the title is picked from args before it is moved from.
SourceInstanceForm::SourceInstanceForm(SourceFormArgs args, QWidget* parent)
    : AppPage([title = args.initial ? SFT::EditTitle : SFT::AddTitle](
                  const QWidget* w) { return sourceFormText(w, title); },
              new SettingsListView, PageContextData{QStringLiteral("source_configuration")}, {},
              true, parent),
      args_(std::move(args)),
      result_(std::make_shared<QPromise<bool>>()) {
  setObjectName(QStringLiteral("SourceInstanceForm"));
  result_->start();
  QPointer<SourceInstanceForm> self(this);
  controller_ = new SourceFormController(
      args_.initial, args_.kind, args_.secret, args_.manager,
      [self](const QString& message) {
        if (self) self->onMessage(message);
      },
      args_.services, this);
  connect(controller_, &SourceFormController::changed, this, &SourceInstanceForm::scheduleRebuild);
  connect(controller_, &SourceFormController::addressEdited, this,
          &SourceInstanceForm::refreshAction);
  rebuild();
  followLanguage(this, [this] { rebuild(); });
}

// The opener may still be waiting, so a form destroyed without closing finishes the promise here.
SourceInstanceForm::~SourceInstanceForm() {
  controller_->dispose();
  settle();
}

// Several paths end here, but the first one decides: later changes to resultValue_ no longer reach
// the opener.
void SourceInstanceForm::settle() {
  if (settled_) return;
  settled_ = true;
  result_->addResult(resultValue_);
  result_->finish();
}

bool SourceInstanceForm::managed() const {
  return args_.initial && args_.initial->remote && args_.initial->remote->accountId;
}

// The kind is read live. With onSavedOnlyFor set to local, for example, switching the form to SMB
// makes this false.
bool SourceInstanceForm::bindsOnSave() const {
  return args_.onSaved && (!args_.onSavedOnlyFor || controller_->kind() == *args_.onSavedOnlyFor);
}

// closing_ is tested first because runSave() closes the page with saving_ still set. A running
// sign-in may be abandoned, other work may not.
bool SourceInstanceForm::mayLeave() const {
  if (closing_) return true;
  if (saving_) return false;
  return !controller_->busy() || controller_->signingIn();
}

// Only the first showing counts, so returning to the page does not ask again. The zero timer lets
// the show event finish before the folder dialog opens.
void SourceInstanceForm::showEvent(QShowEvent* event) {
  AppPage::showEvent(event);
  if (!firstShow_) return;
  firstShow_ = false;
  if (bindsOnSave() && controller_->kind() == SourceKind::local) {
    QPointer<SourceInstanceForm> self(this);
    QTimer::singleShot(0, this, [self] {
      if (self) detach(self->controller_->pickDirectory(), QStringLiteral("folder choice"));
    });
  }
}

void SourceInstanceForm::onMessage(const QString& message) {
  if (!bindsOnSave()) {
    showAppToast(this, message, FeedbackKind::Error);
    return;
  }
  error_ = message;
  scheduleRebuild();
}

// The value and closing_ must be set before the page is finished: the promise takes the value, and
// the leave check would otherwise refuse because of saving_.
void SourceInstanceForm::closeWith(bool result) {
  resultValue_ = result;
  closing_ = true;
  settle();
  // Pushed by route name, the page leaves its result with the route too.
  SourceRoutes::finish(this, std::any(result));
}

// Several changes in one turn give a single rebuild. The flag is cleared first, so a change raised
// during the rebuild queues another.
void SourceInstanceForm::scheduleRebuild() {
  if (rebuildQueued_) return;
  rebuildQueued_ = true;
  QPointer<SourceInstanceForm> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    self->rebuildQueued_ = false;
    self->rebuild();
  });
}

bool SourceInstanceForm::eventFilter(QObject* watched, QEvent* event) {
  // A rebuild that takes the focus from the old input must not count as the user leaving it, hence
  // the rebuilding_ test.
  if (watched == addressInput_ && event->type() == QEvent::FocusOut && !rebuilding_ &&
      !controller_->disposed())
    controller_->normalizeAddress(true);
  return AppPage::eventFilter(watched, event);
}

void SourceInstanceForm::rebuild() {
  rebuilding_ = true;
  // Keep the focus on the same input across a rebuild.
  QString focusedName;
  // The focus may sit on a widget inside a secret input, so the parents are walked up to the named
  // input. If the new content lacks that name, the focus is not restored.
  if (content_)
    for (QWidget* w = QApplication::focusWidget(); w && w != content_; w = w->parentWidget())
      if (qobject_cast<SettingsTextInput*>(w) || qobject_cast<SecretInput*>(w)) {
        focusedName = w->objectName();
        break;
      }
  auto* list = static_cast<SettingsListView*>(body());
  QWidget* old = content_;
  content_ = new QWidget;
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  QList<QWidget*> sections = identitySection();
  const SourceKind kind = controller_->kind();
  // Tested before the kind, so an account's source gets its credential section whatever its kind.
  if (managed())
    sections << managedCredentialSection();
  else if (formKindIsCloud(kind))
    sections << cloudSections();
  else if (kind == SourceKind::local)
    sections << localSections();
  else if (kind == SourceKind::plex)
    sections << plexSections();
  else if (kind == SourceKind::dlna)
    sections << dlnaSections();
  else
    sections << networkSections();
  for (QWidget* section : sections) column->addWidget(section);
  if (!error_.isEmpty()) {
    auto* error = new AppText(error_, AppTextRole::Small);
    error->setObjectName(QStringLiteral("source-form-error"));
    error->setWordWrap(true);
    error->setColorOverride([](const AppTheme& t) { return t.colors.destructive; });
    column->addWidget(error);
  }
  auto* slot = new QWidget;
  actionSlot_ = new QVBoxLayout(slot);
  actionSlot_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(slot);
  // The old row belongs to the old content and is retired with it; keeping the pointer would make
  // refreshAction() retire it a second time.
  actions_ = nullptr;
  refreshAction();
  list->addChild(content_);
  broadcastTheme(content_);
  if (old) retireWidget(old);
  if (!focusedName.isEmpty())
    if (QWidget* again = content_->findChild<QWidget*>(focusedName)) {
      if (auto* secret = qobject_cast<SecretInput*>(again))
        secret->field()->setFocus();
      else
        again->setFocus();
    }
  rebuilding_ = false;
}

void SourceInstanceForm::refreshAction() {
  if (nameInput_ && !managed()) nameInput_->setPlaceholderText(nameHint());
  if (!actionSlot_) return;
  SFT label = SFT::Save;
  if (managed())
    label = SFT::SignInAndConnect;
  else if (bindsOnSave())
    label = SFT::AddAndShowOnHome;
  else if (!controller_->editing())
    label = SFT::Add;
  // Stays empty when saving is not possible or already running, which leaves the button without an
  // action.
  std::function<void()> press;
  if (controller_->canSave() && !saving_) {
    QPointer<SourceInstanceForm> self(this);
    press = [self] {
      if (self) detach(self->runSave(), QStringLiteral("source save"));
    };
  }
  std::optional<FormStatus> status;
  if (controller_->busy() && !controller_->signingIn())
    status = FormStatus{FormStatusKind::busy, sourceFormText(this, SFT::Saving)};
  auto* actions =
      new FormActions({FormAction{sourceFormText(this, label), press, FormActionKind::primary,
                                  QStringLiteral("source-save")}},
                      status);
  if (actions_) {
    actionSlot_->removeWidget(actions_);
    retireWidget(actions_);
  }
  actions_ = actions;
  actionSlot_->addWidget(actions);
  broadcastTheme(actions);
}

QCoro::Task<void> SourceInstanceForm::runSave() {
  if (saving_) co_return;
  QPointer<SourceInstanceForm> self(this);
  // Set before the first await, so a second press returns at once and the page cannot be left
  // meanwhile.
  saving_ = true;
  error_.clear();
  rebuild();
  QCoro::Task<bool> saving = controller_->save();
  const bool saved = co_await std::move(saving);
  if (!self) co_return;
  bool close = saved;
  if (saved && bindsOnSave()) {
    // If onSaved answers false, the form stays open for another try although the connection is
    // already saved.
    QCoro::Task<bool> binding = args_.onSaved(controller_->id());
    close = co_await std::move(binding);
    if (!self) co_return;
  }
  if (close) {
    closeWith(true);
    co_return;
  }
  saving_ = false;
  scheduleRebuild();
}

QCoro::Task<void> SourceInstanceForm::runDisconnect() {
  QPointer<SourceInstanceForm> self(this);
  // The argument of value_or() is evaluated in any case, so initial() must hold a value even when
  // saved() does.
  const SourceConfig config = controller_->saved().value_or(*controller_->initial());
  // Removing the connection deletes its file sources with their scanned media: ask first.
  const int fileSources = args_.fileSourceCount ? args_.fileSourceCount(config.id) : 0;
  QCoro::Task<bool> asking = showSettingsConfirm(
      this, sourceFormText(this, SFT::Cancel), sourceFormText(this, SFT::Disconnect),
      sourceFormText(this, SFT::DisconnectText).arg(sourcePageFileSourceCount(this, fileSources)),
      sourceFormText(this, SFT::DisconnectQuestion), true);
  const bool confirmed = co_await std::move(asking);
  if (!self || !confirmed) co_return;
  QCoro::Task<bool> removing = controller_->disconnectCloud();
  const bool removed = co_await std::move(removing);
  if (self && removed) closeWith(true);
}

// Answers false without creating a form when there is no navigator. The context is not used after
// the await, so it may go away while the form is open.
QCoro::Task<bool> openSourceInstanceForm(QWidget* context, SourceFormArgs args, QString routeName) {
  AppNavigator* nav = AppNavigator::of(context);
  if (!nav) co_return false;
  auto* page = new SourceInstanceForm(std::move(args));
  QPointer<SourceInstanceForm> guard(page);
  QFuture<bool> done = page->result();
  nav->push(page, routeName, [guard] {
    if (!guard) return true;
    if (!guard->mayLeave()) return false;
    // The opener learns the result when the page leaves, not when it is deleted later.
    guard->settle();
    return true;
  });
  const bool result = co_await done;
  co_return result;
}

}  // namespace cdl
