#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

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

}  // namespace cdl
