// Offline playback materialisation: sessions played before their resource had a uid, and
// imported local progress, become the ordinary playback starts and reports of the outbox once
// the resource is bound, in the order in which they happened.
#include <algorithm>

#include "core/util/logging.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

// Null and text of another type read as missing, so the value_or() defaults below cover them too.
std::optional<QString> offlineText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

// Only whole JSON numbers are accepted: 1000 is returned, while 1000.5 or "1000" counts as
// missing.
std::optional<qint64> offlineInteger(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<qint64>();
}

// A binding of content other than the first registered one waits for the user's confirmation;
// a binding that names no generation is of the first content.
bool offlineReplaced(const OrderedJson& binding) {
  const auto generation = offlineText(binding, "generation");
  return generation && *generation != QLatin1String("initial");
}

}  // namespace

// Moves each waiting session whose resource is now bound into the outbox as one start followed by
// its samples as reports. A session that is skipped keeps its records unchanged, so a later call
// tries it again. There is no wait inside, so it runs through in one go.
QCoro::Task<void> AccountSyncService::materializeOfflineSessions(QString account) {
  const QString sessionKind = QStringLiteral("session");
  const QString sampleKind = QStringLiteral("unmapped_sample");
  const QString activeKind = QStringLiteral("active");
  // Only sessions still waiting for their resource's uid.
  for (const SyncRecord& stored : store_->allWith(account, sessionKind, "resource_uid", {})) {
    OrderedJson session = stored.data;
    const auto localId = offlineText(session, "local_id");
    if (!localId) continue;
    const auto binding = store_->get(account, QStringLiteral("resource_binding"), *localId);
    if (!binding) continue;
    const auto uid = offlineText(*binding, "resource_uid");
    if (!uid || uid->isEmpty()) continue;
    // The samples are kept and the state is shown through syncError_; the loop goes on, so other
    // sessions are not held up.
    if (offlineReplaced(*binding)) {
      syncError_ = QStringLiteral("content_confirmation_required");
      continue;
    }
    const QString sessionId = offlineText(session, "session_id").value_or(stored.id);
    std::vector<SyncRecord> samples;
    for (SyncRecord& sample : store_->allWith(account, sampleKind, "session_id", sessionId))
      samples.push_back(std::move(sample));
    // A session without samples has nothing to report, so no start is queued and it goes on
    // waiting.
    if (samples.empty()) continue;
    // The reports must follow the order of playback, whatever order the store returned: seq 3, 1,
    // 2 becomes 1, 2, 3. A sample without seq counts as 0 and comes first.
    std::stable_sort(samples.begin(), samples.end(), [](const SyncRecord& a, const SyncRecord& b) {
      return offlineInteger(a.data, "seq").value_or(0) < offlineInteger(b.data, "seq").value_or(0);
    });
    // The start gets the session's own time where there is one; otherwise it is derived from the
    // samples.
    std::optional<qint64> startAt = offlineInteger(session, "created");
    if (!startAt) {
      for (const SyncRecord& sample : samples)
        if (auto created = offlineInteger(sample.data, "created"))
          startAt = startAt ? std::min(*startAt, *created) : *created;
      // One microsecond before the earliest sample, so the start sorts ahead of it: samples at
      // 5000 and 4000 give 3999. If no sample has a time either, startAt stays empty.
      if (startAt) *startAt -= 1;
    }
    OrderedJson start = OrderedJson::object();
    start["mutation_id"] = toStd(SyncStore::newId());
    start["watch_group_id"] = toStd(offlineText(session, "watch_group_id").value_or("default"));
    start["session_id"] = toStd(sessionId);
    start["base_version"] = 0;
    start["offline"] = true;
    // Queuing, removing the samples and mapping the session commit together. Split up, an
    // interruption could lose samples or queue them a second time.
    store_->transaction([&] {
      store_->enqueue(account, SyncRoutes::playback(*uid, QStringLiteral("start")), start, startAt);
      for (const SyncRecord& sample : samples) {
        // The local id means nothing outside this device, and "created" goes along as the time of
        // the outbox row instead. The other fields, the sample's mutation id among them, are
        // passed on unchanged.
        OrderedJson body = OrderedJson::object();
        for (auto it = sample.data.begin(); it != sample.data.end(); ++it)
          if (it.key() != "local_id" && it.key() != "created") body[it.key()] = it.value();
        store_->enqueue(account, SyncRoutes::playback(*uid, QStringLiteral("report")), body,
                        offlineInteger(sample.data, "created"));
        store_->remove(account, sampleKind, sample.id);
      }
      // With the uid set, the session no longer matches the query above and is not materialised
      // again.
      session["resource_uid"] = toStd(*uid);
      session["report_epoch"] = nullptr;
      session["pending_online"] = false;
      store_->put(account, sessionKind, stored.id, session);
      // A newer playback of the same resource may have replaced the active record, so it is
      // changed only if it still names this session.
      if (auto active = store_->get(account, activeKind, *localId);
          active && offlineText(*active, "session_id") == sessionId) {
        (*active)["resource_uid"] = toStd(*uid);
        (*active)["pending_online"] = false;
        store_->put(account, activeKind, *localId, *active);
      }
    });
  }
  co_return;
}

