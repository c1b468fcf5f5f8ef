#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

// One result row of a library read: a JSON object from column name to value (libraryRow).
using LibraryRow = Json;
using LibraryRows = std::vector<Json>;

// SQL text together with the values it binds, in the order their "?" appear. Library reads are
// composed from fragments that carry their own values, so nothing from outside is ever spliced
// into the text.
struct LibrarySql {
  std::string text;
  Json args = Json::array();

  LibrarySql() = default;
  explicit LibrarySql(std::string sql) : text(std::move(sql)) {}

  LibrarySql& operator<<(std::string_view part) {
    text += part;
    return *this;
  }
  LibrarySql& operator<<(const LibrarySql& other) {
    text += other.text;
    for (const auto& value : other.args) args.push_back(value);
    return *this;
  }
  LibrarySql& bind(Json value) {
    args.push_back(std::move(value));
    return *this;
  }
  // The fragment's text followed by its values, for cache keys.
  Json keyForm() const { return Json::array({text, args}); }
};

inline Json jsonText(const QString& value) { return Json(value.toStdString()); }
Json jsonTextList(const QStringList& values);

// Sees every composed statement this thread prepares (benchmarks replay them bare).
using LibrarySqlObserver = std::function<void(const LibrarySql&)>;
void setLibrarySqlObserver(LibrarySqlObserver observer);

sql::Statement prepareLibrarySql(sql::Database& db, const LibrarySql& query);
LibraryRows readRows(sql::Database& db, const LibrarySql& query);
// A text column of a row, or the empty text.
QString rowText(const LibraryRow& row, const char* column);

}  // namespace cdl
