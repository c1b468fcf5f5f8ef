// Local space actions (state, restore, replacement, subtitle rule, configuration patch) stored
// at once and sent by the cycle later, and the local views screens read around them.
#include <QDateTime>
#include <algorithm>

#include "data/remote_access/api_contract.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

// Used by every action here that refuses to run without an account; saveLocalSubtitleRule instead
// returns silently in that case.
const QString kActionSpaceRequired = QStringLiteral("space_required");

// A non-object, a missing key and a value of another type all give nullopt, so callers can compare
// the result directly with an expected text. An empty string is still a value and is returned as
// such.
std::optional<QString> actionText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return fromStd(found->get<std::string>());
}

// Absent and non-numeric values read as 0, so a caller can't tell them from a stored zero. A
// record without "created" therefore sorts before every dated one, and a missing "version" counts
// as version 0.
qint64 actionInteger(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return 0;
  auto found = object.find(key);
  return found != object.end() && found->is_number() ? found->get<qint64>() : 0;
}

// A record that names no group belongs to "default", so records written without the field still
// match actions of the default group.
QString actionGroup(const OrderedJson& record) {
  return actionText(record, "watch_group_id").value_or(QStringLiteral("default"));
}

// The last resort of localProgress. Version 0 is also what an action on an unbound resource
// carries as its base.
OrderedJson defaultProgress(const QString& resourceUid) {
  OrderedJson progress = OrderedJson::object();
  progress["resource_uid"] = toStd(resourceUid);
  progress["version"] = 0;
  progress["position_ms"] = 0;
  progress["duration_ms"] = 0;
  progress["completed"] = false;
  return progress;
}

// The library's progress row of a local resource in a partition.
struct ActionProgressRow {
  QString session;
  qint64 position = 0;
  qint64 duration = 0;
  bool completed = false;
};

// The owner must be the value of progressOwner, which stands for account and group together, not
// the bare account id. NULL columns read as empty or zero, while a missing row gives nullopt, so
// callers can tell "no row" from "a row at position 0".
std::optional<ActionProgressRow> libraryProgressRow(sql::Database& library, const QString& owner,
                                                    const QString& localId) {
  sql::Statement select = library.prepare(
      "SELECT session,position,duration,completed FROM account_progress WHERE account_id=? AND "
      "resource_id=?");
  select.bindAll(owner, localId);
  if (!select.step()) return std::nullopt;
  ActionProgressRow row;
  row.session = select.isNull(0) ? QString() : select.textAt(0);
  row.position = select.isNull(1) ? 0 : select.int64At(1);
  row.duration = select.isNull(2) ? 0 : select.int64At(2);
  row.completed = !select.isNull(3) && select.int64At(3) == 1;
  return row;
}

}  // namespace

// Gives a number above every stored action of the account, in whichever group, even if the clock
// stands still or goes back. With the largest at 500, a clock of 400 or 500 gives 501 and a clock
// of 700 gives 700. The result is not reserved: the action has to be stored before the next call,
// or both get the same number.
qint64 AccountSyncService::nextDataOrder(const QString& account) {
  qint64 largest = 0;
  for (const SyncRecord& stored : store_->all(account, QStringLiteral("data_operation")))
    largest = std::max(largest, actionInteger(stored.data, "created"));
  const qint64 now = SyncStore::nowMicros();
  return largest < now ? now : largest + 1;
}

