// Playback samples of open sessions and the local checkpoints the library saves.
#include <algorithm>

#include "data/sync/account_sync_service.h"
#include "data/sync/sync_relaxed_commits.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

// A value of another type reads like a missing key. The null resource_uid of an unbound session
// therefore gives an empty text, and callers need to test only for emptiness.
QString sampleText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? fromStd(found->get<std::string>())
                                                     : QString();
}

// Missing and non-numeric values read as 0, so an active record without a seq starts its numbering
// at 1.
qint64 sampleInt(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return 0;
  auto found = object.find(key);
  return found != object.end() && found->is_number() ? found->get<qint64>() : 0;
}

// The position a sample of these values reports.
qint64 reportedPosition(qint64 position, qint64 duration) {
  // std::clamp needs a lower bound that is not above the upper one, so a negative duration is
  // first raised to 0. With a duration of 60000, -5000 gives 0 and 75000 gives 60000.
  return std::clamp<qint64>(position, 0, std::max<qint64>(duration, 0));
}

// Whether a report body carries the checkpoint's values for this session. The checkpoint's
// position is compared as a sample reports it, so that a position past the end still matches.
bool carriesCheckpoint(const OrderedJson& body, const QString& session,
                       const OrderedJson& checkpoint) {
  // The duration is compared unclamped, since sample writes it to the body as it was given. A
  // missing completed flag equals false on both sides.
  const qint64 duration = sampleInt(checkpoint, "duration_ms");
  return sampleText(body, "session_id") == session &&
         sampleInt(body, "position_ms") ==
             reportedPosition(sampleInt(checkpoint, "position_ms"), duration) &&
         sampleInt(body, "duration_ms") == duration &&
         body.value("completed", OrderedJson(false)) ==
             checkpoint.value("completed", OrderedJson(false));
}

}  // namespace

// Takes the next number of the open session and stores the body as a playback report, or as an
// unmapped sample while the resource has no uid. With allowClosed, a session already marked closed
// still accepts the sample.
void AccountSyncService::sample(const QString& localId, const QString& localSession,
                                qint64 positionMs, qint64 durationMs, bool completed,
                                bool allowClosed, std::optional<QString> event) {
  if (!enabled() || durationMs <= 0) return;
  const std::optional<QString> account = accountId();
  if (!account) return;
  // The id and the time are fixed before the transaction because captureClock needs the same pair
  // after it.
  const QString mutation = SyncStore::newId();
  const qint64 now = SyncStore::nowMicros();
  // A return inside the lambda leaves only the lambda, so this flag tells the code below whether a
  // sample was stored.
  bool taken = false;
  // A lost sample is superseded by the next one, or queued again from the local checkpoint.
  SyncRelaxedCommits relaxed(store_->database());
  // Reading seq, storing the body and writing the record back form one transaction, so the stored
  // number and the stored body stay in step.
  store_->transaction([&] {
    OrderedJson active =
        store_->get(*account, QStringLiteral("active"), localId).value_or(OrderedJson());
    // A resource has one active record, which a later playback replaces. A late sample of the
    // replaced session stops here instead of using up a number of the new one.
    if (!active.is_object() || sampleText(active, "local_session") != localSession) return;
    if (active.value("closed", OrderedJson(false)) == true && !allowClosed) return;
    const qint64 seq = sampleInt(active, "seq") + 1;
    active["seq"] = seq;
    active["active_at"] = now / 1000;
    const QString group = sampleText(active, "watch_group_id");
    const QString session = sampleText(active, "session_id");
    OrderedJson body{{"mutation_id", toStd(mutation)},
                     {"watch_group_id", toStd(group.isEmpty() ? QStringLiteral("default") : group)},
                     {"session_id", toStd(session)},
                     {"playback_epoch", active.value("playback_epoch", OrderedJson())},
                     {"seq", seq},
                     {"position_ms", reportedPosition(positionMs, durationMs)},
                     {"duration_ms", durationMs},
                     {"completed", completed}};
    if (event) {
      body["event"] = toStd(*event);
      body["checkpoint_id"] = toStd(SyncStore::newId());
    }
    const QString uid = sampleText(active, "resource_uid");
    // The key joins session and number, so the samples of one session do not overwrite each other.
    // The first is stored as the session id followed by ":1".
    if (uid.isEmpty()) {
      OrderedJson unmapped{{"local_id", toStd(localId)}, {"created", now}};
      // The body has neither local_id nor created, so the merge leaves both in place.
      unmapped.update(body);
      store_->put(*account, QStringLiteral("unmapped_sample"),
                  session + QLatin1Char(':') + QString::number(seq), unmapped);
    } else {
      store_->enqueue(*account, SyncRoutes::playback(uid, QStringLiteral("report")), body, now);
    }
    // Written on both branches, so that numbering also goes on while samples are kept unmapped.
    store_->put(*account, QStringLiteral("active"), localId, active);
    taken = true;
  });
  if (taken) captureClock(*account, mutation, now / 1000);
}

