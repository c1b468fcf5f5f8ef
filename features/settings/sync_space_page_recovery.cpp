// The recovery key dialog, recovery with a key, and secrets on the clipboard.
#include <QClipboard>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "features/settings/sync_space_page.h"
#include "features/settings/sync_space_widgets.h"
#include "l10n/sync_space_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_toast.h"
#include "ui/theme/app_theme.h"

namespace cdl {

namespace {

using RT = SyncSpaceText;

// ---- the clipboard ---------------------------------------------------------------------------

struct SecretClipboardState {
  // The timer belongs to the application object; the QPointer turns null when it is destroyed,
  // which copySecretToClipboard() tests before using it.
  QPointer<QTimer> timer;
  // Only a digest of what was copied stays in memory while the clear is pending.
  QByteArray digest;
};

// There is one clipboard, so there is one state: copying, clearing and asking for the pending
// timer all work on this object.
SecretClipboardState& secretClipboard() {
  static SecretClipboardState state;
  return state;
}

QByteArray secretDigest(const QString& text) {
  return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
}

// Runs when the timer ends. The clipboard is emptied only if its present text has the same digest
// as the secret copied last, so the comparison needs no copy of the secret.
void clearCopiedSecret() {
  SecretClipboardState& state = secretClipboard();
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QMimeData* shown = clipboard->mimeData();
  // Something copied since is the user's, and stays.
  if (!state.digest.isEmpty() && shown && shown->hasText() &&
      secretDigest(shown->text()) == state.digest)
    clipboard->clear();
  // Dropped whether or not the clipboard was cleared: the timer has run out, and nothing is left
  // to compare.
  state.digest.clear();
}

// ---- the recovery key dialog -------------------------------------------------------------------

// The dialog's body; its state lives here, so everything it does ends with it.
class RecoveryKeyView : public QWidget {
 public:
  RecoveryKeyView(std::shared_ptr<SpaceModel> space, std::optional<QString> key)
      : space_(std::move(space)), key_(std::move(key)), owner_(space_->accountId()) {
    setObjectName(QStringLiteral("sync-space-recovery-dialog"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(12);
    // This first call comes before the dialog has taken the view in, so window() is the view
    // itself and the search for the dialog's button finds nothing. Later calls reach the button.
    rebuild();
  }

 private:
  // Replaces the whole content from key_, busy_ and failed_, so a change of state only has to set
  // these and call this. column_ stays and receives the new content.
  void rebuild() {
    if (content_) retireWidget(content_);
    content_ = new QWidget;
    auto* lines = new QVBoxLayout(content_);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(12);
    auto t = [this](RT id) { return syncSpaceText(this, id); };
    lines->addWidget(syncSpaceLabel(t(RT::RecoveryIntro), AppTextRole::P,
                                    QStringLiteral("sync-space-recovery-intro")));
    if (key_) {
      // Read by a screen reader only when asked: the key is no name.
      lines->addWidget(syncSpaceLongText(*key_, t(RT::RecoveryKey),
                                         QStringLiteral("sync-space-recovery-key"), 2));
    } else {
      lines->addWidget(syncSpaceLabel(t(RT::NoRecoveryKey), AppTextRole::Muted,
                                      QStringLiteral("sync-space-recovery-missing")));
    }
    if (failed_) lines->addWidget(syncSpaceFailure(this));
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch(1);
    if (key_) {
      auto* copy = syncSpaceButton(t(RT::CopyKey), AppButtonVariant::Ghost,
                                   QStringLiteral("sync-space-recovery-copy"));
      connect(copy, &QAbstractButton::clicked, this, [this] {
        if (!key_) return;
        copySecretToClipboard(*key_);
        showAppToast(this, syncSpaceText(this, RT::KeyCopied), FeedbackKind::Success);
      });
      actions->addWidget(copy);
    }
    auto* replace = syncSpaceButton(t(RT::ReplaceKey), AppButtonVariant::Outline,
                                    QStringLiteral("sync-space-recovery-replace"));
    replace->setEnabled(!busy_);
    connect(replace, &QAbstractButton::clicked, this,
            [this] { detach(replaceKey(), QStringLiteral("recovery key replacement")); });
    actions->addWidget(replace);
    lines->addLayout(actions);
    column_->addWidget(content_);
    broadcastTheme(content_);
    // The dialog's own button closes it: not while a replacement runs.
    if (QWidget* dialog = window())
      if (auto* saved =
              dialog->findChild<QAbstractButton*>(QStringLiteral("sync-space-recovery-saved")))
        saved->setEnabled(!busy_);
  }

  // The account may change while a dialog or a request is awaited; replaceKey() asks this again
  // after each.
  bool sameAccount() const { return space_->accountId() == owner_; }

  // Asks first, then has the model make a new key and shows it in place of the old one. The
  // failure, if any, is shown in the same dialog, with the old key still there.
  QCoro::Task<void> replaceKey() {
    if (busy_) co_return;
    // The dialog, and this view with it, can be gone after either await, so members are touched
    // only once self has been checked.
    QPointer<RecoveryKeyView> self(this);
    std::shared_ptr<SpaceModel> space = space_;
    auto t = [this](RT id) { return syncSpaceText(this, id); };
    QCoro::Task<bool> asking = showSettingsConfirm(this, t(RT::Cancel), t(RT::ReplaceKey),
                                                   t(RT::ReplaceMessage), t(RT::ReplaceKey));
    const bool confirmed = co_await std::move(asking);
    // Until here nothing has changed: a refusal, a closed dialog or another account ends this
    // without a new key being requested.
    if (!confirmed || !self || !self->sameAccount()) co_return;
    // The rebuild that follows disables both the replace button and the dialog's closing button,
    // so the dialog is not closed by that button before the new key is shown.
    busy_ = true;
    failed_ = false;
    rebuild();
    // Stays empty when the request throws, and that is how the code below knows of the failure.
    std::optional<QString> rotated;
    QCoro::Task<QString> rotating = space->rotateRecovery();
    try {
      rotated = co_await std::move(rotating);
    } catch (...) {
      CDL_WARN("sync") << "The recovery key was not replaced:"
                       << SpaceModel::failureCode(std::current_exception());
    }
    if (!self) co_return;
    // Without a new key the failure is shown. With one, it is shown only if the account is still
    // the same; after a change of account key_ is left alone.
    if (!rotated) {
      failed_ = true;
    } else if (sameAccount()) {
      key_ = rotated;
    }
    busy_ = false;
    rebuild();
  }

  // Must stay declared before owner_, whose initialiser reads it: members are initialised in the
  // order of their declaration.
  std::shared_ptr<SpaceModel> space_;
  std::optional<QString> key_;
  std::optional<QString> owner_;
  bool busy_ = false;
  bool failed_ = false;
  QVBoxLayout* column_;
  QWidget* content_ = nullptr;
};

}  // namespace

void copySecretToClipboard(const QString& secret, int clearAfterMs) {
  SecretClipboardState& state = secretClipboard();
  // The clipboard takes ownership in setMimeData(), so this is not deleted here.
  auto* data = new QMimeData;
  data->setText(secret);
  // Clipboard managers keep no history of it.
  data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  QGuiApplication::clipboard()->setMimeData(data);
  // A second copy overwrites the digest, so only the latest secret is recognised when the timer
  // ends.
  state.digest = secretDigest(secret);
  // Made on the first copy and used again afterwards. With the application as parent it outlives
  // the dialog the secret was copied from, so the clear still happens after that dialog closes.
  if (!state.timer) {
    state.timer = new QTimer(QCoreApplication::instance());
    state.timer->setObjectName(QStringLiteral("secret-clipboard-clear"));
    state.timer->setSingleShot(true);
    QObject::connect(state.timer, &QTimer::timeout, state.timer, [] { clearCopiedSecret(); });
  }
  // Starting a running timer begins its time anew: with the default, a copy at 0 s and another at
  // 40 s lead to one clear at 100 s.
  state.timer->start(clearAfterMs);
}

QTimer* pendingSecretClear() {
  SecretClipboardState& state = secretClipboard();
  // A single-shot timer is inactive once it has fired, so this is null again after the clear
  // although the timer object still exists.
  return state.timer && state.timer->isActive() ? state.timer.data() : nullptr;
}

QCoro::Task<void> showSyncRecoveryKey(QWidget* context, std::shared_ptr<SpaceModel> space,
                                      std::optional<QString> initialKey) {
  // Reading the key is awaited, and the context may be deleted meanwhile; the raw pointer could
  // not show that.
  QPointer<QWidget> view(context);
  const std::optional<QString> owner = space->accountId();
  std::optional<QString> key = initialKey;
  if (!key) {
    QCoro::Task<std::optional<QString>> reading = space->recoveryKey();
    key = co_await std::move(reading);
  }
  if (!view || space->accountId() != owner) co_return;
  // The key may still be none if the device holds none; the body then shows a note in place of the
  // key and has no copy button.
  auto* body = new RecoveryKeyView(space, key);
  const QString saved = syncSpaceText(view, RT::SavedKey);
  // RecoveryKeyView::rebuild() finds this button by its object name to disable it during a
  // replacement, so the name must be the same in both places.
  QList<SettingsDialogButton> buttons{
      {saved, int(AppButtonVariant::Primary), QStringLiteral("sync-space-recovery-saved")}};
  QCoro::Task<int> showing =
      showSettingsFormDialog(view, syncSpaceText(view, RT::RecoveryKey), body, buttons, 520, 420);
  co_await std::move(showing);
}

QCoro::Task<bool> recoverSyncSpace(QWidget* context, std::shared_ptr<SpaceModel> space,
                                   bool reactivate) {
  QPointer<QWidget> view(context);
  if (!view) co_return false;
  // Taken before the dialog opens, so recover() is given the account that was current when the
  // user was asked, even if it changes while the key is typed.
  const std::optional<QString> owner = space->accountId();
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  const QString label = syncSpaceText(view, RT::RecoveryKey);
  column->addWidget(
      syncSpaceLabel(label, AppTextRole::Small, QStringLiteral("sync-space-recovery-input-label")));
  auto* input = new QPlainTextEdit;
  input->setObjectName(QStringLiteral("sync-space-recovery-input"));
  input->setAccessibleName(label);
  // Tab moves on to the buttons; otherwise it would put a tab character into the key.
  input->setTabChangesFocus(true);
  input->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                             Qt::ImhSensitiveData);
  const int line = input->fontMetrics().lineSpacing();
  // Room for three to five lines: with a line spacing of 20 pixels the height runs from 76 to 116.
  input->setMinimumHeight(3 * line + 16);
  input->setMaximumHeight(5 * line + 16);
  column->addWidget(input);
  // The dialog's widgets are gone when it completes: the text is kept as it is typed.
  auto typed = std::make_shared<QString>();
  // The lambda holds its own reference to the string, and the function holds another, so the text
  // outlives the input. If nothing is typed, the string stays empty.
  QObject::connect(input, &QPlainTextEdit::textChanged, input,
                   [input, typed] { *typed = input->toPlainText(); });
  const QString title = syncSpaceText(view, RT::RecoverWithKey);
  // The order matters: the confirming button is the second, and the test below takes only 1 as a
  // yes.
  QList<SettingsDialogButton> buttons{
      {syncSpaceText(view, RT::Cancel), int(AppButtonVariant::Ghost),
       QStringLiteral("sync-space-recover-cancel")},
      {title, int(AppButtonVariant::Primary), QStringLiteral("sync-space-recover-confirm")}};
  QCoro::Task<int> asking = showSettingsFormDialog(view, title, body, buttons);
  const int chosen = co_await std::move(asking);
  if (chosen != 1) co_return false;
  // A pasted key often brings spaces or a line break at its ends; these go, while anything inside
  // the text stays as typed.
  const QString recoveryKey = typed->trimmed();
  QCoro::Task<void> recovering = space->recover(recoveryKey, owner, reactivate);
  co_await std::move(recovering);
  co_return true;
}

}  // namespace cdl
