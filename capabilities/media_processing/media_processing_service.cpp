/*
 * Takes media processing requests, stores accepted ones as rows in processing_tasks and hands each
 * new row to a coroutine that runs apart from the caller. A submission passes its checks in order:
 * preset, recovery gate, availability, quota, then a search for an identical unfinished task to
 * join. Callers get rows back as JSON, built by one function for single tasks and lists alike.
 * Cancelling and retrying decide by the state stored in the row, and a retry goes through the same
 * submission path. The service can be destroyed during a co_await, so coroutines that use it
 * afterwards hold a QPointer and test it first.
 */
#include "capabilities/media_processing/media_processing_service.h"

#include <QCoroSignal>
#include <QRandomGenerator>
#include <algorithm>

#include "capabilities/capability_switches.h"
#include "capabilities/media_processing/media_processing_parts.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "data/library/library_writer.h"
#include "data/storage/app_directories.h"

namespace cdl {
namespace {

// A task with its artifact's description, in one row.
const char* const kTaskColumns =
    "SELECT t.id,t.operation,t.preset_id,t.preset_revision,t.resource_name,t.state,"
    "t.processed_ms,t.total_ms,t.error,t.reason,t.artifact_id,t.attempt_of,a.kind,a.name,a.bytes,"
    "a.id FROM processing_tasks t LEFT JOIN media_artifacts a ON a.id=t.artifact_id";

// The same five states stand in the duplicate query of submit(). A state added to one must be
// added to the other, or cancel() and the joining of requests disagree on what is unfinished.
bool unfinishedTaskState(const QString& state) {
  return state == QLatin1String("queued") || state == QLatin1String("preparing") ||
         state == QLatin1String("running") || state == QLatin1String("finalizing") ||
         state == QLatin1String("cancelling");
}

bool retryableTaskState(const QString& state) {
  return state == QLatin1String("failed") || state == QLatin1String("cancelled") ||
         state == QLatin1String("interrupted");
}

// params: at most five integer members in a fixed order, no spaces.
std::string planParams(const PlanRequest& r) {
  // The duplicate query compares this text as a whole, so member order and the omission of unset
  // values are part of the key. A start of 5 microseconds gives {"start_us":5}, no values give {},
  // and a start of 0 is not the same request as no start.
  OrderedJson params = OrderedJson::object();
  if (r.start) params["start_us"] = static_cast<int64_t>(r.start->count());
  if (r.end) params["end_us"] = static_cast<int64_t>(r.end->count());
  if (r.time) params["time_us"] = static_cast<int64_t>(r.time->count());
  if (r.audioStream) params["audio_stream"] = *r.audioStream;
  if (r.subtitleStream) params["subtitle_stream"] = *r.subtitleStream;
  return params.dump();
}

}  // namespace

MediaRecoveryGate& MediaRecoveryGate::instance() {
  static MediaRecoveryGate* gate = new MediaRecoveryGate;  // lives for the process
  return *gate;
}

QCoro::Task<void> MediaRecoveryGate::waitOpen() {
  // Asked again after each signal, because another recovery may have entered before this coroutine
  // resumes.
  while (!isOpen()) {
    auto opening = qCoro(this, &MediaRecoveryGate::opened);
    co_await opening;
  }
}

void MediaRecoveryGate::leave() {
  // Only the last of overlapping recoveries opens the gate: with two inside, the first leave()
  // goes from 2 to 1 and stays silent. At 0 a leave() does nothing, so the count can't turn
  // negative.
  if (running_ > 0 && --running_ == 0) emit opened();
}

MediaProcessingService::MediaProcessingService(sql::Database library, RootProvider root,
                                               SourceManager* sources, CapabilitySwitches* switches,
                                               LibraryWriter* writer, MediaProcessor* processor,
                                               QObject* parent)
    : QObject(parent),
      library_(std::move(library)),
      root_(std::move(root)),
      sources_(sources),
      switches_(switches),
      writer_(writer),
      processor_(processor) {}

MediaProcessingService::~MediaProcessingService() { dispose(); }

QCoro::Task<std::optional<QString>> MediaProcessingService::defaultRoot() {
  return appSupportSubdirectory(QStringLiteral("media_processing"));
}

MediaProcessor& MediaProcessingService::sharedProcessor() {
  static MediaProcessor* shared = new MediaProcessor();  // lives for the process
  return *shared;
}

QCoro::Task<QString> MediaProcessingService::storageRoot() {
  std::optional<QString> root;
  if (root_) {
    QCoro::Task<std::optional<QString>> asking = root_();
    root = co_await std::move(asking);
  }
  // An empty path counts as no root, so directory() can't build a path straight below "/".
  if (!root || root->isEmpty()) throw MediaException(MediaErrorCode::unavailable);
  const QString path = *root;
  co_return path;
}

QCoro::Task<QString> MediaProcessingService::directory(QString name) {
  QCoro::Task<QString> asking = storageRoot();
  const QString root = co_await std::move(asking);
  const QString path = root + QStringLiteral("/") + name;
  co_return path;
}

bool MediaProcessingService::available() {
  // Without a switches object the capability counts as switched on, and the processor alone
  // decides.
  const bool switched = !switches_ || switches_->enabled(QStringLiteral("media.ffmpeg"));
  return switched && processor().available();
}

QString MediaProcessingService::newId(const QString& prefix) {
  static const char digits[] = "0123456789abcdef";
  QString id = prefix + QLatin1Char('-');
  for (int i = 0; i < 12; ++i) id += QLatin1Char(digits[QRandomGenerator::system()->bounded(16)]);
  return id;
}

QString MediaProcessingService::safeName(const QString& name) {
  QString text = name;
  // Backslashes become slashes first, so one search cuts both Windows and Unix paths to their last
  // segment.
  text.replace(QLatin1Char('\\'), QLatin1Char('/'));
  text = text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
  const qsizetype dot = text.lastIndexOf(QLatin1Char('.'));
  // A dot at position 0 begins a hidden name, not an extension, so ".hidden" keeps its letters.
  if (dot > 0) text.truncate(dot);
  // Works on UTF-16 units, so a character outside the Basic Multilingual Plane becomes two
  // underscores. No surrogate is left afterwards, and the cut to 60 units can't split a pair.
  for (QChar& c : text) {
    const char16_t u = c.unicode();
    const bool kept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      u == '_' || u == '-' || u == ' ' || (u >= 0x4E00 && u <= 0x9FFF);
    if (!kept) c = QLatin1Char('_');
  }
  return text.left(60);
}

// The column numbers are positions in kTaskColumns, so the two must change together. An optional
// column that is null leaves its member out instead of giving a JSON null.
template <typename Row>
OrderedJson mediaTaskFromRow(Row& row) {
  OrderedJson j = OrderedJson::object();
  j["task_id"] = row.stringAt(0);
  j["operation"] = row.stringAt(1);
  j["preset_id"] = row.stringAt(2);
  j["preset_revision"] = row.int64At(3);
  j["resource_name"] = row.stringAt(4);
  j["status"] = row.stringAt(5);
  const int64_t processed = row.int64At(6);
  j["processed_ms"] = processed;
  if (const auto total = row.optInt64At(7)) {
    j["total_ms"] = *total;
    // A total of 0 gives no progress at all, which avoids the division. 30000 of 60000 ms gives
    // 0.5, and a count beyond the total stays at 1.0.
    if (*total > 0) j["progress"] = std::clamp(double(processed) / double(*total), 0.0, 1.0);
  }
  if (const auto error = row.optTextAt(8)) {
    j["error_code"] = error->toStdString();
    const std::optional<MediaErrorCode> code = mediaErrorFromName(*error);
    j["retryable"] = code ? mediaErrorRetryable(*code) : false;
  }
  if (const auto reason = row.optTextAt(9)) j["reason"] = reason->toStdString();
  const std::optional<QString> artifactId = row.optTextAt(10);
  const std::optional<QString> attemptOf = row.optTextAt(11);
  // Column 15 is the id from the joined table. It is null when the artifact's row is gone, so an
  // artifact_id left in the task does not show an artifact.
  if (artifactId && row.optTextAt(15)) {
    j["artifact"] = OrderedJson{{"artifact_ref", artifactId->toStdString()},
                                {"kind", row.stringAt(12)},
                                {"name", row.stringAt(13)},
                                {"bytes", row.int64At(14)}};
  }
  if (attemptOf) j["attempt_of"] = attemptOf->toStdString();
  return j;
}

std::optional<OrderedJson> MediaProcessingService::taskJson(const QString& id) {
  static const std::string byId = std::string(kTaskColumns).append(" WHERE t.id=?");
  auto row = library_.prepare(byId);
  row.bindAll(id);
  if (!row.step()) return std::nullopt;
  return mediaTaskFromRow(row);
}

std::optional<OrderedJson> MediaProcessingService::task(const QString& id) { return taskJson(id); }

std::vector<OrderedJson> MediaProcessingService::tasks() {
  // One statement for the whole list: it is read on the UI thread.
  static const std::string all =
      std::string(kTaskColumns).append(" ORDER BY t.created DESC LIMIT 10000");
  auto rows = library_.prepare(all);
  std::vector<OrderedJson> out;
  while (rows.step()) out.push_back(mediaTaskFromRow(rows));
  return out;
}

QCoro::Task<void> MediaProcessingService::update(QString id,
                                                 std::vector<std::pair<std::string, Json>> columns,
                                                 std::optional<qint64> at) {
  QPointer<MediaProcessingService> self(this);
  LibraryStatement statement;
  statement.sql = "UPDATE processing_tasks SET ";
  for (const auto& [column, value] : columns) {
    // Column names become part of the SQL and only values are bound, so callers must pass fixed
    // names. The trailing comma lets "updated=?" follow: a single "state" gives SET
    // state=?,updated=? WHERE id=?.
    statement.sql += column + "=?,";
    statement.arguments.push_back(value);
  }
  statement.sql += "updated=? WHERE id=?";
  statement.arguments.push_back(at.value_or(mediaTaskNowMs()));
  statement.arguments.push_back(id.toStdString());
  auto write = [statement](LibraryWriteScope& scope) {
    LibraryStatements::execute(scope, statement);
  };
  QCoro::Task<void> writing = writer_->write(std::move(write), false);
  co_await std::move(writing);
  // Emitted after the awaited write, so a listener that reads the row finds the new values. After
  // dispose() the row is still written, but no event follows.
  if (self && !self->closed_) emit self->changed(id);
}

QCoro::Task<OrderedJson> MediaProcessingService::submit(MediaOperation operation, QString presetId,
                                                        int revision, ResourceRef resource,
                                                        PlanRequest request, QString resourceName,
                                                        std::optional<QString> attemptOf) {
  QPointer<MediaProcessingService> self(this);
  const std::optional<MediaPreset> preset = MediaPreset::byId(presetId);
  if (!preset || preset->operation != operation)
    throw MediaException(MediaErrorCode::invalidArgument, QStringLiteral("preset"));
  // This also stops the retry of a task whose preset has changed since, because retry() passes on
  // the revision stored in the old row.
  if (revision != preset->revision)
    throw MediaException(MediaErrorCode::presetIncompatible,
                         QStringLiteral("preset_revision_changed"));
  // The recovery interrupts unfinished rows and deletes part files: wait for it first.
  QCoro::Task<void> gate = MediaRecoveryGate::instance().waitOpen();
  co_await std::move(gate);
  if (!self) throw MediaException(MediaErrorCode::cancelled);
  if (!available()) throw MediaException(MediaErrorCode::unavailable);
  // Reaching the quota exactly counts as full. Only stored bytes are measured, not the coming
  // output: at 299 of 300 the task is accepted without eviction.
  if (usedBytes() >= quota_) {
    QCoro::Task<bool> evicting = evict();
    const bool room = co_await std::move(evicting);
    if (!self) throw MediaException(MediaErrorCode::cancelled);
    if (!room) throw MediaException(MediaErrorCode::noSpace, QStringLiteral("artifact_quota"));
  }
  const std::string params = planParams(request);
  {
    // The display name is not compared, so the same work under another name joins too. The block
    // closes the statement before the write below is awaited.
    auto duplicate = library_.prepare(
        "SELECT id FROM processing_tasks WHERE preset_id=? AND resource_source=? AND "
        "resource_item=? AND params=? AND state IN "
        "('queued','preparing','running','finalizing','cancelling') ORDER BY rowid LIMIT 1");
    duplicate.bindAll(presetId, resource.instance, resource.id, params);
    if (duplicate.step()) {
      const QString existing = duplicate.textAt(0);
      if (auto j = taskJson(existing)) co_return *j;
    }
  }
  const QString id = newId(QStringLiteral("task"));
  const qint64 now = mediaTaskNowMs();
  // Written directly and not through update(), so the new row raises no change event.
  LibraryStatement insert;
  insert.sql =
      "INSERT INTO processing_tasks(id,operation,preset_id,preset_revision,resource_source,"
      "resource_item,resource_name,params,state,attempt_of,created,updated) "
      "VALUES (?,?,?,?,?,?,?,?,'queued',?,?,?)";
  insert.arguments = Json::array({id.toStdString(), mediaOperationName(operation).toStdString(),
                                  presetId.toStdString(), revision, resource.instance.toStdString(),
                                  resource.id.toStdString(), resourceName.toStdString(), params,
                                  mediaTextOrNull(attemptOf), now, now});
  auto write = [insert](LibraryWriteScope& scope) { LibraryStatements::execute(scope, insert); };
  QCoro::Task<void> inserting = writer_->write(std::move(write), false);
  co_await std::move(inserting);
  if (!self) throw MediaException(MediaErrorCode::cancelled);
  // Started only once the row exists, since its updates need a row to change. The coroutine can
  // get going at once, so the row read next may already say "preparing".
  detach(execute(id, *preset, resource, request), QStringLiteral("media task"));
  std::optional<OrderedJson> created = taskJson(id);
  if (!created) throw MediaException(MediaErrorCode::nativeFailure);
  co_return *created;
}

QCoro::Task<OrderedJson> MediaProcessingService::cancel(QString id) {
  QPointer<MediaProcessingService> self(this);
  const std::optional<QString> state =
      library_.queryText("SELECT state FROM processing_tasks WHERE id=?", id);
  if (!state) throw MediaException(MediaErrorCode::invalidArgument, QStringLiteral("task"));
  // Cancelling an ended task is no error: its row is returned and nothing is written.
  if (!unfinishedTaskState(*state)) co_return *taskJson(id);
  // Noted before the job is looked up, so a task that has no job yet is marked as well.
  cancelled_.insert(id);
  if (std::shared_ptr<MediaJob> job = running_.value(id)) {
    job->cancel();
    // The job may have ended just before the request, and writing "cancelling" now could cover its
    // final state.
    if (isFinalMediaJobState(job->latestProgress().state)) co_return *taskJson(id);
  }
  QCoro::Task<void> marking = update(id, {{"state", "cancelling"}});
  co_await std::move(marking);
  if (!self) throw MediaException(MediaErrorCode::cancelled);
  co_return *taskJson(id);
}

QCoro::Task<OrderedJson> MediaProcessingService::retry(QString id) {
  QString operationName, presetId, name, params, state;
  int revision = 0;
  ResourceRef resource;
  {
    // A statement left open would hold its read snapshot across the submission.
    auto row = library_.prepare(
        "SELECT operation,preset_id,preset_revision,resource_source,resource_item,resource_name,"
        "params,state FROM processing_tasks WHERE id=?");
    row.bindAll(id);
    if (!row.step()) throw MediaException(MediaErrorCode::invalidArgument, QStringLiteral("task"));
    operationName = row.textAt(0);
    presetId = row.textAt(1);
    revision = row.intAt(2);
    resource = ResourceRef{row.textAt(3), row.textAt(4)};
    name = row.textAt(5);
    params = row.textAt(6);
    state = row.textAt(7);
  }
  if (!retryableTaskState(state))
    throw MediaException(MediaErrorCode::invalidArgument, QStringLiteral("task_not_retryable"));
  const std::optional<MediaOperation> operation = mediaOperationFromName(operationName);
  if (!operation) throw MediaException(MediaErrorCode::invalidArgument, QStringLiteral("preset"));
  const PlanRequest request = requestFromParams(params);
  const std::optional<QString> attemptOf = id;
  // Leaves the old row as it is; the new task points back to it through attempt_of.
  QCoro::Task<OrderedJson> submitting =
      submit(*operation, presetId, revision, resource, request, name, attemptOf);
  OrderedJson created = co_await std::move(submitting);
  co_return created;
}

void MediaProcessingService::dispose() {
  // The list is a copy that shares ownership of the jobs, so the loop does not depend on running_
  // staying unchanged.
  const auto jobs = running_.values();
  for (const auto& job : jobs) job->cancel();
  closed_ = true;
}

}  // namespace cdl
