// File-source and resource reads of the home counts and of playable files.
#include "data/configuration/configuration_database.h"
#include "data/library/library_repository.h"

namespace cdl {

QString LibraryRepository::progressOwner() { return ConfigurationDatabase::progressOwner(configuration_); }

}  // namespace cdl

namespace cdl {

// The file sources the current account sees, in listing order: not of a connection another
// data owner holds, not made by the sync engine for another owner, of a visible connection.
LibraryRows LibraryRepository::sourceCounts() {
  const QString owner = activeAccount();
  const QString ownPrefix = QStringLiteral("sync:") + owner + QLatin1Char(':');
  QList<std::pair<QString, QString>> rows;
  {
    auto statement = configuration_.prepare(
        "SELECT f.id,f.source_id FROM file_sources f WHERE NOT EXISTS (SELECT 1 FROM plugin_instance_configs p "
        "WHERE p.instance_id=f.source_id AND p.owner<>?) ORDER BY f.created,f.id");
    statement.bind(1, owner);
    while (statement.step()) rows.append({statement.textAt(0), statement.textAt(1)});
  }
  QStringList ids;
  for (const auto& [id, connection] : rows) {
    if (id.startsWith(QLatin1String("sync:")) && !id.startsWith(ownPrefix)) continue;
    if (!connectionVisibleToAccount(connection)) continue;
    ids << id;
  }
  return sourceCountsOf(ids);
}

}  // namespace cdl

namespace cdl {

LibraryRows LibraryRepository::visibleResources(const QString& mediaId) {
  LibrarySql sql(
      "SELECT r.id,r.media_id,l.source,l.item,r.name,r.size FROM resources r JOIN resource_locators l ON "
      "l.resource_id=r.id WHERE r.media_id=? AND (");
  sql.bind(jsonText(mediaId));
  sql << sourceVisibilitySql()
      << ") AND substr(r.name,1,1)<>'.' AND (NOT EXISTS (SELECT 1 FROM evidence e WHERE e.resource_id=r.id) "
         "OR EXISTS (SELECT 1 FROM evidence e WHERE e.resource_id=r.id AND e.available=1)) ORDER BY "
         "r.id,l.source,l.item";
  return readRows(library_, sql);
}

}  // namespace cdl
