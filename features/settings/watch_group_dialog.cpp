/*
 * Builds the form for choosing a watch group and runs it as a modal dialog. The selector's item
 * data feeds group_, which in turn decides whether the name row shows, whether the confirm button
 * is enabled and what choice() returns. showWatchGroupDialog() reloads the groups, creates the
 * body, opens the dialog and only then binds the confirm button, which the dialog makes from the
 * button list. After each wait it checks that the context and the model still exist and that the
 * account is the same, and otherwise returns none.
 */
#include "features/settings/watch_group_dialog.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "capabilities/space/space_model.h"
#include "data/sync/sync_store.h"
#include "l10n/account_sync_texts.h"
#include "l10n/space_devices_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/input/secret_input.h"

namespace cdl {

namespace {

using SDT = SpaceDevicesText;

constexpr int kGroupNameLimit = 100;
const QString kDefaultGroupId = QStringLiteral("default");

// A missing key and a value that is not a string both give an empty string, so callers need no
// type check of their own.
QString groupRecordText(const OrderedJson& group, const char* key) {
  const auto found = group.find(key);
  return found != group.end() && found->is_string() ? fromStd(found->get<std::string>())
                                                    : QString();
}

AppText* groupDialogText(const QString& text, AppTextRole role, const QString& key,
                         QWidget* parent) {
  auto* label = new AppText(text, role, parent);
  label->setObjectName(key);
  label->setWordWrap(true);
  return label;
}

}  // namespace

const QString WatchGroupDialog::kNewGroup = QStringLiteral("new");

QString defaultGroupLabel(const QWidget* context) {
  return accountSyncText(context, AccountSyncText::DefaultWatchGroup);
}

// Without an initial group the dialog starts on creating a new one. The new id is drawn here and
// not in choice(), so repeated calls to choice() give the same id.
WatchGroupDialog::WatchGroupDialog(std::vector<OrderedJson> groups, const QString& suggestedName,
                                   const std::optional<QString>& details,
                                   const std::optional<QString>& initialGroup, QWidget* parent)
    : QWidget(parent), group_(initialGroup.value_or(kNewGroup)), newGroupId_(SyncStore::newId()) {
  setObjectName(QStringLiteral("watch-group-dialog"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  if (details)
    column->addWidget(
        groupDialogText(*details, AppTextRole::P, QStringLiteral("watch-group-details"), this));
  column->addWidget(groupDialogText(spaceDevicesText(this, SDT::GroupsIntro), AppTextRole::Muted,
                                    QStringLiteral("watch-group-intro"), this));

  const QString selectLabel = accountSyncText(this, AccountSyncText::WatchGroup);
  column->addWidget(
      groupDialogText(selectLabel, AppTextRole::Small, QStringLiteral("watch-group-label"), this));
  select_ = new QComboBox(this);
  select_->setObjectName(QStringLiteral("watch-group-select"));
  select_->setAccessibleName(selectLabel);
  select_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // A long group name is cut with an ellipsis instead of widening the dialog.
  select_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  // Works with the size policy above: the box asks for room for about 12 characters, however long
  // its items are.
  select_->setMinimumContentsLength(12);
  // Each item carries its group id as data. Selection goes by that id, so two groups with the same
  // name stay distinct.
  select_->addItem(spaceDevicesText(this, SDT::WatchIndependently), kNewGroup);
  select_->addItem(defaultGroupLabel(this), kDefaultGroupId);
  for (const OrderedJson& group : groups) {
    const QString id = groupRecordText(group, "watch_group_id");
    // "default" and "new" already have their items above. A record with the id "new" would also be
    // taken for a group yet to be created.
    if (id.isEmpty() || id == kDefaultGroupId || id == kNewGroup) continue;
    const QString name = groupRecordText(group, "name");
    select_->addItem(name, id);
    // The tooltip gives the full name where the box cuts it; count() - 1 is the item just added.
    select_->setItemData(select_->count() - 1, name, Qt::ToolTipRole);
  }
  // A group the list does not name keeps its place, under the lists' fallback name.
  if (select_->findData(group_) < 0) select_->addItem(selectLabel, group_);
  // The line above made sure that group_ has an item, so findData() does not return -1 here.
  select_->setCurrentIndex(select_->findData(group_));
  column->addWidget(select_);

  nameRow_ = new QWidget(this);
  auto* nameColumn = new QVBoxLayout(nameRow_);
  nameColumn->setContentsMargins(0, 0, 0, 0);
  nameColumn->setSpacing(6);
  const QString nameLabel = spaceDevicesText(this, SDT::GroupName);
  nameColumn->addWidget(groupDialogText(nameLabel, AppTextRole::Small,
                                        QStringLiteral("watch-group-name-label"), nameRow_));
  name_ = new SettingsTextInput(QString(), std::nullopt, nameRow_);
  name_->setObjectName(QStringLiteral("watch-group-name"));
  name_->setAccessibleName(nameLabel);
  name_->setMaxLength(kGroupNameLimit);
  // Cut by hand to the same limit as typed input: a suggestion of 130 characters keeps its first
  // 100.
  name_->setText(suggestedName.left(kGroupNameLimit));
  nameColumn->addWidget(name_);
  column->addWidget(nameRow_);

  // This note on changing groups appears only when the caller named a current group.
  if (initialGroup)
    column->addWidget(groupDialogText(spaceDevicesText(this, SDT::ChangeGroupNote),
                                      AppTextRole::Muted, QStringLiteral("watch-group-note"),
                                      this));
  nameRow_->setVisible(group_ == kNewGroup);
  // The dialog focuses its body when it opens: the name of a new group, else the choice.
  setFocusProxy(group_ == kNewGroup ? static_cast<QWidget*>(name_) : select_);

  // Connected after the initial index and name are set, so filling the form does not run these
  // handlers.
  connect(select_, &QComboBox::currentIndexChanged, this, [this](int index) {
    group_ = select_->itemData(index).toString();
    const bool naming = group_ == kNewGroup;
    // isVisibleTo() tells whether the row would show once the dialog does, so it also works before
    // the dialog is open. Going from one existing group to another leaves the row hidden and skips
    // the relayout. The row is switched first, so that the new size is measured with it.
    if (nameRow_->isVisibleTo(this) != naming) {
      nameRow_->setVisible(naming);
      relayout();
    }
    follow();
  });
  connect(name_, &QLineEdit::textChanged, this, [this] { follow(); });
}

bool WatchGroupDialog::canConfirm() const {
  // A name of only spaces trims to nothing and does not count.
  return group_ != kNewGroup || !name_->text().trimmed().isEmpty();
}

// Does not check the name itself: with "new" selected and a blank field it returns an empty name,
// so callers test canConfirm() first.
WatchGroupChoice WatchGroupDialog::choice() const {
  if (group_ == kNewGroup) return {newGroupId_, name_->text().trimmed()};
  return {group_, std::nullopt};
}

// Applies the current state at once, since the form may open with a blank name and no change
// signal would follow. The button is held by a QPointer, so follow() skips it after it is
// destroyed.
void WatchGroupDialog::bindConfirm(QAbstractButton* confirm) {
  confirm_ = confirm;
  follow();
}

void WatchGroupDialog::follow() {
  if (confirm_) confirm_->setEnabled(canConfirm());
}

void WatchGroupDialog::relayout() {
  // The form dialog sizes its card when it opens and when its window resizes: the name field
  // coming or going asks it to do that again.
  QWidget* card = parentWidget();
  // Climbs from the card through the overlay to the window, and does nothing if the body is not
  // nested that deep.
  QWidget* overlay = card ? card->parentWidget() : nullptr;
  QWidget* window = overlay ? overlay->parentWidget() : nullptr;
  if (!window) return;
  // Old and new size are equal because nothing was really resized; calling resize() with the same
  // size would send no event. sendEvent() delivers before it returns, so the event can live on the
  // stack.
  QResizeEvent same(window->size(), window->size());
  QCoreApplication::sendEvent(window, &same);
}

QCoro::Task<std::optional<WatchGroupChoice>> showWatchGroupDialog(
    QWidget* context, SpaceModel* model, QString title, QString confirmLabel, QString suggestedName,
    std::optional<QString> details, std::optional<QString> initialGroup) {
  std::optional<WatchGroupChoice> none;
  // The context and the model can both be destroyed during the waits below, so they are held by
  // pointers that turn null.
  QPointer<QWidget> view(context);
  QPointer<SpaceModel> space(model);
  if (!space) co_return none;
  // Remembered before the first wait, so that groups loaded for one account are not offered or
  // returned after a switch to another.
  const std::optional<QString> account = space->accountId();
  QCoro::Task<void> loading = space->loadWatchGroups();
  co_await std::move(loading);
  if (!view || !space || space->accountId() != account) co_return none;
  auto* body =
      new WatchGroupDialog(space->watchGroups(), suggestedName, details, initialGroup, view);
  QPointer<WatchGroupDialog> dialog(body);
  const QList<SettingsDialogButton> buttons{
      {accountSyncText(view, AccountSyncText::Cancel), int(AppButtonVariant::Ghost),
       QStringLiteral("watch-group-cancel")},
      {confirmLabel, int(AppButtonVariant::Primary), QStringLiteral("watch-group-confirm")}};
  // The task starts running when it is called, so the dialog can be put together before it is
  // awaited. That leaves room to find the confirm button and bind it while the dialog is open.
  QCoro::Task<int> asking = showSettingsFormDialog(view, title, body, buttons);
  if (dialog && dialog->parentWidget())
    dialog->bindConfirm(
        dialog->parentWidget()->findChild<QAbstractButton*>(QStringLiteral("watch-group-confirm")));
  const int chosen = co_await std::move(asking);
  // The dialog's widgets go soon after it closes: read the choice first.
  std::optional<WatchGroupChoice> result;
  // 1 is the confirm button's place in the list above, with Cancel at 0. canConfirm() is asked
  // again, so a blank new name gives none even if a confirmation gets this far.
  if (chosen == 1 && dialog && dialog->canConfirm()) result = dialog->choice();
  // Even a confirmed choice is dropped if the account changed while the dialog was open, since the
  // group belongs to the earlier one.
  if (!view || !space || space->accountId() != account) co_return none;
  co_return result;
}

}  // namespace cdl
