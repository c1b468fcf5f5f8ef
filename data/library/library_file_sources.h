#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/util/json.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

class LibraryRepository;

// A named scope of a source connection that the user added to the library.
struct FileSource {
  QString id;
  QString source;  // the connection's instance id
  bool enabled = true;
  std::optional<QString> name;
  std::optional<QString> root;
  QString status;
  std::optional<QString> error;

  // From the map form: "id", "source", "root", "name", "enabled", "status", "error".
  static FileSource fromRow(const Json& row);
};

// The file sources of the configuration database with their scan state, and the removal of the
// library rows that only one file source vouched for.
namespace LibraryFileSourceStore {
// The map forms of the file sources whose connection is not another data owner's, "sync:" ones
// only of the current owner, in creation order.
QList<Json> fileSources(LibraryRepository& repository);
std::optional<Json> fileSource(LibraryRepository& repository, const QString& id);
void insertFileSource(sql::Database& configuration, const QString& id, const QString& connectionId,
                      const std::optional<QString>& root, const std::optional<QString>& name,
                      qint64 createdUs);
void setFileSourceEnabled(sql::Database& configuration, const QString& id, bool enabled);
void renameFileSource(sql::Database& configuration, const QString& id, const QString& name);
void deleteFileSource(sql::Database& configuration, const QString& id);
bool fileSourceExists(sql::Database& configuration, const QString& id);

QStringList fileSourceMedia(sql::Database& library, const QString& id);
// Distinct media with media evidence of the file source.
qint64 fileSourceImpact(sql::Database& library, const QString& id);
// Distinct media with an available file in the file source.
qint64 fileSourceMediaCount(sql::Database& library, const QString& id);

inline constexpr int kRemovalBatch = 2000;
// Removes up to 2000 resources that only this file source saw, with what hangs on them; false
// when none were left. One transaction.
bool deleteFileSourceBatch(sql::Database& library, const QString& id);
// The file source's remaining rows: queue, task, evidence, media evidence, state, and the media
// that lost their last file. One transaction.
void deleteFileSourceData(sql::Database& library, const QString& id);
}  // namespace LibraryFileSourceStore

}  // namespace cdl
