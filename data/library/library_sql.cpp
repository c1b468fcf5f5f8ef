#include "data/library/library_sql.h"

#include "data/library/library_writer.h"

namespace cdl {

Json jsonTextList(const QStringList& values) {
  Json list = Json::array();
  for (const QString& value : values) list.push_back(value.toStdString());
  return list;
}

sql::Statement prepareLibrarySql(sql::Database& db, const LibrarySql& query) {
  auto statement = db.prepare(query.text);
  LibraryStatements::bindJson(statement, query.args);
  return statement;
}

LibraryRow readRow(const sql::Statement& statement) {
  LibraryRow row;
  const int columns = statement.columnCount();
  for (int index = 0; index < columns; ++index) {
    row.insert(statement.columnName(index), statement.valueAt(index));
  }
  return row;
}

LibraryRows readRows(sql::Database& db, const LibrarySql& query) {
  auto statement = prepareLibrarySql(db, query);
  LibraryRows rows;
  while (statement.step()) rows.append(readRow(statement));
  return rows;
}

}  // namespace cdl
