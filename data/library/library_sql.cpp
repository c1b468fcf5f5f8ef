/*
 * Prepares composed library queries and reads their rows as JSON. The calling thread's observer,
 * if set, sees a query before it is prepared and its values are bound; the observer is
 * thread-local, so other threads stay unobserved.
 */
#include "data/library/library_sql.h"

#include "data/library/library_writer.h"
#include "data/library/media_models.h"

namespace cdl {

Json jsonTextList(const QStringList& values) {
  Json list = Json::array();
  for (const QString& value : values) list.push_back(value.toStdString());
  return list;
}

namespace {
thread_local LibrarySqlObserver observer;
}  // namespace

void setLibrarySqlObserver(LibrarySqlObserver value) { observer = std::move(value); }

sql::Statement prepareLibrarySql(sql::Database& db, const LibrarySql& query) {
  if (observer) observer(query);
  auto statement = db.prepare(query.text);
  LibraryStatements::bindJson(statement, query.args);
  return statement;
}

// A missing column, NULL and a number all give the empty text, so callers cannot tell these apart.
QString rowText(const LibraryRow& row, const char* column) {
  auto it = row.find(column);
  if (it == row.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get_ref<const std::string&>());
}

// Holds the whole result in memory; no match gives an empty list.
LibraryRows readRows(sql::Database& db, const LibrarySql& query) {
  auto statement = prepareLibrarySql(db, query);
  LibraryRows rows;
  while (statement.step()) rows.push_back(libraryRow(statement));
  return rows;
}

}  // namespace cdl
