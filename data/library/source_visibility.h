#pragma once

#include <QString>

#include "core/util/json.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

// A boolean SQL expression over the alias "r" of resources. Everything that comes from stored
// settings (source ids, roots, exclusions) travels in its one bound parameter, never in the text.
struct VisibilityPredicate {
  QString sql;    // holds exactly one "?"
  QString rules;  // the JSON text to bind to it
};

// What a synchronised space lets a source contribute on this device: a source bound to a shared
// source is visible only inside that binding's scan roots and outside its exclusions, and not at
// all while the binding's scanning is off.
class SourceVisibility {
 public:
  // The rules of an account, one per binding with shared settings, in the order SQLite returns
  // them: [{"source": instance id, "on": 0|1, "base": the binding's root, "roots": [full paths],
  // "exclusions": [full paths]}] with paths normalised and prefixed by the binding's root. Shared settings that are not a
  // JSON object with a "values" object, or lists holding non-texts, throw.
  static Json rules(sql::Database& configuration, const QString& account);

  static VisibilityPredicate predicate(sql::Database& configuration, const QString& account);

  // The expression over "r" with its rules read from the SQL value rulesSql (a "?" or a
  // subquery giving the rules' JSON text).
  static QString expression(const QString& rulesSql);

  // Backslashes become "/", leading and trailing "/" go.
  static QString normalizePath(const QString& path);

  // The same decision in C++, for one resource of a source.
  static bool visible(const Json& rules, const QString& source, const QString& item);

  // Whether a scan may take in an item under those rules: as visible, and a folder above a
  // scan root is also let through so that the root can be reached. An item outside the
  // binding's root ("base") is refused, a folder above it let through.
  static bool scanAllows(const Json& rules, const QString& source, const QString& item,
                         bool folder);
};

}  // namespace cdl
