#pragma once

#include <QString>
#include <QStringList>

namespace cdl {

// The calling thread's stack as demangled function names, innermost first, without this
// function's own frame. Frames without a symbol are given as "module+0xoffset".
QStringList callStackFrames(int skip = 0);

// The same frames, numbered one per line, for error reports.
QString currentStackTrace(int skip = 0);

}  // namespace cdl