// Turns each pending import whose resource is bound into a start and a single closing report.
// Records without a local id, a binding or a uid stay pending for a later call.
QCoro::Task<void> AccountSyncService::materializeImports(QString account) {
  const QString pendingKind = QStringLiteral("import_pending");
  for (const SyncRecord& stored : store_->all(account, pendingKind)) {
    const OrderedJson& record = stored.data;
    const auto localId = offlineText(record, "local_id");
    if (!localId) continue;
    const auto binding = store_->get(account, QStringLiteral("resource_binding"), *localId);
    if (!binding) continue;
    const auto uid = offlineText(*binding, "resource_uid");
    if (!uid || uid->isEmpty()) continue;
    const QString group = offlineText(record, "watch_group_id").value_or("default");
    // The session id given at import is kept, so both requests and the marker name the same
    // session; a new one is made only if the record has none.
    const QString session = offlineText(record, "session_id").value_or(SyncStore::newId());
    const std::optional<qint64> created = offlineInteger(record, "created");
    const QString startId = SyncStore::newId();
    const QString reportId = SyncStore::newId();
    OrderedJson start = OrderedJson::object();
    start["mutation_id"] = toStd(startId);
    start["watch_group_id"] = toStd(group);
    start["session_id"] = toStd(session);
    start["base_version"] = 0;
    start["offline"] = true;
    OrderedJson report = OrderedJson::object();
    report["mutation_id"] = toStd(reportId);
    report["watch_group_id"] = toStd(group);
    report["session_id"] = toStd(session);
    report["playback_epoch"] = nullptr;
    report["seq"] = 1;
    report["position_ms"] = offlineInteger(record, "position_ms").value_or(0);
    report["duration_ms"] = offlineInteger(record, "duration_ms").value_or(0);
    report["completed"] = record.value("completed", false) == true;
    report["event"] = "exit";
    report["checkpoint_id"] = toStd(SyncStore::newId());
    OrderedJson imported = OrderedJson::object();
    imported["session_id"] = toStd(session);
    imported["watch_group_id"] = toStd(group);
    store_->transaction([&] {
      // The clock is known under the id from the import, while the two requests have new mutation
      // ids, so each of them gets an alias to it.
      if (auto clock = offlineText(record, "clock_id")) {
        for (const QString& mutation : {startId, reportId})
          store_->put(account, QStringLiteral("operation_clock_alias"), mutation,
                      OrderedJson{{"id", toStd(*clock)}});
      }
      // The report is dated one microsecond after the start to keep the pair in order: created
      // 10000 gives 10000 and 10001. Without "created" both are queued with no time of their own.
      store_->enqueue(account, SyncRoutes::playback(*uid, QStringLiteral("start")), start, created);
      store_->enqueue(account, SyncRoutes::playback(*uid, QStringLiteral("report")), report,
                      created ? std::optional<qint64>(*created + 1) : std::nullopt);
      // importLocalProgress() looks for this marker by local id and then leaves the resource
      // alone. It commits with the two rows and the removal, so an import cannot be queued twice.
      store_->put(account, QStringLiteral("imported"), *localId, imported);
      store_->remove(account, pendingKind, *localId, group);
    });
  }
  co_return;
}

}  // namespace cdl
