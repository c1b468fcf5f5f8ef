/*
 * Passes the library's directory and configuration requests on to the storage and configuration
 * code, and routes its diagnostics to a replaceable sink or, when none is set, to the diagnostics
 * reporter. The sink is shared by the whole process, so setting and reading it both take the same
 * mutex.
 */
#include "data/library/library_environment.h"

#include <QMutex>

#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/diagnostics/diagnostics.h"
#include "data/storage/app_directories.h"

namespace cdl {

namespace {

QMutex& sinkMutex() {
  static QMutex mutex;
  return mutex;
}

LibraryDiagnosticSink& sink() {
  static LibraryDiagnosticSink value;
  return value;
}

}  // namespace

QCoro::Task<QString> librarySupportDirectory() { return appSupportDirectory(); }

sql::Database openConfigurationIn(const QString& directory) {
  return ConfigurationDatabase::openAt(directory);
}

void initializeConfiguration(sql::Database& configuration) {
  ConfigurationDatabase::initialize(configuration);
}

void reportLibraryDiagnostic(std::exception_ptr error, const QString& stack) {
  try {
    LibraryDiagnosticSink current;
    {
      // Only the copy is made under the lock. The sink runs after it is released, so a sink that
      // calls setLibraryDiagnosticSink does not deadlock on this non-recursive mutex.
      QMutexLocker lock(&sinkMutex());
      current = sink();
    }
    if (current) {
      QString message;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
      }
      current(message, stack);
      return;
    }
    reportDiagnostic(error, DiagnosticRole::main, stack);
  } catch (...) {  // the reporter of failures: a failure to report never reaches its caller
    CDL_WARN("library") << "Library diagnostic not reported:" << currentExceptionText();
  }
}

void setLibraryDiagnosticSink(LibraryDiagnosticSink value) {
  QMutexLocker lock(&sinkMutex());
  sink() = std::move(value);
}

}  // namespace cdl
