#pragma once

#include <QStringList>

namespace cdl::test {

// Collects the log lines that start with one of the prefixes (e.g. the "DIAG smb " lines) until
// stopLogCapture(); the lines still reach the previous handler.
void startLogCapture(const QStringList& prefixes);
void stopLogCapture();
// The lines collected since the last call.
QStringList takeLogLines();

}  // namespace cdl::test
