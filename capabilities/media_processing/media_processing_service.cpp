#include "capabilities/media_processing/media_processing_service.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QUrl>

#include "capabilities/capability_switches.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "core/async/pool_call.h"
#include "data/library/library_writer.h"
#include "data/storage/app_directories.h"

namespace cdl {
namespace {

constexpr qint64 kSubtitlePageUnits = 16000;
constexpr qint64 kLargestSubtitleText = 2097152;
constexpr qint64 kProgressWriteGapMs = 1000;

// A task with its artifact's description, in one row.
const char* const kTaskColumns =
    "SELECT t.id,t.operation,t.preset_id,t.preset_revision,t.resource_name,t.state,"
    "t.processed_ms,t.total_ms,t.error,t.reason,t.artifact_id,t.attempt_of,a.kind,a.name,a.bytes,"
    "a.id FROM processing_tasks t LEFT JOIN media_artifacts a ON a.id=t.artifact_id";

// Artifacts nothing refers to, oldest first. Referenced: a saved subtitle or its transcript
// (a binding), the transcript and subtitle an assistant run published, and the speech audio of
// a transcription still running or shown on the debug screen (also while its extraction has
// finished but the run has not yet taken the audio). Skip segments live in their own
// files and never name an artifact.
const char* const kEvictableArtifacts =
    "SELECT a.id,a.path,a.bytes,a.task_id FROM media_artifacts a WHERE NOT EXISTS (SELECT 1 FROM "
    "subtitle_bindings b WHERE b.subtitle_artifact_id=a.id OR b.transcript_artifact_id=a.id) "
    "AND NOT EXISTS (SELECT 1 FROM transcription_tasks t WHERE t.transcript_artifact_id=a.id OR "
    "t.subtitle_artifact_id=a.id OR ((t.audio_artifact_id=a.id OR t.extract_task_id=a.task_id) "
    "AND (t.state IN ('running','cancelling') OR t.caller='debug'))) ORDER BY a.created,a.rowid";

qint64 mediaTaskNowMs() { return QDateTime::currentMSecsSinceEpoch(); }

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
  OrderedJson params = OrderedJson::object();
  if (r.start) params["start_us"] = static_cast<int64_t>(r.start->count());
  if (r.end) params["end_us"] = static_cast<int64_t>(r.end->count());
  if (r.time) params["time_us"] = static_cast<int64_t>(r.time->count());
  if (r.audioStream) params["audio_stream"] = *r.audioStream;
  if (r.subtitleStream) params["subtitle_stream"] = *r.subtitleStream;
  return params.dump();
}

PlanRequest requestFromParams(const QString& text) {
  PlanRequest r;
  const std::optional<Json> params = tryParseJson(text.toUtf8());
  if (!params || !params->is_object()) return r;
  auto us = [&](const char* key) -> std::optional<std::chrono::microseconds> {
    auto it = params->find(key);
    if (it == params->end() || !it->is_number_integer()) return std::nullopt;
    return std::chrono::microseconds(it->get<int64_t>());
  };
  auto index = [&](const char* key) -> std::optional<int> {
    auto it = params->find(key);
    if (it == params->end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int>();
  };
  r.start = us("start_us");
  r.end = us("end_us");
  r.time = us("time_us");
  r.audioStream = index("audio_stream");
  r.subtitleStream = index("subtitle_stream");
  return r;
}

QString artifactKind(const MediaPreset& preset) {
  if (preset.presetId == QLatin1String("audio.fingerprint")) return QStringLiteral("fingerprint");
  switch (preset.operation) {
    case MediaOperation::transcode:
      return QStringLiteral("video");
    case MediaOperation::extractAudio:
      return QStringLiteral("audio");
    case MediaOperation::snapshot:
      return QStringLiteral("image");
    case MediaOperation::extractSubtitle:
      return QStringLiteral("subtitle");
  }
  return QStringLiteral("video");
}

Json mediaTextOrNull(const std::optional<QString>& text) {
  return text ? Json(text->toStdString()) : Json(nullptr);
}

QString mediaSamePath(QString path) { return QDir::cleanPath(path.replace('\\', '/')); }

void deleteMediaTree(const QString& path) {
  QDir dir(path);
  if (dir.exists() && !dir.removeRecursively())
    throw std::runtime_error("cannot delete " + path.toStdString());
}

// The frame at a fifth of the input's duration, written into folder and read back.
QCoro::Task<QByteArray> makeVideoCover(MediaProcessor* shared, QString input, QString folder) {
  QCoro::Task<MediaCapabilities> asking = shared->capabilities();
  const MediaCapabilities capabilities = co_await std::move(asking);
  QCoro::Task<MediaProbe> probing = shared->probe(input);
  const MediaProbe probe = co_await std::move(probing);
  if (probe.durationUs < 1)
    throw MediaException(MediaErrorCode::inputUnsupported, QStringLiteral("duration_unknown"));
  const QString presetId = capabilities.hasEncoder(QStringLiteral("libwebp"))
                               ? QStringLiteral("image.preview.webp")
                               : QStringLiteral("image.preview");
  PlanRequest request;
  request.time = std::chrono::microseconds(probe.durationUs / 5);
  const MediaPlan plan =
      MediaPlanner::plan(*MediaPreset::byId(presetId), probe, capabilities, request);
  const QString output = folder + QStringLiteral("/cover.") + plan.extension;
  std::shared_ptr<MediaJob> job = shared->submit(plan, input, output);
  QCoro::Task<MediaJobResult> waiting = job->result();
  const MediaJobResult result = co_await std::move(waiting);
  if (result.state != MediaJobState::succeeded)
    throw MediaException(result.error.value_or(MediaErrorCode::nativeFailure));
  QFile file(output);
  if (!file.open(QIODevice::ReadOnly)) throw MediaException(MediaErrorCode::nativeFailure);
  co_return file.readAll();
}

}  // namespace

MediaRecoveryGate& MediaRecoveryGate::instance() {
  static MediaRecoveryGate* gate = new MediaRecoveryGate;  // lives for the process
  return *gate;
}

QCoro::Task<void> MediaRecoveryGate::waitOpen() {
  while (!isOpen()) {
    auto opening = qCoro(this, &MediaRecoveryGate::opened);
    co_await opening;
  }
}

void MediaRecoveryGate::leave() {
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
  text.replace(QLatin1Char('\\'), QLatin1Char('/'));
  text = text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
  const qsizetype dot = text.lastIndexOf(QLatin1Char('.'));
  if (dot > 0) text.truncate(dot);
  for (QChar& c : text) {
    const char16_t u = c.unicode();
    const bool kept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      u == '_' || u == '-' || u == ' ' || (u >= 0x4E00 && u <= 0x9FFF);
    if (!kept) c = QLatin1Char('_');
  }
  return text.left(60);
}

qint64 MediaProcessingService::usedBytes() {
  return library_.queryInt("SELECT COALESCE(SUM(bytes),0) FROM media_artifacts").value_or(0);
}

QCoro::Task<bool> MediaProcessingService::evict() {
  const qint64 quota = quota_;
  const QSet<QString> kept(kept_.keyBegin(), kept_.keyEnd());
  // Chosen and forgotten in one transaction on the writer's thread, so nothing that gains a
  // reference meanwhile is lost; the files go afterwards on the pool.
  auto choose = [quota, kept](LibraryWriteScope& scope) -> std::pair<bool, std::vector<QString>> {
    sql::Database& db = scope.database();
    qint64 used = db.queryInt("SELECT COALESCE(SUM(bytes),0) FROM media_artifacts").value_or(0);
    std::vector<std::pair<QString, QString>> victims;  // id, path
    {
      auto rows = db.prepare(kEvictableArtifacts);
      while (used >= quota && rows.step()) {
        if (kept.contains(rows.textAt(3))) continue;
        victims.emplace_back(rows.textAt(0), rows.textAt(1));
        used -= rows.int64At(2);
      }
    }
    // When the referenced artifacts alone fill the quota, evicting the rest would not help.
    if (used >= quota) victims.clear();
    std::vector<QString> paths;
    for (const auto& [id, path] : victims) {
      db.execute("DELETE FROM media_artifacts WHERE id=?", id);
      db.execute("UPDATE processing_tasks SET artifact_id=NULL WHERE artifact_id=?", id);
      db.execute("UPDATE transcription_tasks SET audio_artifact_id=NULL WHERE audio_artifact_id=?",
                 id);
      paths.push_back(path);
    }
    return {used < quota, paths};
  };
  QCoro::Task<std::pair<bool, std::vector<QString>>> choosing = writer_->write(std::move(choose));
  const auto [room, paths] = co_await std::move(choosing);
  if (!paths.empty()) {
    auto remove = [paths] {
      for (const QString& path : paths) QFile::remove(path);
    };
    QCoro::Task<void> removing = runOnPool(std::move(remove));
    co_await std::move(removing);
  }
  co_return room;
}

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
  if (revision != preset->revision)
    throw MediaException(MediaErrorCode::presetIncompatible,
                         QStringLiteral("preset_revision_changed"));
  // The recovery interrupts unfinished rows and deletes part files: wait for it first.
  QCoro::Task<void> gate = MediaRecoveryGate::instance().waitOpen();
  co_await std::move(gate);
  if (!self) throw MediaException(MediaErrorCode::cancelled);
  if (!available()) throw MediaException(MediaErrorCode::unavailable);
  if (usedBytes() >= quota_) {
    QCoro::Task<bool> evicting = evict();
    const bool room = co_await std::move(evicting);
    if (!self) throw MediaException(MediaErrorCode::cancelled);
    if (!room) throw MediaException(MediaErrorCode::noSpace, QStringLiteral("artifact_quota"));
  }
  const std::string params = planParams(request);
  {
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
  detach(execute(id, *preset, resource, request), QStringLiteral("media task"));
  std::optional<OrderedJson> created = taskJson(id);
  if (!created) throw MediaException(MediaErrorCode::nativeFailure);
  co_return *created;
}

QCoro::Task<MediaProcessingService::Input> MediaProcessingService::openResource(
    SourceManager* sources, ResourceRef resource) {
  if (resource.instance == QLatin1String("@local")) {
    // POSIX absolute paths only; a relative one never reaches the working directory.
    const QFileInfo file(resource.id);
    if (!resource.id.startsWith(QLatin1Char('/')) || !file.isFile())
      throw MediaException(MediaErrorCode::inputUnavailable);
    co_return Input{resource.id, nullptr};
  }
  if (!sources) throw MediaException(MediaErrorCode::inputUnavailable);
  QCoro::Task<std::shared_ptr<PlayableStream>> resolving = sources->resolve(resource);
  std::shared_ptr<PlayableStream> stream;
  bool resolved = true;
  try {
    stream = co_await std::move(resolving);
  } catch (const std::exception&) {
    resolved = false;
  }
  if (!resolved || !stream) throw MediaException(MediaErrorCode::inputUnavailable);
  const QUrl uri = stream->uri();
  if (uri.scheme() == QLatin1String("file") && uri.toLocalFile().startsWith(QLatin1Char('/')))
    co_return Input{uri.toLocalFile(), stream};
  const QString host = uri.host();
  if (uri.scheme() == QLatin1String("http") && uri.userInfo().isEmpty() &&
      (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost")))
    co_return Input{uri.toString(QUrl::FullyEncoded), stream};
  QCoro::Task<void> releasing = releaseInput(stream);
  co_await std::move(releasing);
  throw MediaException(MediaErrorCode::accessDenied,
                       QStringLiteral("remote_stream_requires_download"));
}

QCoro::Task<void> MediaProcessingService::releaseInput(std::shared_ptr<PlayableStream> stream) {
  if (!stream || stream->released()) co_return;
  QCoro::Task<void> releasing = stream->release();
  try {
    co_await std::move(releasing);
  } catch (const std::exception&) {
    // a failed release leaves nothing for us to do
  }
}

QCoro::Task<void> MediaProcessingService::execute(QString id, MediaPreset preset,
                                                  ResourceRef resource, PlanRequest request) {
  QPointer<MediaProcessingService> self(this);
  auto input = std::make_shared<Input>();
  QCoro::Task<void> running = runTask(id, preset, resource, request, input);
  std::optional<MediaException> media;
  bool other = false;
  try {
    co_await std::move(running);
  } catch (const MediaException& e) {
    media = e;
  } catch (const std::exception&) {
    other = true;
  }
  std::exception_ptr updateFailure;
  if (self && (media || other)) {
    std::vector<std::pair<std::string, Json>> columns;
    if (media) {
      const bool wasCancel = media->code() == MediaErrorCode::cancelled;
      columns = {{"state", wasCancel ? "cancelled" : "failed"},
                 {"error", media->codeName().toStdString()},
                 {"reason", mediaTextOrNull(media->reason())}};
    } else {
      columns = {{"state", "failed"}, {"error", "nativeFailure"}};
    }
    QCoro::Task<void> failing = update(id, columns);
    try {
      co_await std::move(failing);
    } catch (...) {
      updateFailure = std::current_exception();
    }
  }
  if (self) {
    self->running_.remove(id);
    self->cancelled_.remove(id);
    self->lastProgressWrite_.remove(id);
  }
  QCoro::Task<void> releasing = releaseInput(input->stream);
  co_await std::move(releasing);
  if (updateFailure) std::rethrow_exception(updateFailure);
}

QCoro::Task<void> MediaProcessingService::runTask(QString id, MediaPreset preset,
                                                  ResourceRef resource, PlanRequest request,
                                                  std::shared_ptr<Input> input) {
  QPointer<MediaProcessingService> self(this);
  auto gone = [&self] {
    if (!self) throw MediaException(MediaErrorCode::cancelled);
  };
  QCoro::Task<void> preparing = update(id, {{"state", "preparing"}});
  co_await std::move(preparing);
  gone();
  QCoro::Task<Input> opening = openResource(sources_, resource);
  *input = co_await std::move(opening);
  gone();
  if (cancelled_.contains(id)) throw MediaException(MediaErrorCode::cancelled);
  QCoro::Task<MediaCapabilities> asking = processor().capabilities();
  const MediaCapabilities capabilities = co_await std::move(asking);
  gone();
  QCoro::Task<MediaProbe> probing = processor().probe(input->path);
  const MediaProbe probe = co_await std::move(probing);
  gone();
  if (cancelled_.contains(id)) throw MediaException(MediaErrorCode::cancelled);
  const MediaPlan plan = MediaPlanner::plan(preset, probe, capabilities, request);
  if (!plan.reasons.isEmpty()) {
    QCoro::Task<void> noting = update(id, {{"reason", plan.reasons.join(',').toStdString()}});
    co_await std::move(noting);
    gone();
  }
  QCoro::Task<QString> finding = directory(QStringLiteral("artifacts"));
  const QString artifacts = co_await std::move(finding);
  gone();
  if (!QDir().mkpath(artifacts)) throw MediaException(MediaErrorCode::nativeFailure);
  const QString output =
      artifacts + QStringLiteral("/") + id + QStringLiteral(".") + plan.extension;
  QCoro::Task<void> naming = update(id, {{"output", output.toStdString()}});
  co_await std::move(naming);
  gone();
  std::shared_ptr<MediaJob> job = processor().submit(plan, input->path, output);
  running_.insert(id, job);
  connect(job.get(), &MediaJob::progress, this, [this, id](const MediaJobProgress& p) {
    const qint64 now = mediaTaskNowMs();
    const bool always = isFinalMediaJobState(p.state) || p.state == MediaJobState::cancelling;
    if (!always && now - lastProgressWrite_.value(id, 0) < kProgressWriteGapMs) return;
    lastProgressWrite_.insert(id, now);
    detach(writeProgress(id, p, now), QStringLiteral("media task progress"));
  });
  if (cancelled_.contains(id)) job->cancel();
  QCoro::Task<MediaJobResult> waiting = job->result();
  const MediaJobResult result = co_await std::move(waiting);
  gone();
  disconnect(job.get(), nullptr, this, nullptr);
  if (result.state != MediaJobState::succeeded) {
    const QString error =
        result.error ? mediaErrorName(*result.error) : QStringLiteral("nativeFailure");
    QCoro::Task<void> ending = update(id, {{"state", mediaJobStateName(result.state).toStdString()},
                                           {"error", error.toStdString()}});
    co_await std::move(ending);
    co_return;
  }
  QCoro::Task<void> publishing = publish(id, preset, output, result.bytes.value_or(0));
  co_await std::move(publishing);
}

QCoro::Task<void> MediaProcessingService::writeProgress(QString id, MediaJobProgress p, qint64 at) {
  std::vector<std::pair<std::string, Json>> columns{
      {"processed_ms", static_cast<int64_t>(p.processed.count() / 1000)},
      {"total_ms", p.total ? Json(static_cast<int64_t>(p.total->count() / 1000)) : Json(nullptr)}};
  if (!isFinalMediaJobState(p.state))
    columns.emplace_back("state", mediaJobStateName(p.state).toStdString());
  QCoro::Task<void> writing = update(id, columns, at);
  try {
    co_await std::move(writing);
  } catch (const std::exception&) {
    // a progress row that could not be written is left for the next one
  }
}

QCoro::Task<void> MediaProcessingService::publish(QString id, MediaPreset preset, QString output,
                                                  qint64 bytes) {
  QPointer<MediaProcessingService> self(this);
  const QString artifactId = newId(QStringLiteral("artifact"));
  const QString extension = output.mid(output.lastIndexOf(QLatin1Char('.')) + 1);
  const std::optional<QString> resourceName =
      library_.queryText("SELECT resource_name FROM processing_tasks WHERE id=?", id);
  const QString name = safeName(resourceName.value_or(QStringLiteral("media"))) +
                       QStringLiteral(".") + preset.presetId + QStringLiteral(".") + extension;
  const qint64 now = mediaTaskNowMs();
  std::vector<LibraryStatement> statements(2);
  statements[0].sql =
      "INSERT INTO media_artifacts(id,task_id,kind,path,name,bytes,created) VALUES (?,?,?,?,?,?,?)";
  statements[0].arguments =
      Json::array({artifactId.toStdString(), id.toStdString(), artifactKind(preset).toStdString(),
                   output.toStdString(), name.toStdString(), bytes, now});
  statements[1].sql =
      "UPDATE processing_tasks SET state='succeeded',artifact_id=?,"
      "processed_ms=COALESCE(total_ms,processed_ms),updated=? WHERE id=?";
  statements[1].arguments = Json::array({artifactId.toStdString(), now, id.toStdString()});
  auto write = [statements](LibraryWriteScope& scope) {
    LibraryStatements::all(scope, statements);
  };
  QCoro::Task<void> writing = writer_->write(std::move(write), false);
  co_await std::move(writing);
  if (self && !self->closed_) emit self->changed(id);
}

QCoro::Task<OrderedJson> MediaProcessingService::cancel(QString id) {
  QPointer<MediaProcessingService> self(this);
  const std::optional<QString> state =
      library_.queryText("SELECT state FROM processing_tasks WHERE id=?", id);
  if (!state) throw MediaException(MediaErrorCode::invalidArgument, QStringLiteral("task"));
  if (!unfinishedTaskState(*state)) co_return *taskJson(id);
  cancelled_.insert(id);
  if (std::shared_ptr<MediaJob> job = running_.value(id)) {
    job->cancel();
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
  QCoro::Task<OrderedJson> submitting =
      submit(*operation, presetId, revision, resource, request, name, attemptOf);
  OrderedJson created = co_await std::move(submitting);
  co_return created;
}

std::optional<MediaTaskOutput> MediaProcessingService::taskOutput(const QString& id) {
  auto row = library_.prepare(
      "SELECT t.resource_source,t.resource_item,t.resource_name,a.path,t.params "
      "FROM processing_tasks t JOIN media_artifacts a ON a.id=t.artifact_id "
      "WHERE t.id=? AND t.state='succeeded'");
  row.bindAll(id);
  if (!row.step()) return std::nullopt;
  const PlanRequest request = requestFromParams(row.textAt(4));
  MediaTaskOutput out{{row.textAt(0), row.textAt(1)}, row.textAt(2), row.textAt(3), {}, {}};
  if (request.start) out.startMs = request.start->count() / 1000;
  if (request.end) out.endMs = request.end->count() / 1000;
  return out;
}

std::optional<QString> MediaProcessingService::artifactPath(const QString& id) {
  return library_.queryText("SELECT path FROM media_artifacts WHERE id=?", id);
}

QCoro::Task<void> MediaProcessingService::deleteArtifact(QString id) {
  const std::optional<QString> path = artifactPath(id);
  if (!path) co_return;
  std::vector<LibraryStatement> statements(2);
  statements[0].sql = "DELETE FROM media_artifacts WHERE id=?";
  statements[0].arguments = Json::array({id.toStdString()});
  statements[1].sql = "UPDATE processing_tasks SET artifact_id=NULL WHERE artifact_id=?";
  statements[1].arguments = Json::array({id.toStdString()});
  auto write = [statements](LibraryWriteScope& scope) {
    LibraryStatements::all(scope, statements);
  };
  QCoro::Task<void> writing = writer_->write(std::move(write), false);
  co_await std::move(writing);
  QFile::remove(*path);
}

QCoro::Task<OrderedJson> MediaProcessingService::subtitleText(QString artifactId, qint64 offset) {
  const auto required = [] {
    return MediaException(MediaErrorCode::invalidArgument,
                          QStringLiteral("subtitle_artifact_required"));
  };
  if (offset < 0) throw required();
  QString path;
  {
    auto row = library_.prepare("SELECT kind,path FROM media_artifacts WHERE id=?");
    row.bindAll(artifactId);
    if (!row.step() || row.textAt(0) != QLatin1String("subtitle")) throw required();
    path = row.textAt(1);
  }
  const QString extension = path.mid(path.lastIndexOf(QLatin1Char('.')) + 1).toLower();
  if (path.lastIndexOf(QLatin1Char('.')) < 0 ||
      !(extension == QLatin1String("srt") || extension == QLatin1String("ass") ||
        extension == QLatin1String("vtt")))
    throw MediaException(MediaErrorCode::presetIncompatible,
                         QStringLiteral("bitmap_or_bundled_subtitle"));
  // One byte past the limit is read, so a file that grew since the check above is refused too.
  auto reading = [path]() -> std::optional<QByteArray> {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.read(kLargestSubtitleText + 1);
  };
  if (QFileInfo(path).size() > kLargestSubtitleText)
    throw MediaException(MediaErrorCode::presetIncompatible,
                         QStringLiteral("subtitle_text_too_large"));
  QCoro::Task<std::optional<QByteArray>> loading = runOnPool(std::move(reading));
  const std::optional<QByteArray> bytes = co_await std::move(loading);
  if (!bytes) throw MediaException(MediaErrorCode::inputUnavailable);
  if (bytes->size() > kLargestSubtitleText)
    throw MediaException(MediaErrorCode::presetIncompatible,
                         QStringLiteral("subtitle_text_too_large"));
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(*bytes);
  if (decoder.hasError())
    throw MediaException(MediaErrorCode::inputUnsupported, QStringLiteral("subtitle_not_utf8"));
  const qint64 length = text.size();
  if (offset > length)
    throw MediaException(MediaErrorCode::invalidArgument, QStringLiteral("offset"));
  qint64 end = std::min(length, offset + kSubtitlePageUnits);
  if (end < length && end > offset && text.at(end - 1).isHighSurrogate()) --end;
  OrderedJson page = OrderedJson::object();
  page["text"] = text.mid(offset, end - offset).toStdString();
  page["offset"] = offset;
  page["total_characters"] = length;
  if (end < length) page["next_offset"] = end;
  co_return page;
}

QCoro::Task<MediaProbe> MediaProcessingService::probe(ResourceRef resource) {
  QCoro::Task<Input> opening = openResource(sources_, resource);
  const Input input = co_await std::move(opening);
  QCoro::Task<MediaProbe> probing = processor().probe(input.path);
  std::optional<MediaProbe> probed;
  std::exception_ptr failure;
  try {
    probed = co_await std::move(probing);
  } catch (...) {
    failure = std::current_exception();
  }
  QCoro::Task<void> releasing = releaseInput(input.stream);
  co_await std::move(releasing);
  if (failure) std::rethrow_exception(failure);
  co_return *probed;
}

QCoro::Task<MediaCapabilities> MediaProcessingService::capabilities() {
  QCoro::Task<MediaCapabilities> asking = processor().capabilities();
  const MediaCapabilities found = co_await std::move(asking);
  co_return found;
}

QCoro::Task<void> MediaProcessingService::recover() {
  QPointer<MediaProcessingService> self(this);
  MediaRecoveryGate::instance().enter();
  struct GateRelease {
    ~GateRelease() { MediaRecoveryGate::instance().leave(); }
  };
  auto release = std::make_shared<GateRelease>();
  LibraryStatement interrupt;
  interrupt.sql =
      "UPDATE processing_tasks SET state='interrupted',error='interrupted',updated=? WHERE state "
      "IN ('queued','preparing','running','finalizing','cancelling')";
  interrupt.arguments = Json::array({mediaTaskNowMs()});
  auto write = [interrupt](LibraryWriteScope& scope) {
    LibraryStatements::execute(scope, interrupt);
  };
  QCoro::Task<void> interrupting = writer_->write(std::move(write), false);
  co_await std::move(interrupting);
  if (!self) co_return;
  std::optional<QString> root;
  if (root_) {
    QCoro::Task<std::optional<QString>> asking = root_();
    root = co_await std::move(asking);
    if (!self) co_return;
  }
  if (!root || root->isEmpty()) co_return;
  deleteMediaTree(*root + QStringLiteral("/debug"));

  std::vector<std::pair<QString, QString>> artifacts;  // id, path
  {
    auto rows = library_.prepare("SELECT id,path FROM media_artifacts");
    while (rows.step()) artifacts.emplace_back(rows.textAt(0), rows.textAt(1));
  }
  QSet<QString> named;
  for (const auto& [artifactId, path] : artifacts) {
    if (QFileInfo::exists(path)) {
      named.insert(mediaSamePath(path));
      continue;
    }
    std::vector<LibraryStatement> statements(2);
    statements[0].sql = "DELETE FROM media_artifacts WHERE id=?";
    statements[0].arguments = Json::array({artifactId.toStdString()});
    statements[1].sql = "UPDATE processing_tasks SET artifact_id=NULL WHERE artifact_id=?";
    statements[1].arguments = Json::array({artifactId.toStdString()});
    auto forget = [statements](LibraryWriteScope& scope) {
      LibraryStatements::all(scope, statements);
    };
    QCoro::Task<void> forgetting = writer_->write(std::move(forget), false);
    co_await std::move(forgetting);
    if (!self) co_return;
  }

  const QDir folder(*root + QStringLiteral("/artifacts"));
  if (!folder.exists()) co_return;
  const QFileInfoList files = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
  for (const QFileInfo& file : files) {
    const QString path = file.absoluteFilePath();
    if (file.fileName().endsWith(QLatin1String(".part"))) {
      if (!QFile::remove(path)) throw std::runtime_error("cannot delete " + path.toStdString());
      continue;
    }
    if (named.contains(mediaSamePath(path))) continue;
    std::optional<QString> taskId;
    std::optional<MediaPreset> preset;
    {
      auto owner = library_.prepare(
          "SELECT id,preset_id,output FROM processing_tasks WHERE output IS NOT NULL");
      while (owner.step()) {
        if (mediaSamePath(owner.textAt(2)) != mediaSamePath(path)) continue;
        taskId = owner.textAt(0);
        preset = MediaPreset::byId(owner.textAt(1));
        break;
      }
    }
    if (!taskId || !preset) {
      if (!QFile::remove(path)) throw std::runtime_error("cannot delete " + path.toStdString());
      continue;
    }
    const std::optional<QString> output =
        library_.queryText("SELECT output FROM processing_tasks WHERE id=?", *taskId);
    QCoro::Task<void> adopting = publish(*taskId, *preset, output.value_or(path), file.size());
    co_await std::move(adopting);
    if (!self) co_return;
  }
}

void MediaProcessingService::dispose() {
  const auto jobs = running_.values();
  for (const auto& job : jobs) job->cancel();
  closed_ = true;
}

QCoro::Task<QByteArray> MediaProcessingService::videoCover(SourceManager* sources,
                                                           ResourceRef video,
                                                           MediaProcessor* processor) {
  QPointer<SourceManager> manager(sources);
  MediaProcessor& shared = processor ? *processor : sharedProcessor();
  if (!sources || !sources->switches().enabled(QStringLiteral("media.ffmpeg")) ||
      !shared.available())
    throw MediaException(MediaErrorCode::unavailable);
  QCoro::Task<void> gate = MediaRecoveryGate::instance().waitOpen();
  co_await std::move(gate);
  QCoro::Task<Input> opening = openResource(manager.data(), video);
  const Input input = co_await std::move(opening);
  QTemporaryDir temporary(QDir::tempPath() + QStringLiteral("/cdl_cover_XXXXXX"));
  temporary.setAutoRemove(false);
  const QString folder = temporary.isValid() ? temporary.path() : QString();
  QByteArray bytes;
  std::exception_ptr failure;
  if (folder.isEmpty()) {
    failure = std::make_exception_ptr(MediaException(MediaErrorCode::nativeFailure));
  } else {
    QCoro::Task<QByteArray> making = makeVideoCover(&shared, input.path, folder);
    try {
      bytes = co_await std::move(making);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  std::exception_ptr cleanup;
  if (!folder.isEmpty()) {
    try {
      deleteMediaTree(folder);
    } catch (...) {
      cleanup = std::current_exception();
    }
  }
  QCoro::Task<void> releasing = releaseInput(input.stream);
  co_await std::move(releasing);
  if (failure) std::rethrow_exception(failure);
  if (cleanup) std::rethrow_exception(cleanup);
  co_return bytes;
}

}  // namespace cdl