// The common path of state and restore actions. It links the action to whatever was last queued
// for the same target, stores it with the progress the user should now see, mirrors that progress
// into the library, and only then captures the clock and wakes the cycle. When both ids are given,
// resourceUid decides the matching and where progress goes; localId is then only recorded.
void AccountSyncService::saveLocalAction(const QString& account, const QString& kind,
                                         std::optional<QString> resourceUid,
                                         std::optional<QString> localId, const OrderedJson& extra,
                                         const OrderedJson& progress) {
  const QString actionId = SyncStore::newId();
  const QString sessionId = SyncStore::newId();
  // Read before the store is searched and written, so the clock captured at the end bears the
  // moment of the action and not that of its storage.
  const qint64 nowMs = SyncStore::nowMillis();
  const qint64 order = nextDataOrder(account);
  const QString group = store_->watchGroup(account);
  const QString actionKind = QStringLiteral("data_operation");

  // Only actions of the current group on the same target can precede this one. A bound resource is
  // matched by its uid, an unbound one by its local id; with neither, nothing matches.
  std::vector<OrderedJson> sameTarget;
  for (SyncRecord& stored : store_->all(account, actionKind)) {
    if (actionGroup(stored.data) != group) continue;
    const bool same = resourceUid ? actionText(stored.data, "resource_uid") == resourceUid
                                  : localId && actionText(stored.data, "local_id") == localId;
    if (same) sameTarget.push_back(std::move(stored.data));
  }
  // The predecessor is taken from the back, so the list has to run by "created" and not by the
  // order the store returns.
  std::stable_sort(sameTarget.begin(), sameTarget.end(),
                   [](const OrderedJson& a, const OrderedJson& b) {
                     return actionInteger(a, "created") < actionInteger(b, "created");
                   });
  std::optional<SyncOutboxRow> newestRequest;
  if (resourceUid) {
    // The closing slash keeps one uid from matching a longer one that starts with it: without it,
    // R2 would also pick up requests queued for R20.
    const QString prefix = SyncRoutes::playback(*resourceUid) + QLatin1Char('/');
    // The last matching row is kept, so this relies on pendingOnPath returning rows oldest first.
    for (SyncOutboxRow& row : store_->pendingOnPath(account, prefix))
      if (row.path.startsWith(prefix) && actionGroup(row.body) == group) newestRequest = row;
  }
  // The newer of the last action and the last queued request becomes the predecessor, and the
  // action wins a tie. With an action created at 200, a request at 150 leaves the action in place,
  // while one at 250 takes over. With neither there is no predecessor.
  std::optional<QString> predecessor;
  if (!newestRequest || (!sameTarget.empty() &&
                         actionInteger(sameTarget.back(), "created") >= newestRequest->created))
    predecessor = sameTarget.empty() ? std::nullopt : actionText(sameTarget.back(), "id");
  else
    predecessor = newestRequest->id;

  // The progress passed in may carry the group, session or version of an older state or a
  // checkpoint, so these are overwritten below.
  OrderedJson current = progress.is_object() ? progress : OrderedJson::object();
  current["watch_group_id"] = toStd(group);
  if (resourceUid) current["resource_uid"] = toStd(*resourceUid);
  current["session_id"] = toStd(sessionId);
  // Must run before the action is stored: localProgress then still answers from the previous
  // pending action or the cached record, and that version is the one this action builds on. It is
  // not raised here.
  current["version"] = resourceUid ? actionInteger(localProgress(*resourceUid), "version") : 0;

  OrderedJson body = OrderedJson::object();
  body["watch_group_id"] = toStd(group);
  body["mutation_id"] = toStd(actionId);
  body["session_id"] = toStd(sessionId);
  body["base_version"] = current["version"];
  // Copied last so that the caller's fields win. A restore with base version 3 sends 3 even if
  // current holds version 5.
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();

  OrderedJson action = OrderedJson::object();
  action["watch_group_id"] = toStd(group);
  action["id"] = toStd(actionId);
  action["kind"] = toStd(kind);
  action["resource_uid"] = resourceUid ? OrderedJson(toStd(*resourceUid)) : OrderedJson(nullptr);
  action["local_id"] = localId ? OrderedJson(toStd(*localId)) : OrderedJson(nullptr);
  action["created"] = order;
  action["current"] = current;
  // The key is left out when there is no predecessor, unlike resource_uid and local_id, which are
  // written as null.
  if (predecessor) action["predecessor"] = toStd(*predecessor);
  action["body"] = body;

  // Both records go in together, so the progress shown locally can't be stored without the action
  // that explains it, or the reverse.
  store_->transaction([&] {
    store_->put(account, actionKind, actionId, action);
    if (resourceUid) store_->put(account, QStringLiteral("progress_local"), *resourceUid, current);
  });
  // A bound resource goes through applyLocalProgressAction; an unbound one has no uid to find its
  // bindings by, so its single library row is written directly.
  if (resourceUid) {
    applyLocalProgressAction(account, Json::parse(current.dump()));
  } else if (localId) {
    queueActionProgressRow(progressOwner(account, group), *localId, current);
  }
  captureClock(account, actionId, nowMs);
  notifyDataChanged();
  scheduleDataSync();
}

