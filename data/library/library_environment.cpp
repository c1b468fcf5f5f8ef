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

void ensureSyncStoreTables(sql::Database& configuration) {
  configuration.exec(
      "CREATE TABLE IF NOT EXISTS account_sync(account TEXT NOT NULL,kind TEXT NOT NULL,"
      "id TEXT NOT NULL,data TEXT NOT NULL,PRIMARY KEY(account,kind,id));"
      "CREATE TABLE IF NOT EXISTS account_sync_outbox(account TEXT NOT NULL,id TEXT NOT NULL,"
      "path TEXT NOT NULL,body TEXT NOT NULL,created INTEGER NOT NULL,PRIMARY KEY(account,id));"
      "CREATE INDEX IF NOT EXISTS account_sync_catalog_uid ON "
      "account_sync(account,kind,json_extract(data,'$.resource_uid'));"
      "CREATE INDEX IF NOT EXISTS account_binding_media ON "
      "account_sync(account,json_extract(data,'$.media_id'),id) WHERE kind='resource_binding';"
      "CREATE INDEX IF NOT EXISTS account_binding_media_uid ON "
      "account_sync(account,json_extract(data,'$.media_uid')) WHERE kind='resource_binding';"
      "CREATE INDEX IF NOT EXISTS account_hidden_config ON "
      "account_sync(account,json_extract(data,'$.values.hidden'),id) WHERE kind='config';");
}

void reportLibraryDiagnostic(std::exception_ptr error, const QString& stack) {
  try {
    LibraryDiagnosticSink current;
    {
      QMutexLocker lock(&sinkMutex());
      current = sink();
    }
    if (current) {
      QString message;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
      } catch (...) {
        CDL_DEBUG("library") << "Library diagnostic without a text: not a std::exception";
      }
      current(message, stack);
      return;
    }
    reportDiagnostic(error, DiagnosticRole::main, stack);
  } catch (...) {
    CDL_WARN("library") << "Library diagnostic not reported:" << currentExceptionText();
  }
}

void setLibraryDiagnosticSink(LibraryDiagnosticSink value) {
  QMutexLocker lock(&sinkMutex());
  sink() = std::move(value);
}

}  // namespace cdl
