#pragma once

#include <QStringList>

#include "data/storage/sqlite_database.h"

namespace cdl {

// The extensions a scan takes in: the list saved at "sources"/"scanExtensions" (an empty saved
// list takes every file not starting with "."), else the built-in list.
QStringList libraryScanExtensions(sql::Database& configuration);
const QStringList& builtInScanExtensions();

}  // namespace cdl
