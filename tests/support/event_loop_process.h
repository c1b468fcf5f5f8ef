#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace cdl::test {

// Runs a program while this thread's event loop keeps turning (for clients of servers that live
// on this thread, such as curl or mpv against a loopback server). Gives the exit code, -1 when it
// did not start, crashed or ran out of time; stdout goes to *out, stderr to *err.
int runProgramWithEvents(const QString& program, const QStringList& arguments, QByteArray* out = nullptr,
                         QByteArray* err = nullptr, int timeoutMs = 120000,
                         const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

// curl against a loopback address: "-s -S" plus the given arguments; gives the exit code.
int curl(const QStringList& arguments, QByteArray* out = nullptr, QByteArray* err = nullptr);

}  // namespace cdl::test
