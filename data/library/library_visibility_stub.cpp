// Interim visibility rules of the listing code: enabled file sources of the data owner, no
// space bindings. Replaced by the library's shared source-visibility code.
#include "data/configuration/configuration_database.h"
#include "data/library/library_repository.h"

namespace cdl {

QString LibraryRepository::activeAccount() { return ConfigurationDatabase::dataOwner(configuration_); }

QString LibraryRepository::progressOwner() { return ConfigurationDatabase::progressOwner(configuration_); }

QStringList LibraryRepository::enabledFileSourceIds() {
  if (enabledFileSources_) return *enabledFileSources_;
  const QString owner = activeAccount();
  QStringList ids;
  auto statement = configuration_.prepare(
      "SELECT f.id FROM file_sources f WHERE f.enabled=1 AND NOT EXISTS (SELECT 1 FROM "
      "plugin_instance_configs p WHERE p.instance_id=f.source_id AND (p.enabled_desired=0 OR "
      "p.owner<>?)) ORDER BY f.created,f.id");
  statement.bind(1, owner);
  while (statement.step()) {
    const QString id = statement.textAt(0);
    if (id.startsWith(QLatin1String("sync:")) && !id.startsWith(QStringLiteral("sync:") + owner + QLatin1Char(':'))) continue;
    ids << id;
  }
  return ids;
}

LibrarySql LibraryRepository::sourceVisibility() { return LibrarySql("1"); }

}  // namespace cdl

namespace cdl {

LibraryRows LibraryRepository::sourceCounts() {
  QStringList ids;
  auto statement = configuration_.prepare("SELECT id FROM file_sources ORDER BY created,id");
  while (statement.step()) ids << statement.textAt(0);
  return sourceCountsOf(ids);
}

}  // namespace cdl

namespace cdl {

LibraryRows LibraryRepository::visibleResources(const QString& mediaId) {
  LibrarySql sql(
      "SELECT r.id,r.media_id,l.source,l.item,r.name,r.size FROM resources r JOIN resource_locators l ON "
      "l.resource_id=r.id WHERE r.media_id=? AND (");
  sql.bind(jsonText(mediaId));
  sql << sourceVisibility()
      << ") AND substr(r.name,1,1)<>'.' AND (NOT EXISTS (SELECT 1 FROM evidence e WHERE e.resource_id=r.id) "
         "OR EXISTS (SELECT 1 FROM evidence e WHERE e.resource_id=r.id AND e.available=1)) ORDER BY "
         "r.id,l.source,l.item";
  return readRows(library_, sql);
}

}  // namespace cdl
