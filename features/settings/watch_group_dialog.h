#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

#include "core/util/json.h"

class QAbstractButton;
class QComboBox;
class QLineEdit;

namespace cdl {

class SpaceModel;

// What the watch group dialog chose: an existing group (`name` none), or a group to create
// under the dialog's new id with its trimmed name.
struct WatchGroupChoice {
  QString id;
  std::optional<QString> name;
};

// The label of the default group, "Default watch group", in the language above context.
QString defaultGroupLabel(const QWidget* context);

// The body of the watch group dialog: the details, the fixed note on groups, the selector
// ("watch-group-select") and, while "new" is chosen, the new group's name ("watch-group-name").
// Each dialog proposes a new group id of its own, drawn once when it is made.
class WatchGroupDialog : public QWidget {
  Q_OBJECT
 public:
  // The selector value of a group yet to be created; never a group id.
  static const QString kNewGroup;

  WatchGroupDialog(std::vector<OrderedJson> groups, const QString& suggestedName,
                   const std::optional<QString>& details,
                   const std::optional<QString>& initialGroup, QWidget* parent = nullptr);

  // The selected value: a group id or kNewGroup.
  QString group() const { return group_; }
  const QString& newGroupId() const { return newGroupId_; }
  QComboBox* selector() const { return select_; }
  QLineEdit* nameField() const { return name_; }
  // A group other than "new" is chosen, or the trimmed name is not empty.
  bool canConfirm() const;
  WatchGroupChoice choice() const;
  // Follows canConfirm() from now on.
  void bindConfirm(QAbstractButton* confirm);

 private:
  void follow();
  void relayout();

  QString group_;
  QString newGroupId_;
  QComboBox* select_ = nullptr;
  QWidget* nameRow_ = nullptr;
  QLineEdit* name_ = nullptr;
  QPointer<QAbstractButton> confirm_;
};

// Reloads the watch groups (their failure reaches the caller), then asks in a modal dialog
// with the buttons "Cancel" and confirmLabel ("watch-group-confirm"). None when the dialog is
// cancelled or dismissed, when context is gone, or when the account changed meanwhile.
QCoro::Task<std::optional<WatchGroupChoice>> showWatchGroupDialog(
    QWidget* context, SpaceModel* model, QString title, QString confirmLabel, QString suggestedName,
    std::optional<QString> details = std::nullopt,
    std::optional<QString> initialGroup = std::nullopt);

}  // namespace cdl