// Replaces the whole row for this owner and resource, or creates it, without comparing versions or
// times. Missing numbers in current become 0, and updated_at is the time of this call rather than
// that of the action.
void AccountSyncService::queueActionProgressRow(const QString& owner, const QString& localId,
                                                const OrderedJson& current) {
  queueLibrary(
      "INSERT INTO account_progress(account_id,resource_id,session,position,duration,"
      "updated_at,completed) VALUES (?,?,?,?,?,?,?) ON CONFLICT(account_id,resource_id) DO "
      "UPDATE SET session=excluded.session,position=excluded.position,"
      "duration=excluded.duration,updated_at=excluded.updated_at,"
      "completed=excluded.completed",
      Json::array({toStd(owner), toStd(localId),
                   toStd(actionText(current, "session_id").value_or(QString())),
                   actionInteger(current, "position_ms"), actionInteger(current, "duration_ms"),
                   SyncStore::nowMillis(), current.value("completed", false) == true ? 1 : 0}));
}

// The state is checked before the account, so an unsupported word raises RelayArgumentError even
// with no space joined. Nothing is stored on either failure.
void AccountSyncService::saveLocalState(const QString& localId, const QString& state) {
  if (state != QLatin1String("watched") && state != QLatin1String("unwatched") &&
      state != QLatin1String("clear"))
    throw RelayArgumentError(QStringLiteral("Unsupported state: ") + state);
  const auto id = accountId();
  if (!id) throw RelayStateError(kActionSpaceRequired);
  const QString account = *id;
  const auto binding = resourceBinding(localId);
  // A binding without a text resource_uid is treated like no binding at all, and the action is
  // then tracked by local id.
  const std::optional<QString> uid =
      binding ? actionText(*binding, "resource_uid") : std::optional<QString>();
  OrderedJson base;
  if (uid) {
    base = localProgress(*uid);
  } else {
    // Without a uid there is no synced record to start from, so the library row supplies the
    // duration that "watched" needs below.
    const auto row = libraryProgressRow(library_, progressOwner(account), localId);
    base = OrderedJson::object();
    base["version"] = 0;
    base["position_ms"] = row ? row->position : 0;
    base["duration_ms"] = row ? row->duration : 0;
    base["completed"] = row && row->completed;
  }
  // Watched moves the position to the end: a duration of 30000 gives position 30000 and completed.
  // The other two states both give position 0 and not completed, and keep the duration. If the
  // duration is unknown, watched leaves position 0 but still sets completed.
  const bool watched = state == QLatin1String("watched");
  base["position_ms"] = watched ? actionInteger(base, "duration_ms") : 0;
  base["completed"] = watched;
  OrderedJson extra = OrderedJson::object();
  extra["state"] = toStd(state);
  saveLocalAction(account, QStringLiteral("state"), uid, localId, extra, base);
}

