/*
 * Looks for the film or series an extra belongs to among the other media stored below the same
 * folder, and builds the write that links the two. findHost and hostPending fill one shared query
 * with different filters. findHost then climbs from each remaining sibling to its topmost parent
 * and accepts a host only if a single movie or series is left. linkStatement just returns its
 * statement, so running it is up to the caller.
 */
#include "capabilities/metadata/extra_hosts.h"

#include <QSet>

namespace cdl::extra_hosts {

namespace {

// Resources of other media below a folder prefix. The prefix is compared character by
// character (never with LIKE, whose "%" and "_" a folder name may hold); the range on the item
// only lets the (source, item) index narrow the rows first.
constexpr const char* kExtraSiblingsSql =
    "SELECT r.media_id,r.item,r.name FROM resources r "
    "WHERE r.source=?1 AND r.item>=?2 AND r.item<?2||char(1114111) "
    "AND substr(r.item,1,length(?2))=?2 AND r.media_id<>?3 %1 "
    "ORDER BY r.id,r.item LIMIT ?4";

}  // namespace

QString topOfChain(sql::Database& library, const QString& mediaId) {
  QSet<QString> visited{mediaId};
  QString current = mediaId;
  auto parentOf = library.prepare("SELECT parent_id FROM metadata_relations WHERE child_id=?");
  while (true) {
    // One prepared statement serves all levels, so it is reset before the next id is bound.
    parentOf.reset();
    parentOf.bindAll(current);
    if (!parentOf.step()) return current;
    const QString parent = parentOf.textAt(0);
    if (visited.contains(parent)) return current;
    visited.insert(parent);
    current = parent;
  }
}

std::optional<QString> findHost(sql::Database& library, MetadataRepository& store,
                                const QString& mediaId, const HostFolder& folder,
                                const MediaNameParser& parser) {
  const QString sql =
      QString::fromLatin1(kExtraSiblingsSql)
          .arg(QStringLiteral(
              "AND EXISTS(SELECT 1 FROM memberships m WHERE m.media_id=r.media_id)"));
  auto rows = library.prepare(sql.toStdString());
  // One row above the limit is requested: 3001 rows reveal an overfull folder, while exactly 3000
  // are still searched.
  rows.bindAll(folder.source, folder.prefix(), mediaId, kMaxHostResources + 1);
  struct Sibling {
    QString media;
    QString item;
    QString name;
  };
  QList<Sibling> siblings;
  while (rows.step()) siblings.append({rows.textAt(0), rows.textAt(1), rows.textAt(2)});
  if (siblings.isEmpty() || siblings.size() > kMaxHostResources) return std::nullopt;

  QList<QString> candidates;
  for (const Sibling& sibling : siblings) {
    if (sibling.name.startsWith(QLatin1Char('.'))) continue;
    if (parser.parse(sibling.name, sibling.item).isExtra) continue;
    const QString top = topOfChain(library, sibling.media);
    // Ten episodes of one series all climb to the same id; without this check the second would
    // look like a rival host.
    if (!candidates.contains(top)) candidates.append(top);
  }
  std::optional<QString> host;
  for (const QString& candidate : candidates) {
    const OrderedJson fields = store.fields(candidate);
    const auto kind = fields.find("kind");
    // A top without a kind, or with one such as "episode", is passed over and does not make the
    // choice ambiguous.
    if (kind == fields.end() || !kind->is_string()) continue;
    const std::string name = kind->get<std::string>();
    if (name != "movie" && name != "series") continue;
    if (host) return std::nullopt;
    host = candidate;
  }
  return host;
}

bool hostPending(sql::Database& library, const QString& mediaId, const HostFolder& folder) {
  const QString sql =
      QString::fromLatin1(kExtraSiblingsSql)
          .arg(QStringLiteral("AND EXISTS(SELECT 1 FROM metadata_queue q WHERE "
                              "q.media_id=r.media_id AND q.state IN ('queued','running'))"));
  auto rows = library.prepare(sql.toStdString());
  rows.bindAll(folder.source, folder.prefix(), mediaId, 1);
  return rows.step();
}

LibraryStatement linkStatement(const QString& mediaId, const QString& hostId) {
  LibraryStatement statement;
  // The upsert rests on child_id being unique, which is also why topOfChain reads a single parent
  // per level.
  statement.sql =
      "INSERT INTO metadata_relations(parent_id,child_id) VALUES (?1,?2) "
      "ON CONFLICT(child_id) DO UPDATE SET parent_id=?1";
  statement.arguments = Json::array({hostId.toStdString(), mediaId.toStdString()});
  return statement;
}

}  // namespace cdl::extra_hosts
