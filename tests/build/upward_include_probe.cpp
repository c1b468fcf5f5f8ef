// Compiled with the data layer's include view: a screen header is above it and must not be found.
#include "data/storage/sqlite_database.h"
#include "ui/adaptive/app_page.h"

int cdlUpwardIncludeProbe() { return 0; }