// Restores only from a checkpoint already in the store, for this very resource and in the current
// group. Any mismatch ends in the same checkpoint_not_cached error, before anything is written.
void AccountSyncService::restoreLocal(const QString& resourceUid, const QString& checkpointId,
                                      qint64 baseVersion) {
  const auto id = accountId();
  if (!id) throw RelayStateError(kActionSpaceRequired);
  const QString account = *id;
  const auto checkpoint = store_->get(account, QStringLiteral("checkpoint"), checkpointId);
  if (!checkpoint || actionText(*checkpoint, "resource_uid") != resourceUid ||
      !store_->inWatchGroup(account, *checkpoint))
    throw RelayStateError(QStringLiteral("checkpoint_not_cached"));
  // The checkpoint's fields are laid over the present progress, so whatever it lacks keeps its
  // current value. Its group, session and version don't survive, since saveLocalAction sets those
  // anew.
  OrderedJson progress = localProgress(resourceUid);
  for (auto it = checkpoint->begin(); it != checkpoint->end(); ++it)
    progress[it.key()] = it.value();
  OrderedJson extra = OrderedJson::object();
  extra["checkpoint_id"] = toStd(checkpointId);
  // The caller's version replaces the one saveLocalAction derives, so the request refers to the
  // state the caller was looking at.
  extra["base_version"] = baseVersion;
  saveLocalAction(account, QStringLiteral("restore"), resourceUid, std::nullopt, extra, progress);
}

// Works by local id alone, so the resource needs no binding, but it must exist in the library.
void AccountSyncService::queueReplacement(const QString& localId) {
  const auto id = accountId();
  if (!id) throw RelayStateError(kActionSpaceRequired);
  if (!library_.queryText("SELECT id FROM resources WHERE id=?", localId))
    throw RelayStateError(QStringLiteral("resource_not_found"));
  const QString kind = QStringLiteral("replacement");
  const QString key = QStringLiteral("replace:") + localId;
  // A waiting replacement is left untouched, because a second confirmation must keep the first
  // generation. The notification and the scheduling below still happen.
  if (!store_->get(*id, kind, key)) {
    OrderedJson replacement = OrderedJson::object();
    replacement["local_id"] = toStd(localId);
    replacement["generation"] = toStd(SyncStore::newId());
    store_->put(*id, kind, key, replacement);
  }
  notifyDataChanged();
  scheduleDataSync();
}

// Keeps one edit per local id, so a later rule overwrites one that is still waiting and gets a new
// clock id.
void AccountSyncService::saveLocalSubtitleRule(const QString& localId, const OrderedJson& rule,
                                               bool onlyResource) {
  if (disposed_) return;
  const auto id = accountId();
  if (!id) return;
  const QString kind = QStringLiteral("subtitle_edit");
  OrderedJson edit = OrderedJson::object();
  edit["local_id"] = toStd(localId);
  // Anything but an object becomes an empty rule. localSubtitleRule accepts that empty object as
  // an answer, so it hides the synced rules.
  edit["rule"] = rule.is_object() ? rule : OrderedJson::object();
  edit["clock_id"] = toStd(SyncStore::newId());
  edit["local_time"] = SyncStore::nowMillis();
  edit["only_resource"] = onlyResource;
  store_->put(*id, kind, localId, edit);
  // The clock is captured from the record as stored, so its id and time agree with what a later
  // reader of the edit finds.
  if (const auto stored = store_->get(*id, kind, localId)) {
    if (const auto clock = actionText(*stored, "clock_id"))
      captureClock(*id, *clock, actionInteger(*stored, "local_time"));
  }
  notifyDataChanged();
  scheduleDataSync();
}

// A waiting edit wins over synced configuration, so a screen shows the user's choice before it is
// sent. Without an account or an edit the synced rule answers.
std::optional<OrderedJson> AccountSyncService::localSubtitleRule(const QString& localId) {
  if (const auto id = accountId()) {
    if (const auto edit = store_->get(*id, QStringLiteral("subtitle_edit"), localId)) {
      const OrderedJson rule = edit->value("rule", OrderedJson());
      if (rule.is_object()) return rule;
    }
  }
  return subtitleRule(localId);
}

