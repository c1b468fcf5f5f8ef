#pragma once

#include <QString>

namespace cdl {

// Row and task ids: the current time in microseconds, a hyphen and a random 32-bit number.
QString newRowId();

}  // namespace cdl