// Copies the library's progress row of this session into the store. The record is keyed by the
// resource, so a newer checkpoint replaces the older one.
void AccountSyncService::recordLocalCheckpoint(const QString& localId,
                                               const QString& localSession) {
  if (!enabled()) return;
  const std::optional<QString> account = accountId();
  if (!account) return;
  const OrderedJson active =
      store_->get(*account, QStringLiteral("active"), localId).value_or(OrderedJson());
  QString group = sampleText(active, "watch_group_id");
  // Without a group in an active record, the account's present watch group decides which progress
  // partition is read.
  if (group.isEmpty()) group = store_->watchGroup(*account);
  auto row = library_.prepare(
      "SELECT position,duration,completed FROM account_progress WHERE account_id=? AND "
      "resource_id=? AND session=?");
  row.bindAll(progressOwner(*account, group), localId, localSession);
  // Without a matching row, an earlier checkpoint of the resource stays as it is.
  if (!row.step()) return;
  const OrderedJson checkpoint{
      {"watch_group_id", toStd(group)},       {"local_id", toStd(localId)},
      {"local_session", toStd(localSession)}, {"position_ms", row.int64At(0)},
      {"duration_ms", row.int64At(1)},        {"completed", row.int64At(2) == 1}};
  row.reset();
  store_->put(*account, QStringLiteral("local_checkpoint"), localId, checkpoint);
}

// Turns checkpoints into samples again, unless a waiting report or unmapped sample already has the
// same values. Repeated calls therefore add nothing while the first sample still waits.
void AccountSyncService::queueLocalCheckpoints(const QString& account) {
  const auto checkpoints = store_->all(account, QStringLiteral("local_checkpoint"));
  if (checkpoints.empty()) return;
  std::vector<OrderedJson> reports;
  for (const auto& row : store_->pendingOnPath(account, QString(), QStringLiteral("/report")))
    reports.push_back(row.body);
  const auto unmapped = store_->all(account, QStringLiteral("unmapped_sample"));
  for (const SyncRecord& entry : checkpoints) {
    const OrderedJson& checkpoint = entry.data;
    const QString localId = sampleText(checkpoint, "local_id");
    const QString localSession = sampleText(checkpoint, "local_session");
    const OrderedJson active =
        store_->get(account, QStringLiteral("active"), localId).value_or(OrderedJson());
    // A checkpoint of a replaced session is skipped but stays in the store.
    if (!active.is_object() || sampleText(active, "local_session") != localSession) continue;
    const QString session = sampleText(active, "session_id");
    auto carries = [&](const OrderedJson& body) {
      return carriesCheckpoint(body, session, checkpoint);
    };
    if (std::any_of(reports.begin(), reports.end(), carries) ||
        std::any_of(unmapped.begin(), unmapped.end(),
                    [&](const SyncRecord& waiting) { return carries(waiting.data); }))
      continue;
    // The last argument admits closed sessions, because playback may have ended before its
    // checkpoint is queued.
    sample(localId, localSession, sampleInt(checkpoint, "position_ms"),
           sampleInt(checkpoint, "duration_ms"),
           checkpoint.value("completed", OrderedJson(false)) == true, true);
  }
}

// Drops the checkpoint once a body with its values is acknowledged. If the body says 12000 and the
// library has since saved 20000, the checkpoint stays and can still be queued.
void AccountSyncService::ackLocalCheckpoint(const QString& account, const OrderedJson& session,
                                            const OrderedJson& body) {
  const QString localId = sampleText(session, "local_id");
  if (localId.isEmpty()) return;
  const OrderedJson checkpoint =
      store_->get(account, QStringLiteral("local_checkpoint"), localId).value_or(OrderedJson());
  if (!checkpoint.is_object() ||
      sampleText(checkpoint, "local_session") != sampleText(session, "local_session"))
    return;
  // The body's own session id is passed, so that comparison holds by itself. The check of
  // local_session above ties the body to the checkpoint instead.
  if (carriesCheckpoint(body, sampleText(body, "session_id"), checkpoint))
    store_->remove(account, QStringLiteral("local_checkpoint"), localId);
}

}  // namespace cdl
