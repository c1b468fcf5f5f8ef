// Interim reads of the listing code until the file-source and resource reads of the scan land.
#include "data/configuration/configuration_database.h"
#include "data/library/library_repository.h"

namespace cdl {

QString LibraryRepository::progressOwner() { return ConfigurationDatabase::progressOwner(configuration_); }

}  // namespace cdl

namespace cdl {

// Takes every row of file_sources, oldest first, with the id settling equal creation times so the
// order stays stable.
LibraryRows LibraryRepository::sourceCounts() {
  QStringList ids;
  auto statement = configuration_.prepare("SELECT id FROM file_sources ORDER BY created,id");
  while (statement.step()) ids << statement.textAt(0);
  return sourceCountsOf(ids);
}

}  // namespace cdl

namespace cdl {

// Gives one row per locator, so a resource with two locators that pass appears twice. Names
// starting with a dot are dropped.
LibraryRows LibraryRepository::visibleResources(const QString& mediaId) {
  LibrarySql sql(
      "SELECT r.id,r.media_id,l.source,l.item,r.name,r.size FROM resources r JOIN resource_locators l ON "
      "l.resource_id=r.id WHERE r.media_id=? AND (");
  sql.bind(jsonText(mediaId));
  // The parentheses keep an OR inside the visibility condition from bypassing the other filters. A
  // resource without evidence passes; one with evidence needs at least one available row.
  sql << sourceVisibilitySql()
      << ") AND substr(r.name,1,1)<>'.' AND (NOT EXISTS (SELECT 1 FROM evidence e WHERE e.resource_id=r.id) "
         "OR EXISTS (SELECT 1 FROM evidence e WHERE e.resource_id=r.id AND e.available=1)) ORDER BY "
         "r.id,l.source,l.item";
  return readRows(library_, sql);
}

}  // namespace cdl
