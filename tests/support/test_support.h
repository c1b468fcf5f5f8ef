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

// The folder for screenshots and other artefacts a person looks at ($CDL_TEST_ARTIFACTS, else
// test-artifacts in the build tree); made when missing.
QString artifactsDir();

// Runs a program and gives its exit code; output goes to *out when given.
int runProgram(const QString& program, const QStringList& arguments, QByteArray* out = nullptr,
               const QByteArray& input = {});

// Runs SQL with the sqlite3 command line against a file (fixtures are not made by the code
// under test).
void sqlite3Cli(const QString& path, const QString& sql);
QString sqlite3CliQuery(const QString& path, const QString& sql);

// Spins the event loop until pred() holds or the time runs out; gives pred(). The default limit
// is generous so that a loaded machine only makes a passing test slower.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 30000);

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
