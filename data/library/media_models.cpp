/*
 * Turns library rows between SQLite statements, JSON maps and typed values. libraryRow makes a map
 * from a statement's current row, and the fromRow functions read such maps through a few shared
 * helpers that decide how strict each field is. A missing key and a null are treated alike
 * throughout.
 */
#include "data/library/media_models.h"

#include <sqlite3.h>

#include "data/library/library_errors.h"

namespace cdl {

namespace {

// Gives a shared null for a missing key, so callers need only one check. Otherwise the reference
// points into row and is valid no longer than row is.
const Json& rowMember(const Json& row, const char* key) {
  static const Json missing;
  if (!row.is_object()) throw LibraryTypeError(QStringLiteral("A library row must be a map"));
  auto it = row.find(key);
  return it == row.end() ? missing : *it;
}

// A missing key arrives here as null and is refused like any other value that is not text.
QString requiredRowText(const Json& row, const char* key) {
  const Json& value = rowMember(row, key);
  if (!value.is_string()) {
    throw LibraryTypeError(
        QStringLiteral("The library row field \"%1\" must be text").arg(QLatin1String(key)));
  }
  return QString::fromStdString(value.get<std::string>());
}

// Integers only: a real 1.0 or a text "1" is no number here.
std::optional<qint64> integerOrNone(const Json& row, const char* key) {
  const Json& value = rowMember(row, key);
  if (value.is_number_integer()) return value.get<qint64>();
  return std::nullopt;
}

// Stricter than integerOrNone: null gives 0, but a value of another type throws instead of being
// dropped.
qint64 integerOrZero(const Json& row, const char* key) {
  const Json& value = rowMember(row, key);
  if (value.is_null()) return 0;
  if (!value.is_number_integer()) {
    throw LibraryTypeError(
        QStringLiteral("The library row field \"%1\" must be an integer").arg(QLatin1String(key)));
  }
  return value.get<qint64>();
}

// Other values become their JSON text, so a title of 7 reads "7".
QString textForm(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(value.dump());
}

}  // namespace

MediaItem MediaItem::fromRow(const Json& row) {
  MediaItem item;
  item.id = requiredRowText(row, "id");
  item.title = textForm(rowMember(row, "title"));
  const Json& kind = rowMember(row, "kind");
  if (!kind.is_null()) {
    if (!kind.is_string())
      throw LibraryTypeError(QStringLiteral("The library row field \"kind\" must be text"));
    item.kind = QString::fromStdString(kind.get<std::string>());
  }
  item.season = integerOrNone(row, "season");
  item.episode = integerOrNone(row, "episode");
  return item;
}

OrderedJson MediaItem::toRow() const {
  OrderedJson row = OrderedJson::object();
  // OrderedJson keeps the order of insertion, so these lines fix the order of the keys.
  row["id"] = id.toStdString();
  row["title"] = title.toStdString();
  row["kind"] = kind ? OrderedJson(kind->toStdString()) : OrderedJson();
  row["season"] = season ? OrderedJson(*season) : OrderedJson();
  row["episode"] = episode ? OrderedJson(*episode) : OrderedJson();
  return row;
}

MediaVersion MediaVersion::fromRow(const Json& row) {
  MediaVersion version;
  version.id = requiredRowText(row, "id");
  version.name = requiredRowText(row, "name");
  version.ref.instance = requiredRowText(row, "source");
  version.ref.id = requiredRowText(row, "item");
  version.size = integerOrNone(row, "size");
  return version;
}

WatchProgress WatchProgress::fromRow(const Json& row) {
  WatchProgress progress;
  progress.position = std::chrono::milliseconds(integerOrZero(row, "position"));
  progress.duration = std::chrono::milliseconds(integerOrZero(row, "duration"));
  const Json& completed = rowMember(row, "completed");
  // The type is checked first because get would also convert a real 1.0 or a true to 1, and
  // neither may count as completed.
  progress.completed = completed.is_number_integer() && completed.get<qint64>() == 1;
  progress.updatedAt = integerOrZero(row, "updated_at");
  return progress;
}

// The statement must stand on a row, after a step that returned one. When two columns share a
// name, the later one replaces the earlier in the map.
Json libraryRow(const sql::Statement& statement) {
  Json row = Json::object();
  for (int column = 0; column < statement.columnCount(); ++column) {
    const std::string name = statement.columnName(column).toStdString();
    switch (statement.columnType(column)) {
      case SQLITE_NULL:
        row[name] = nullptr;
        break;
      case SQLITE_INTEGER:
        row[name] = statement.int64At(column);
        break;
      case SQLITE_FLOAT:
        row[name] = statement.doubleAt(column);
        break;
      // Takes both texts and blobs.
      default:
        row[name] = statement.stringAt(column);
        break;
    }
  }
  return row;
}

}  // namespace cdl
