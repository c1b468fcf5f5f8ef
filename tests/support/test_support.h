#pragma once

#include <QCoroTask>
#include <QDir>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <exception>
#include <functional>
#include <optional>

#include "core/l10n/text_language.h"

namespace cdl::test {

// Sets the process's text language for one test and puts the previous one back.
class ScopedTextLanguage {
 public:
  explicit ScopedTextLanguage(TextLanguage language) : previous_(currentTextLanguage()) {
    setTextLanguage(language);
  }
  ~ScopedTextLanguage() { setTextLanguage(previous_); }
  ScopedTextLanguage(const ScopedTextLanguage&) = delete;
  ScopedTextLanguage& operator=(const ScopedTextLanguage&) = delete;

 private:
  TextLanguage previous_;
};

namespace detail {
// QCoro::waitFor never returns when the task throws; these catch inside the awaited task instead.
template <typename T>
QCoro::Task<std::optional<T>> captured(QCoro::Task<T> task, std::exception_ptr* error) {
  try {
    co_return co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
  co_return std::nullopt;
}
inline QCoro::Task<bool> capturedVoid(QCoro::Task<void> task, std::exception_ptr* error) {
  try {
    co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
  co_return true;
}
}  // namespace detail

// Runs a task to completion on this thread's event loop and gives its result, or rethrows its
// exception (tests only).
template <typename T>
T run(QCoro::Task<T>&& task) {
  std::exception_ptr error;
  auto result = QCoro::waitFor(detail::captured<T>(std::move(task), &error));
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}
inline void run(QCoro::Task<void>&& task) {
  std::exception_ptr error;
  QCoro::waitFor(detail::capturedVoid(std::move(task), &error));
  if (error) std::rethrow_exception(error);
}

// A fresh temporary directory below the build tree, removed when it goes out of scope.
QTemporaryDir makeTempDir();
// Handles events until this process holds no file below folder open whose name matches names
// (by default a SQLite database's "-wal" and "-shm" files): connections that close on their own
// threads (the library's writer and readers) have closed, so the folder can go. False after the
// time, naming the files still open.
bool waitDatabasesClosed(const QString& folder, int timeoutMs = 10000,
                         const QStringList& names = {QStringLiteral("*-wal"), QStringLiteral("*-shm")});

// The folder for screenshots and other artefacts a person looks at ($CDL_TEST_ARTIFACTS, else
// test-artifacts in the build tree); made when missing.
QString artifactsDir();

// Writes `bytes` as the whole file at `path`; false when it could not.
bool writeFile(const QString& path, const QByteArray& bytes);

// Runs a program and gives its exit code; output goes to *out when given.
int runProgram(const QString& program, const QStringList& arguments, QByteArray* out = nullptr,
               const QByteArray& input = {});

// Fills `dir` with what `bash script dir arguments...` makes, as runProgram would, but runs the
// script once per build tree: the first test process runs it into a folder of its own below
// $CDL_TEST_TMP (the others wait for it) and every call copies that folder's files. The script
// must make the same files in any folder; a change to it or to the arguments makes them again.
// Gives the script's exit code; its output goes to *out when given.
int runMediaScript(const QString& script, const QString& dir, const QStringList& arguments = {},
                   QByteArray* out = nullptr);

// Runs SQL with the sqlite3 command line against a file (fixtures are not made by the code
// under test).
void sqlite3Cli(const QString& path, const QString& sql);
QString sqlite3CliQuery(const QString& path, const QString& sql);

// Handles events until pred() holds or the time runs out; gives pred(). pred() runs at once,
// then again after pauses growing to 10 ms, or to twice its own last run (at most 100 ms) when
// that is longer, so that a costly check takes a smaller share of the wait. The default limit is
// generous so that a loaded machine only makes a passing test slower.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 30000);

// Processes other than this one and its ancestors that hold its standard output or error open
// for writing, when that is a pipe (the test runner's): the runner waits for the end of a test's
// output, so a child left behind with it keeps the runner waiting until that child ends. Empty
// when neither is a pipe.
QList<qint64> strayOutputWriters();

// What a run of this test program's own tests gave: whether it ended in time, and then its
// exit code and merged output.
struct InnerTestRun {
  bool finished = false;
  int exitCode = -1;
  QString log;
  // Ended in time, with code 0, and passed exactly one test.
  bool passedOne() const;
};
// Runs this test program again with `env`, selecting `filter`: the outer half of a test whose
// inner half needs a display or a process of its own.
InnerTestRun runInnerTests(const QString& filter, const QProcessEnvironment& env, int timeoutMs);

}  // namespace cdl::test
