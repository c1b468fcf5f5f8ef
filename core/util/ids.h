#pragma once

#include <QByteArray>
#include <QString>

namespace cdl {

// Row and task ids: the current time in microseconds, a hyphen and a random 32-bit number.
QString newRowId();
// The same id as its text in UTF-8 (ASCII), for writers that bind it as such.
QByteArray newRowIdUtf8();

// A random version-4 UUID in lower-case 8-4-4-4-12 form, from the system's secure generator.
QString newUuid();

}  // namespace cdl
