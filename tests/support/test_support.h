#pragma once

#include <QCoroTask>
#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <QStringList>
#include <functional>

namespace cdl::test {

// Runs a task to completion on this thread's event loop and gives its result (tests only).
template <typename T>
T run(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}
inline void run(QCoro::Task<void>&& task) { QCoro::waitFor(std::move(task)); }

// A fresh temporary directory below the build tree, removed when it goes out of scope.
QTemporaryDir makeTempDir();

// Runs a program and gives its exit code; output goes to *out when given.
int runProgram(const QString& program, const QStringList& arguments, QByteArray* out = nullptr,
               const QByteArray& input = {});

// Runs SQL with the sqlite3 command line against a file (fixtures are not made by the code
// under test).
void sqlite3Cli(const QString& path, const QString& sql);
QString sqlite3CliQuery(const QString& path, const QString& sql);

// Spins the event loop until pred() holds or the time runs out; gives pred().
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

}  // namespace cdl::test
