// Compiled with the data layer's include view: headers of the layer and below are found.
#include "core/util/json.h"
#include "data/storage/sqlite_database.h"

int cdlDownwardIncludeProbe() { return 0; }
