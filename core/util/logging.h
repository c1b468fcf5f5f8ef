#pragma once

#include <QLoggingCategory>
#include <QString>

#include <exception>

namespace cdl {

// Debug category "cinderlux.<area>", made once per area name.
const QLoggingCategory& logCategory(const char* area);

// The exception being handled, for a log line: a std::exception's what() (error texts hold no
// secrets), "unknown exception" for anything else. Call only inside a catch block.
QString currentExceptionText();

// The same text for a caught exception kept as a pointer; empty for a null one.
QString exceptionText(const std::exception_ptr& error);

}  // namespace cdl

#define CDL_DEBUG(area) qCDebug(::cdl::logCategory(area))
#define CDL_INFO(area) qCInfo(::cdl::logCategory(area))
#define CDL_WARN(area) qCWarning(::cdl::logCategory(area))