// The resource's own document comes before that of its series, and the first with non-empty values
// wins as a whole; the two are never merged. An unbound resource has no rule, since the lookup
// starts from its binding.
std::optional<OrderedJson> AccountSyncService::subtitleRule(const QString& localId) {
  const auto binding = resourceBinding(localId);
  if (!binding) return std::nullopt;
  std::vector<QString> documents;
  if (const auto uid = actionText(*binding, "resource_uid"); uid && !uid->isEmpty())
    documents.push_back(QStringLiteral("subtitle:resource:") + *uid);
  if (const auto series = seriesDocument(localId)) documents.push_back(*series);
  for (const QString& document : documents) {
    // A document whose values are empty counts as unset, so the search goes on to the series.
    const OrderedJson values = config(document).value("values", OrderedJson());
    if (values.is_object() && !values.empty()) return values;
  }
  return std::nullopt;
}

void AccountSyncService::saveConfiguration(const QString& document, const OrderedJson& patch) {
  stageConfig(document, patch, std::nullopt, true);
  notifyDataChanged();
  scheduleDataSync();
}

// Looks for the most local knowledge first: the newest pending action, then the library row of a
// binding with a local checkpoint, then the stored records, and finally zeros. saveLocalAction
// takes its base version from here, so changing this order also changes what is sent.
OrderedJson AccountSyncService::localProgress(const QString& resourceUid) {
  const auto id = accountId();
  if (!id) return defaultProgress(resourceUid);
  const QString account = *id;
  const std::vector<OrderedJson> actions = pendingActions(account, resourceUid);
  if (!actions.empty()) {
    // The last action already contains the full progress expected after it, so the earlier ones
    // need no replay.
    OrderedJson current = actions.back().value("current", OrderedJson::object());
    if (!current.is_object()) current = OrderedJson::object();
    current["resource_uid"] = toStd(resourceUid);
    return current;
  }
  const QString owner = progressOwner(account);
  // The first binding that has both a local checkpoint and a library row decides; later ones are
  // not compared with it.
  for (const SyncRecord& binding : store_->bindingsFor(account, resourceUid)) {
    const QString localId = actionText(binding.data, "local_id").value_or(binding.id);
    if (!hasLocalCheckpoint(account, localId, resourceUid)) continue;
    const auto row = libraryProgressRow(library_, owner, localId);
    if (!row) continue;
    // Position, duration and completion come from the library, but the version stays that of the
    // synced record, or 0 if there is none, because local playback does not create versions.
    OrderedJson progress = store_->get(account, QStringLiteral("progress"), resourceUid)
                               .value_or(OrderedJson::object());
    progress["resource_uid"] = toStd(resourceUid);
    progress["version"] = actionInteger(progress, "version");
    progress["position_ms"] = row->position;
    progress["duration_ms"] = row->duration;
    progress["completed"] = row->completed;
    progress["session_id"] = toStd(row->session);
    return progress;
  }
  // The locally written record is preferred to the synced one; a stored value that is not an
  // object is passed over.
  for (const char* kind : {"progress_local", "progress"}) {
    if (auto stored = store_->get(account, QString::fromLatin1(kind), resourceUid)) {
      if (!stored->is_object()) continue;
      (*stored)["resource_uid"] = toStd(resourceUid);
      return *stored;
    }
  }
  return defaultProgress(resourceUid);
}

// Returns only cached checkpoints of this resource in the current group, and an empty list without
// an account.
std::vector<OrderedJson> AccountSyncService::localHistory(const QString& resourceUid) {
  std::vector<OrderedJson> points;
  const auto id = accountId();
  if (!id) return points;
  for (SyncRecord& stored : store_->all(*id, QStringLiteral("checkpoint"))) {
    if (actionText(stored.data, "resource_uid") != resourceUid) continue;
    if (!store_->inWatchGroup(*id, stored.data)) continue;
    points.push_back(std::move(stored.data));
  }
  // The order history() gives, so that the page keeps its order between the two loads.
  std::stable_sort(points.begin(), points.end(), &AccountSyncService::historyPointBefore);
  return points;
}

}  // namespace cdl
