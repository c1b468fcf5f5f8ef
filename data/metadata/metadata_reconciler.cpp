/*
 * Brings the identification queue in step with the library by giving each member media a digest of
 * its resources, the language and the TMDB revision. A run walks media ids in batches, either over
 * the whole membership or over the media marked dirty, and passes the keys and the ids that are no
 * longer members to MetadataQueue::reconcile. Each batch commits its queue changes together with
 * the removal of its dirty marks, so an interrupted run can be started again. A changed name rule
 * also requeues unresolved items whose key may be the same as before.
 */
#include "data/metadata/metadata_reconciler.h"

#include <QCryptographicHash>
#include <QStringList>
#include <map>

#include "core/util/json.h"
#include "data/metadata/metadata_repository.h"

namespace cdl {

namespace {

// Holds what stays the same for the batches of one run. The two references must outlive it, which
// they do because run keeps it on its own stack.
struct Pass {
  sql::Database& db;
  const MetadataReconciler::Options& options;
  QString language;
  QString tmdbRevision;
  bool ruleChanged = false;
};

// Binding the ids as one JSON text for json_each lets a single statement serve a batch of any
// size.
Json idArray(const QStringList& ids) {
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(id.toStdString());
  return list;
}

// The digest covers the dumped text, so the order of the list's elements matters as much as their
// values.
QString digest(const Json& list) {
  return QString::fromLatin1(
      QCryptographicHash::hash(QByteArray::fromStdString(list.dump()), QCryptographicHash::Sha256)
          .toHex());
}

// Reads columns by position and so depends on the select list of kResourceRows. A source without a
// known revision contributes null, which makes the key change once a revision is known.
Json resourceEntry(sql::Statement& row, const QHash<QString, int64_t>& revisions) {
  const QString source = row.textAt(2);
  auto revision = revisions.find(source);
  return Json::array({row.stringAt(1), source.toStdString(), row.stringAt(3), row.stringAt(4),
                      revision != revisions.end() ? Json(*revision) : Json(nullptr)});
}

constexpr const char* kResourceRows =
    "SELECT r.media_id,r.id,l.source,l.item,r.name FROM resources r "
    "JOIN resource_locators l ON l.resource_id=r.id ";

// One batch in one transaction: (ids read, items counted).
std::pair<int, int> batch(Pass& pass, QString& cursor, bool full) {
  auto& db = pass.db;
  auto work = [&]() -> std::pair<int, int> {
    QStringList ids;
    {
      auto rows = db.prepare(full ? "SELECT DISTINCT media_id FROM memberships WHERE media_id>? "
                                    "ORDER BY media_id LIMIT ?"
                                  : "SELECT media_id FROM metadata_dirty WHERE media_id>? "
                                    "ORDER BY media_id LIMIT ?");
      rows.bindAll(cursor, MetadataReconciler::kBatch);
      while (rows.step()) ids << rows.textAt(0);
    }
    if (ids.isEmpty()) return {0, 0};
    // Paging goes by the last id and not by an offset, so removing this batch's dirty marks does
    // not make the next batch skip rows.
    cursor = ids.last();
    const std::string batchJson = idArray(ids).dump();
    QSet<QString> members;
    {
      // A dirty mark can outlive the membership, so the ids are checked again here before keys are
      // made for them.
      auto rows = db.prepare(
          "SELECT j.value FROM json_each(?) j WHERE EXISTS(SELECT 1 FROM memberships m "
          "WHERE m.media_id=j.value)");
      rows.bindAll(batchJson);
      while (rows.step()) members.insert(rows.textAt(0));
    }
    std::map<QString, Json> resources;
    {
      // Within one media this order must equal the one in inputKey, or the same resources would
      // give two different digests.
      auto rows = db.prepare(std::string(kResourceRows) +
                             "WHERE r.media_id IN (SELECT value FROM json_each(?)) "
                             "ORDER BY r.media_id,r.id,l.source,l.item");
      rows.bindAll(batchJson);
      while (rows.step()) {
        Json& list = resources[rows.textAt(0)];
        // The map creates a null value on first access; it becomes an array before the first entry
        // is added.
        if (list.is_null()) list = Json::array();
        list.push_back(resourceEntry(rows, pass.options.revisions));
      }
    }
    std::vector<std::pair<QString, QString>> keys;
    QStringList removed;
    for (const auto& id : ids) {
      if (!members.contains(id)) {
        removed << id;
        continue;
      }
      auto found = resources.find(id);
      // A member without resources gets an empty array, just as inputKey produces for it.
      const Json list = found != resources.end() ? found->second : Json::array();
      keys.emplace_back(id, digest(Json::array({list, pass.language.toStdString(),
                                                pass.tmdbRevision.toStdString()})));
    }
    int count = MetadataQueue(db, pass.options.clock).reconcile(keys, removed);
    // The rule is not part of the key, so reconcile cannot notice its change. Items that already
    // have an association are kept, and those reconcile has just queued do not match the states
    // below, so they are not counted twice.
    if (pass.ruleChanged) {
      count += db.execute(
          "UPDATE metadata_queue SET state='queued',phase=0,attempts=0,next_at=0,error_code=NULL,"
          "job_id=NULL,lease_owner=NULL,lease_until=NULL "
          "WHERE media_id IN (SELECT value FROM json_each(?)) "
          // "+state": the batch's ids pick the rows, not the state index (see the queue).
          "AND +state IN ('unmatched','awaitingSelection','failed') AND NOT EXISTS("
          "SELECT 1 FROM metadata_state s WHERE s.media_id=metadata_queue.media_id "
          "AND s.association IS NOT NULL)",
          batchJson);
    }
    // Done in the same transaction as the queue changes: if that rolls back, the marks remain and
    // the media are read again.
    db.execute("DELETE FROM metadata_dirty WHERE media_id IN (SELECT value FROM json_each(?))",
               batchJson);
    return {static_cast<int>(ids.size()), count};
  };
  // Inside a caller's transaction the batch joins it, and the caller decides on commit or
  // rollback.
  if (db.inTransaction()) return work();
  return db.immediateTransaction(work);
}

// Runs batches until one reads nothing; false when the yield asked to stop.
bool walk(Pass& pass, bool full, int& count) {
  QString cursor;
  for (;;) {
    const auto [read, counted] = batch(pass, cursor, full);
    count += counted;
    if (read == 0) return true;
    // Asked between batches, when the work so far is complete; without a callback the walk runs to
    // its end.
    if (pass.options.yieldBatch && !pass.options.yieldBatch()) return false;
  }
}

}  // namespace

// The key of a single media, built from the same parts in the same order as in batch; a change to
// one must be made in the other.
QString MetadataReconciler::inputKey(sql::Database& library, const QString& mediaId,
                                     const QHash<QString, int64_t>& revisions,
                                     const QString& language, const QString& tmdbRevision) {
  auto rows = library.prepare(std::string(kResourceRows) +
                              "WHERE r.media_id=? ORDER BY r.id,l.source,l.item");
  rows.bindAll(mediaId);
  Json list = Json::array();
  while (rows.step()) list.push_back(resourceEntry(rows, revisions));
  return digest(Json::array({list, language.toStdString(), tmdbRevision.toStdString()}));
}

int MetadataReconciler::run(sql::Database& library, sql::Database& configuration,
                            const Options& options) {
  MetadataRepository settings(library, &configuration);
  Pass pass{library, options, settings.setting(QStringLiteral("language")),
            settings.setting(QStringLiteral("tmdbRevision"))};
  pass.ruleChanged = settings.setting(QStringLiteral("nameRule")) != options.rule;
  int count = 0;
  bool finished = walk(pass, options.full, count);
  // The full walk reads members alone, so the marks of removed media are still there; this second
  // walk finds them and has their items cancelled.
  if (finished && options.full) finished = walk(pass, false, count);
  // Stored after a complete run: if the yield stopped it, the old value stays and the next run
  // applies the new rule again.
  if (finished && pass.ruleChanged) settings.setSetting(QStringLiteral("nameRule"), options.rule);
  return count;
}

}  // namespace cdl
