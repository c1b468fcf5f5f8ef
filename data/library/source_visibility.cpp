/*
 * Reads an account's source bindings into a JSON list of rules and decides from it which items of
 * a source count. rules() checks the stored settings and turns their paths into full normalised
 * ones. predicate() hands the list to SQL as one bound text beside the expression that reads it,
 * while visible() and scanAllows() judge a single item in C++. The SQL and C++ forms have to be
 * changed together, or a query and a direct check would disagree on the same item.
 */
#include "data/library/source_visibility.h"

#include <sqlite3.h>

#include "data/library/library_errors.h"

namespace cdl {

namespace {

// Leaving out the separator for an empty part keeps the result normalised: "Movies" and "Action"
// give "Movies/Action", "Movies" and "" give "Movies", and two empty parts stay empty, which
// covers everything.
QString joinPath(const QString& root, const QString& path) {
  if (root.isEmpty()) return path;
  if (path.isEmpty()) return root;
  return root + QLatin1Char('/') + path;
}

// A missing or null setting counts as an empty list; another type, or an entry that is not text,
// throws rather than being skipped.
Json pathList(const Json& values, const char* key, const QString& root) {
  Json out = Json::array();
  auto it = values.find(key);
  if (it == values.end() || it->is_null()) return out;
  if (!it->is_array()) {
    throw LibraryTypeError(
        QStringLiteral("Shared source setting \"%1\" must be a list").arg(QLatin1String(key)));
  }
  for (const Json& entry : *it) {
    if (!entry.is_string()) {
      throw LibraryTypeError(
          QStringLiteral("Shared source setting \"%1\" must hold texts").arg(QLatin1String(key)));
    }
    const QString path =
        SourceVisibility::normalizePath(QString::fromStdString(entry.get<std::string>()));
    out.push_back(joinPath(root, path).toStdString());
  }
  return out;
}

// Both paths must be normalised already. The added "/" makes the match end at a whole folder name,
// so "Movies/Action" covers "Movies/Action/a.mkv" but not "Movies/Actions/b.mkv".
bool covers(const QString& folder, const QString& item) {
  return folder.isEmpty() || item == folder || item.startsWith(folder + QLatin1Char('/'));
}

bool anyCovers(const Json& paths, const QString& item) {
  for (const Json& path : paths) {
    if (covers(QString::fromStdString(path.get<std::string>()), item)) return true;
  }
  return false;
}

bool allowedBy(const Json& rule, const QString& item, bool folder, bool scan) {
  if (rule.at("on").get<int>() != 1) return false;
  if (scan) {
    // Nothing outside the shared root is taken in; a folder on the way to it is listed.
    const QString base = QString::fromStdString(rule.value("base", std::string()));
    // The second test swaps the arguments to ask whether the item lies above the base: with base
    // "Movies/Action" the folder "Movies" passes and a file of that name does not. Exclusions need
    // no look here, since rules() puts them at or below the base.
    if (!covers(base, item)) return folder && covers(item, base);
  }
  // Tested before the roots so that an excluded folder inside a scan root stays out.
  if (anyCovers(rule.at("exclusions"), item)) return false;
  const Json& roots = rule.at("roots");
  if (roots.empty() || anyCovers(roots, item)) return true;
  if (!folder) return false;
  for (const Json& root : roots) {
    if (covers(item, QString::fromStdString(root.get<std::string>()))) return true;
  }
  return false;
}

bool allowedEverywhere(const Json& rules, const QString& source, const QString& item, bool folder,
                       bool scan) {
  // Without a signed-in account there are no rules: a scan asks for every entry it lists.
  if (rules.empty()) return true;
  const QString normalized = SourceVisibility::normalizePath(item);
  // When several rules name the same source, each has to allow the item. A source without a rule
  // passes.
  for (const Json& rule : rules) {
    if (QString::fromStdString(rule.at("source").get<std::string>()) != source) continue;
    if (!allowedBy(rule, normalized, folder, scan)) return false;
  }
  return true;
}

}  // namespace

QString SourceVisibility::normalizePath(const QString& path) {
  QString out = path;
  out.replace(QLatin1Char('\\'), QLatin1Char('/'));
  qsizetype start = 0;
  while (start < out.size() && out[start] == QLatin1Char('/')) ++start;
  qsizetype end = out.size();
  while (end > start && out[end - 1] == QLatin1Char('/')) --end;
  return out.mid(start, end - start);
}

Json SourceVisibility::rules(sql::Database& configuration, const QString& account) {
  // The inner join finds the settings under the id "source:" plus the binding's source_uid. A
  // binding without such a row yields no rule and so restricts nothing.
  auto statement = configuration.prepare(
      "SELECT b.id,json_extract(b.data,'$.root'),c.data FROM account_sync b "
      "JOIN account_sync c ON c.account=b.account AND c.kind='config' "
      "AND c.id='source:'||json_extract(b.data,'$.source_uid') "
      "WHERE b.account=? AND b.kind='source_binding'");
  statement.bindAll(account);
  Json rules = Json::array();
  while (statement.step()) {
    if (!statement.isNull(1) && statement.columnType(1) != SQLITE_TEXT) {
      throw LibraryTypeError(QStringLiteral("A source binding's root must be text"));
    }
    const Json data = Json::parse(statement.stringAt(2));  // a decoding error fails the read
    if (!data.is_object() || !data.contains("values") || !data["values"].is_object()) {
      throw LibraryTypeError(
          QStringLiteral("Shared source settings must hold a \"values\" object"));
    }
    const Json& values = data["values"];
    const QString root = normalizePath(statement.optTextAt(1).value_or(QString()));
    Json rule = Json::object();
    rule["source"] = statement.stringAt(0);
    auto enabled = values.find("scan_enabled");
    // Only a literal false switches the source off; a missing value, null or the number 0 leaves
    // it on.
    rule["on"] = enabled != values.end() && enabled->is_boolean() && !enabled->get<bool>() ? 0 : 1;
    rule["base"] = root.toStdString();
    rule["roots"] = pathList(values, "scan_roots", root);
    rule["exclusions"] = pathList(values, "scan_exclusions", root);
    rules.push_back(std::move(rule));
  }
  return rules;
}

QString SourceVisibility::expression(const QString& rulesSql) {
  // The SQL counterpart of normalizePath; char(92) is the backslash.
  static const QString item = QStringLiteral("rtrim(ltrim(replace(r.item,char(92),'/'),'/'),'/')");
  // The SQL counterpart of covers. Comparing with substr instead of a LIKE pattern keeps "%" and
  // "_" in a path ordinary characters.
  const QString match =
      QStringLiteral("(p.value='' OR %1=p.value OR substr(%1,1,length(p.value)+1)=p.value||'/')")
          .arg(item);
  // Looks for a rule of the item's source that rejects it, and keeps the row if there is none. The
  // two-argument arg() fills both places in one pass, so text inserted for %1 is not searched for
  // markers again.
  return QStringLiteral(
             "NOT EXISTS (SELECT 1 FROM json_each(%1) b WHERE "
             "json_extract(b.value,'$.source')=r.source "
             "AND NOT (json_extract(b.value,'$.on')=1 "
             "AND (json_array_length(b.value,'$.roots')=0 "
             "OR EXISTS (SELECT 1 FROM json_each(b.value,'$.roots') p WHERE %2)) "
             "AND NOT EXISTS (SELECT 1 FROM json_each(b.value,'$.exclusions') p WHERE %2)))")
      .arg(rulesSql, match);
}

VisibilityPredicate SourceVisibility::predicate(sql::Database& configuration,
                                                const QString& account) {
  const Json list = rules(configuration, account);
  VisibilityPredicate predicate;
  // Set even when the list is empty: its text is then "[]", which is not NULL, so the constant
  // expression is true and callers bind one parameter in both cases.
  predicate.rules = QString::fromStdString(list.dump());
  // Nothing restricts: a constant the planner folds away.
  predicate.sql =
      list.empty() ? QStringLiteral("(? IS NOT NULL)") : expression(QStringLiteral("?"));
  return predicate;
}

// Without the scan flag the binding's base is not looked at; roots and exclusions decide.
bool SourceVisibility::visible(const Json& rules, const QString& source, const QString& item) {
  return allowedEverywhere(rules, source, item, false, false);
}

bool SourceVisibility::scanAllows(const Json& rules, const QString& source, const QString& item,
                                  bool folder) {
  return allowedEverywhere(rules, source, item, folder, true);
}

}  // namespace cdl
