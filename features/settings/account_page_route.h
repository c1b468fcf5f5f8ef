#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/input/ordered_autofill_group.h"

class QLineEdit;
class QWidget;

namespace cdl {

// The result a routed account page leaves behind: the entry that pushed the page keeps a copy
// and reads it once the page has left the stack (none: closed without a result).
template <typename T>
using AccountRouteResult = std::shared_ptr<std::optional<T>>;

// Pushes page on the navigator of context under name; back navigation asks mayLeave first.
// Completes once the page has left the stack (at once, with the page deleted, when no navigator
// hosts context).
QCoro::Task<void> pushAccountRoute(QWidget* context, QWidget* page, QString name,
                                   std::function<bool()> mayLeave);

// Pops page when it is the top of its navigator; the caller has made mayLeave true.
void closeAccountRoute(QWidget* page);

// A line edit of an account form as autofill sees it: its key and hints.
class LineEditAutofill : public AutofillClient {
 public:
  LineEditAutofill(QLineEdit* field, QString id, QStringList hints);
  QString autofillId() const override;
  AutofillConfiguration configuration() const override;
  void autofill(const QString& value) override;

 private:
  QPointer<QLineEdit> field_;
  QString id_;
  QStringList hints_;
};

// The fields of one account page as one autofill group, in the order they were added. No
// platform of this build saves credentials, so closing the page commits nothing further.
class AccountAutofill {
 public:
  void add(QLineEdit* field, const QString& id, QStringList hints);
  OrderedAutofillGroup& group() { return group_; }

 private:
  std::vector<std::unique_ptr<LineEditAutofill>> clients_;
  OrderedAutofillGroup group_;
};

}  // namespace cdl
