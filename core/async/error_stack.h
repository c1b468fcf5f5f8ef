#pragma once

#include <QString>
#include <exception>
#include <optional>

namespace cdl {

// Errors that cross a worker boundary are rethrown as the same object; the stack text of the
// thread where they were raised travels beside them. The most recent errors keep their text.
void attachErrorStack(const std::exception_ptr& error, const QString& stack);

// The stack text attached to this very error object, if any.
std::optional<QString> errorStack(const std::exception& error);

}  // namespace cdl
