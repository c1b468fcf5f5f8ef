// Playback sessions, progress checkpoints and subtitle choices, per account.
#include "data/library/library_repository.h"
#include "data/library/media_models.h"

namespace cdl {

// The upsert rewrites just the session and the time of an existing row, so the saved position,
// duration and completed flag survive a new playback. From then on, saves that carry the previous
// session id match no row.
void LibraryRepository::beginSession(const QString& resourceId, const QString& sessionId,
                                     int64_t nowMs) {
  library_.execute(
      "INSERT INTO account_progress(account_id,resource_id,session,updated_at) VALUES (?,?,?,?) "
      "ON CONFLICT(account_id,resource_id) DO UPDATE SET session=excluded.session,"
      "updated_at=excluded.updated_at",
      progressOwner(), resourceId, sessionId, static_cast<long long>(nowMs));
}

// This only updates: without an earlier beginSession() for the same resource and session there is
// no row to match, and nothing is stored.
int LibraryRepository::saveProgress(int64_t positionMs, int64_t durationMs, int64_t nowMs,
                                    bool completed, const QString& resourceId,
                                    const QString& sessionId) {
  // Only the row of this session, in the owner's partition or one of its watch groups: a
  // session that another window took over keeps its newer state.
  const QString owner = activeAccount();
  // Compared by length with substr, so a % or _ in an account id has no wildcard meaning. Owner
  // "a1" gives "a1:watch:", which matches "a1:watch:7" but not "a10:watch:7".
  const QString watchPrefix = owner + QStringLiteral(":watch:");
  // The last condition protects a finished title: an uncompleted save below kResumeThresholdMs
  // leaves the whole row alone, its time included. Once the position reaches the threshold, the
  // save goes through and clears the completed flag.
  return library_.execute(
      "UPDATE account_progress SET position=?,duration=?,updated_at=?,completed=? WHERE "
      "resource_id=? "
      "AND session=? AND (account_id=? OR substr(account_id,1,length(?))=?) "
      "AND NOT (completed=1 AND ?=0 AND ?<?)",
      static_cast<long long>(positionMs), static_cast<long long>(durationMs),
      static_cast<long long>(nowMs), completed ? 1 : 0, resourceId, sessionId, owner, watchPrefix,
      watchPrefix, completed ? 1 : 0, static_cast<long long>(positionMs),
      static_cast<long long>(kResumeThresholdMs));
}

std::optional<LibraryRow> LibraryRepository::checkpoint(const QString& resourceId) {
  LibrarySql sql("SELECT * FROM ");
  sql << progressRelation() << " WHERE resource_id=?";
  sql.bind(jsonText(resourceId));
  auto statement = prepareLibrarySql(library_, sql);
  if (!statement.step()) return std::nullopt;
  return libraryRow(statement);
}

void LibraryRepository::saveSubtitleChoice(const QString& resourceId, const QString& choice,
                                           int64_t nowMs) {
  // The values are positional, so their order must follow the table's columns.
  library_.execute(
      "INSERT INTO account_subtitle_choices VALUES (?,?,?,?) ON CONFLICT(account_id,resource_id) "
      "DO UPDATE "
      "SET choice=excluded.choice,updated_at=excluded.updated_at",
      activeAccount(), resourceId, choice, static_cast<long long>(nowMs));
}

std::optional<QString> LibraryRepository::subtitleChoice(const QString& resourceId) {
  return library_.queryText(
      "SELECT choice FROM account_subtitle_choices WHERE account_id=? AND resource_id=?",
      activeAccount(), resourceId);
}

// Gives one entry per evidence row, duplicates kept and in no guaranteed order; empty when the
// resource has no evidence.
QList<int64_t> LibraryRepository::resourceObservations(const QString& resourceId) {
  QList<int64_t> values;
  auto statement = library_.prepare("SELECT available FROM evidence WHERE resource_id=?");
  statement.bind(1, resourceId);
  while (statement.step()) values << statement.int64At(0);
  return values;
}

}  // namespace cdl
