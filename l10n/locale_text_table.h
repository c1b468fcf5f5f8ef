#pragma once

#include <QHash>
#include <QString>

#include <cstddef>

namespace cdl {

// Widget text tables, rows {id, en, hans, hant}, looked up by the widget's locale name.
QString localeTextCell(const char* en, const char* hans, const char* hant,
                       const QString& localeName);

template <typename Row, std::size_t N>
const Row* textTableRow(const Row (&rows)[N], int id) {
  static const QHash<int, const Row*> index = [&rows] {
    QHash<int, const Row*> map;
    for (const Row& row : rows) map.insert(int(row.id), &row);
    return map;
  }();
  return index.value(id, nullptr);
}

template <typename Row, std::size_t N, typename Id>
QString textTableCell(const Row (&rows)[N], Id id, const QString& localeName) {
  const Row* row = textTableRow(rows, int(id));
  if (!row) return {};
  return localeTextCell(row->en, row->hans, row->hant, localeName);
}

}  // namespace cdl
