#pragma once

#include <QLoggingCategory>

namespace cdl {

// Debug category "cinderlux.<area>", made once per area name.
const QLoggingCategory& logCategory(const char* area);

}  // namespace cdl

#define CDL_DEBUG(area) qCDebug(::cdl::logCategory(area))
#define CDL_INFO(area) qCInfo(::cdl::logCategory(area))
#define CDL_WARN(area) qCWarning(::cdl::logCategory(area))
