#pragma once

#include <QCoroTask>
#include <QString>
#include <exception>
#include <functional>

#include "data/configuration/sync_store_schema.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

// What the library needs of the application frame: its support directory, the configuration
// database and the diagnostics channel. Kept in one place so the library code names each once.

QCoro::Task<QString> librarySupportDirectory();

// Opens "configuration.sqlite3" in the directory (created when missing) with its schema set up.
sql::Database openConfigurationIn(const QString& directory);

// The idempotent schema set-up of the configuration database on a connection.
void initializeConfiguration(sql::Database& configuration);

// Reports an error with its stack to diagnostics (role main); never throws.
void reportLibraryDiagnostic(std::exception_ptr error, const QString& stack);

// Tests observe reported diagnostics through this sink; the default forwards to diagnostics.
using LibraryDiagnosticSink = std::function<void(const QString& message, const QString& stack)>;
void setLibraryDiagnosticSink(LibraryDiagnosticSink sink);

}  // namespace cdl
