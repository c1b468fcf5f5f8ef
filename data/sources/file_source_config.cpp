/*
 * Checks a path against the access scopes; an empty scope list allows nothing.
 */
#include "data/sources/file_source_config.h"

namespace cdl::sources {

bool FileSourceConfig::allows(const QString& relative, bool directory) const {
  for (const QString& scope : allowedPaths) {
    if (scope.isEmpty() || relative == scope) return true;
    // The added slash keeps scope "music" from admitting "musicals".
    if (relative.startsWith(scope + QLatin1Char('/'))) return true;
    if (directory && relative.isEmpty()) return true;
    if (directory && scope.startsWith(relative + QLatin1Char('/'))) return true;
  }
  return false;
}

}  // namespace cdl::sources
