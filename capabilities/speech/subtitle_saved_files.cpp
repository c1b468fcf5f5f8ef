/*
 * Stores finished transcripts and subtitles on disk, records them in the library, and tidies up at
 * start what an earlier run left behind. A file is written on a worker under a temporary name,
 * moved into place, and only then named by a row, so a stop in between leaves a file without a
 * row, which recover() deletes. For the same reason save() first waits until no recovery is under
 * way. The service's coroutines hold a QPointer to it and check that after a wait, before they use
 * its members again.
 */
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <filesystem>

#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/speech/asr_backend_registry.h"
#include "capabilities/speech/http_asr_backend.h"
#include "capabilities/speech/subtitle_pipeline.h"
#include "core/async/detach.h"
#include "core/async/pool_call.h"
#include "data/library/library_writer.h"

namespace cdl {
namespace {

// Counted from a file's last modification: one written 29 days ago stays, one written 31 days ago
// goes.
constexpr qint64 kChunkCacheAgeSeconds = 2592000;  // 30 days

// Both sides of a path comparison must pass through this. It works on the text alone, so
// "a\saved\.\x.srt" becomes "a/saved/x.srt", while links and letter case are left as they are.
QString savedSamePath(QString path) { return QDir::cleanPath(path.replace('\\', '/')); }

// A file that is already gone counts as removed. Only one that still exists after the attempt
// throws, which ends the sweep in recover() at that file.
void savedRemove(const QString& path) {
  if (!QFile::remove(path) && QFileInfo::exists(path))
    throw std::runtime_error("cannot delete " + path.toStdString());
}

// Opens the recovery gate when the recovery ends, however it ends.
struct SubtitleRecoveryRelease {
  // Must be set before the object is destroyed, since calling an empty std::function throws. It
  // has to bear a second call: recover() calls it early and the destructor calls it again.
  std::function<void()> release;
  ~SubtitleRecoveryRelease() { release(); }
};

}  // namespace

// Blocks on the disk, so coroutines go through subtitleStoreFile. The folder must exist, and a
// partPath must lie on the same file system as path, or the rename fails.
int64_t subtitleWriteFile(const QString& path, const QByteArray& bytes, const QString& partPath) {
  const QString part = partPath.isEmpty() ? path + QStringLiteral(".part") : partPath;
  QFile file(part);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() ||
      !file.flush()) {
    // Closes the file as well and takes away what was written so far, so a full disk leaves no
    // partial file behind.
    file.remove();
    throw SubtitleException(QStringLiteral("storage_unavailable"));
  }
  ::fsync(file.handle());
  file.close();
  std::error_code error;
  // The overload with an error code does not throw for a failed move, so callers see the same
  // SubtitleException as for a failed write.
  std::filesystem::rename(part.toStdString(), path.toStdString(), error);  // replaces path
  if (error) {
    QFile::remove(part);
    throw SubtitleException(QStringLiteral("storage_unavailable"));
  }
  return QFileInfo(path).size();
}

// The arguments are taken by value because callers pass temporaries such as text.toUtf8(), which
// the coroutine must still own while it waits; the lambda holds its own copies for the worker.
QCoro::Task<int64_t> subtitleStoreFile(QString path, QByteArray bytes, QString partPath) {
  auto storing = [path, bytes, partPath] { return subtitleWriteFile(path, bytes, partPath); };
  QCoro::Task<int64_t> stored = runOnPool(std::move(storing));
  const int64_t size = co_await std::move(stored);
  co_return size;
}

// Treats both kinds of slash as separators and keeps the extension: "shows\a/film.mkv" gives
// "film.mkv". Without a slash lastIndexOf() returns -1, so mid(0) is the whole name; a trailing
// slash gives an empty one.
QString subtitleBaseName(const QString& resourceName) {
  QString name = resourceName;
  name.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
}

// Both ends are cut to whole seconds, not rounded: 83400 to 145900 ms gives "83-145s". Different
// ranges can share a label, so it serves only for the readable name and not for the path.
QString subtitleRangeLabel(const Transcript& transcript) {
  if (transcript.wholeMedia) return QStringLiteral("full");
  return QStringLiteral("%1-%2s")
      .arg(transcript.rangeStartMs / 1000)
      .arg(transcript.rangeEndMs / 1000);
}

// A null backend also gives false, as dynamic_cast passes null through.
bool subtitleJobBackend(SpeechRecognitionModelCapability* backend) {
  return dynamic_cast<HttpAsrBackend*>(backend) != nullptr;
}

// The backend is a plain pointer used across a wait, so the caller must keep it alive until the
// task ends; cleanupRemote() does so with its shared_ptr.
QCoro::Task<bool> subtitleCancelRemote(SpeechRecognitionModelCapability* backend, QString job) {
  auto* http = dynamic_cast<HttpAsrBackend*>(backend);
  if (!http) co_return false;
  QCoro::Task<bool> cancelling = http->cancelRemote(job);
  const bool done = co_await std::move(cancelling);
  co_return done;
}

QCoro::Task<bool> subtitleDeleteRemote(SpeechRecognitionModelCapability* backend, QString job) {
  auto* http = dynamic_cast<HttpAsrBackend*>(backend);
  if (!http) co_return false;
  QCoro::Task<bool> deleting = http->deleteRemote(job);
  const bool done = co_await std::move(deleting);
  co_return done;
}

// Each call makes new ids, so saving a task twice gives two independent bindings. Throws
// "not_found" for an unknown task, "transcript_unavailable" when it has not succeeded or cannot be
// read, "transcript_empty" when there is nothing to show, and "cancelled" when the service goes
// away during a wait.
QCoro::Task<OrderedJson> SubtitleGenerationService::save(QString taskId, SubtitleFormat format) {
  QPointer<SubtitleGenerationService> self(this);
  const auto gone = [] { return SubtitleException(QStringLiteral("cancelled")); };
  // Recovery deletes files in "saved" that no row names yet.
  QCoro::Task<void> recovered = waitRecovered();
  co_await std::move(recovered);
  if (!self) throw gone();
  QString state, resourceName, source, item;
  std::optional<QString> fingerprint;
  std::optional<int64_t> trackIndex;
  {
    // The block ends the query before the coroutine waits again.
    auto row = library_.prepare(
        "SELECT state,resource_name,resource_source,resource_item,fingerprint,track_index "
        "FROM transcription_tasks WHERE id=?");
    row.bindAll(taskId);
    if (!row.step()) throw SubtitleException(QStringLiteral("not_found"));
    state = row.textAt(0);
    resourceName = row.textAt(1);
    source = row.textAt(2);
    item = row.textAt(3);
    fingerprint = row.optTextAt(4);
    trackIndex = row.optInt64At(5);
  }
  std::optional<Transcript> read;
  try {
    // A transcript that fails to load is treated like a missing one, so the caller gets the
    // service's own code and not the reader's exception.
    read = transcript(taskId);
  } catch (const std::exception&) {
    read.reset();
  }
  if (state != QLatin1String("succeeded") || !read)
    throw SubtitleException(QStringLiteral("transcript_unavailable"));
  const Transcript saved = *read;
  if (saved.segments.empty()) throw SubtitleException(QStringLiteral("transcript_empty"));
  const std::vector<SubtitleCue> cues = buildCues(saved.segments);
  const QString text = serialize(cues, format, note(saved));
  QCoro::Task<QString> opening = directory(QStringLiteral("saved"));
  const QString folder = co_await std::move(opening);
  if (!self) throw gone();
  const QString extension = subtitleFormatExtension(format);
  const QString bindingId = MediaProcessingService::newId(QStringLiteral("binding"));
  const QString subtitleId = MediaProcessingService::newId(QStringLiteral("artifact"));
  const QString transcriptId = MediaProcessingService::newId(QStringLiteral("artifact"));
  // The path is built from the binding id; the resource name goes only into the rows, so its
  // characters cannot affect the path.
  const QString subtitlePath =
      folder + QStringLiteral("/") + bindingId + QStringLiteral(".") + extension;
  const QString transcriptPath =
      folder + QStringLiteral("/") + bindingId + QStringLiteral(".transcript.json");
  // Both files are complete before any row is written, so no row can name a file that is not there
  // yet.
  QCoro::Task<int64_t> writingSubtitle = subtitleStoreFile(subtitlePath, text.toUtf8());
  const int64_t subtitleBytes = co_await std::move(writingSubtitle);
  if (!self) throw gone();
  QCoro::Task<int64_t> writingTranscript =
      subtitleStoreFile(transcriptPath, QByteArray::fromStdString(saved.toJson().dump()));
  const int64_t transcriptBytes = co_await std::move(writingTranscript);
  if (!self) throw gone();
  // For film.mkv in "en" over 83 to 145 s the stem is "film.mkv.en.asr.83-145s", to which ".srt"
  // or ".json" is added.
  const QString stem = subtitleBaseName(resourceName) + QStringLiteral(".") + saved.language +
                       QStringLiteral(".asr.") + subtitleRangeLabel(saved);
  const int64_t now = QDateTime::currentMSecsSinceEpoch();
  // The two artifacts come before the binding that refers to their ids, and all three go to the
  // writer in one call.
  std::vector<LibraryStatement> statements(3);
  const char* artifactSql =
      "INSERT INTO media_artifacts(id,task_id,kind,path,name,bytes,created) VALUES (?,?,?,?,?,?,?)";
  statements[0].sql = artifactSql;
  statements[0].arguments = Json::array(
      {subtitleId.toStdString(), taskId.toStdString(), "subtitle", subtitlePath.toStdString(),
       (stem + QStringLiteral(".") + extension).toStdString(), subtitleBytes, now});
  statements[1].sql = artifactSql;
  statements[1].arguments = Json::array(
      {transcriptId.toStdString(), taskId.toStdString(), "transcript", transcriptPath.toStdString(),
       (stem + QStringLiteral(".json")).toStdString(), transcriptBytes, now});
  // Eighteen columns take seventeen arguments, because preset_revision is the literal 1. The
  // argument after the model revision is therefore the format; keep both lists in step when adding
  // a column.
  statements[2].sql =
      "INSERT INTO subtitle_bindings(id,task_id,subtitle_artifact_id,transcript_artifact_id,"
      "resource_source,resource_item,fingerprint,track_index,range_start_ms,range_end_ms,partial,"
      "language,backend,model_id,model_revision,preset_revision,format,created) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,1,?,?)";
  statements[2].arguments =
      Json::array({bindingId.toStdString(), taskId.toStdString(), subtitleId.toStdString(),
                   transcriptId.toStdString(), source.toStdString(), item.toStdString(),
                   fingerprint ? Json(fingerprint->toStdString()) : Json(nullptr),
                   trackIndex ? Json(*trackIndex) : Json(nullptr), saved.rangeStartMs,
                   saved.rangeEndMs, saved.wholeMedia ? 0 : 1, saved.language.toStdString(),
                   saved.backend.toStdString(), saved.modelId.toStdString(),
                   saved.modelRevision.toStdString(), extension.toStdString(), now});
  QCoro::Task<void> binding = write(std::move(statements));
  co_await std::move(binding);
  if (!self) throw gone();
  // The rows went in through write(), which tells no listener, so the new binding is announced
  // here.
  announce(taskId);
  OrderedJson result = OrderedJson::object();
  result["binding_id"] = bindingId.toStdString();
  result["subtitle_artifact_ref"] = subtitleId.toStdString();
  result["transcript_artifact_ref"] = transcriptId.toStdString();
  result["partial"] = !saved.wholeMedia;
  result["format"] = extension.toStdString();
  co_return result;
}

// Works on the transcript handed in, not on a stored one, and returns quietly when the service is
// gone, where save() throws. The transcript gets its row before the subtitle is attempted, so a
// failed subtitle write does not undo it.
QCoro::Task<void> SubtitleGenerationService::publishForAssistant(QString taskId,
                                                                 SubtitleRequest request,
                                                                 Transcript transcript) {
  QPointer<SubtitleGenerationService> self(this);
  QCoro::Task<QString> opening = directory(QStringLiteral("saved"));
  const QString folder = co_await std::move(opening);
  if (!self) co_return;
  // Ends in a dot and carries no range, unlike the stem in save(): the names become
  // "film.mkv.en.asr.json" and "film.mkv.en.asr.srt".
  const QString stem = subtitleBaseName(request.resourceName) + QStringLiteral(".") +
                       transcript.language + QStringLiteral(".asr.");
  const int64_t now = QDateTime::currentMSecsSinceEpoch();
  const char* artifactSql =
      "INSERT INTO media_artifacts(id,task_id,kind,path,name,bytes,created) VALUES (?,?,?,?,?,?,?)";
  const QString transcriptId = MediaProcessingService::newId(QStringLiteral("artifact"));
  const QString transcriptPath =
      folder + QStringLiteral("/") + transcriptId + QStringLiteral(".json");
  QCoro::Task<int64_t> writingTranscript =
      subtitleStoreFile(transcriptPath, QByteArray::fromStdString(transcript.toJson().dump()));
  const int64_t transcriptBytes = co_await std::move(writingTranscript);
  if (!self) co_return;
  std::vector<LibraryStatement> first(1);
  first[0].sql = artifactSql;
  first[0].arguments = Json::array(
      {transcriptId.toStdString(), taskId.toStdString(), "transcript", transcriptPath.toStdString(),
       (stem + QStringLiteral("json")).toStdString(), transcriptBytes, now});
  QCoro::Task<void> inserting = write(std::move(first));
  co_await std::move(inserting);
  if (!self) co_return;
  // Collects the artifact ids for one update at the end, so the task refers to an artifact only
  // after its row exists.
  std::vector<std::pair<std::string, Json>> columns{
      {"transcript_artifact_id", transcriptId.toStdString()}};
  // Without segments there is no subtitle file, and its column is left out of the update, not set
  // to null.
  if (request.writeSubtitle && !transcript.segments.empty()) {
    const QString text = serialize(buildCues(transcript.segments), SubtitleFormat::srt, {});
    const QString subtitleId = MediaProcessingService::newId(QStringLiteral("artifact"));
    const QString subtitlePath = folder + QStringLiteral("/") + subtitleId + QStringLiteral(".srt");
    QCoro::Task<int64_t> writingSubtitle = subtitleStoreFile(subtitlePath, text.toUtf8());
    const int64_t bytes = co_await std::move(writingSubtitle);
    if (!self) co_return;
    std::vector<LibraryStatement> second(1);
    second[0].sql = artifactSql;
    second[0].arguments = Json::array({subtitleId.toStdString(), taskId.toStdString(), "subtitle",
                                       subtitlePath.toStdString(),
                                       (stem + QStringLiteral("srt")).toStdString(), bytes, now});
    QCoro::Task<void> adding = write(std::move(second));
    co_await std::move(adding);
    if (!self) co_return;
    columns.emplace_back("subtitle_artifact_id", subtitleId.toStdString());
  }
  QCoro::Task<void> recording = update(taskId, std::move(columns));
  co_await std::move(recording);
}

// Builds the text afresh and writes neither file nor row. Unlike save() it accepts a transcript
// without segments and does not look at the task's state.
QString SubtitleGenerationService::subtitleText(const QString& taskId, SubtitleFormat format) {
  std::optional<Transcript> stored = transcript(taskId);
  if (!stored) throw SubtitleException(QStringLiteral("transcript_unavailable"));
  return serialize(buildCues(stored->segments), format, note(*stored));
}

// Drops the stored transcript and the audio but keeps the task's row. An unknown id does nothing.
QCoro::Task<void> SubtitleGenerationService::discard(QString taskId) {
  QPointer<SubtitleGenerationService> self(this);
  std::optional<QString> transcriptPath, artifact;
  {
    auto row = library_.prepare(
        "SELECT transcript_path,audio_artifact_id FROM transcription_tasks WHERE id=?");
    row.bindAll(taskId);
    if (!row.step()) co_return;
    transcriptPath = row.optTextAt(0);
    artifact = row.optTextAt(1);
  }
  // The result is not checked, so a file that is already gone does not stop the rest.
  if (transcriptPath && !transcriptPath->isEmpty()) QFile::remove(*transcriptPath);
  // The audio goes with the last row that refers to it, whichever row extracted it.
  if (artifact && media_ &&
      library_.queryInt("SELECT COUNT(*) FROM transcription_tasks WHERE id<>? AND "
                        "audio_artifact_id=?",
                        taskId, *artifact)
              .value_or(0) == 0) {
    QCoro::Task<void> deleting = media_->deleteArtifact(*artifact);
    co_await std::move(deleting);
    if (!self) co_return;
  }
  // Clearing the reference also matters for shared audio: with tasks A and B on one artifact,
  // discarding A finds B and keeps it; A's column is then null, so discarding B counts 0 and
  // deletes it.
  QCoro::Task<void> clearing =
      update(taskId, {{"transcript_path", nullptr}, {"audio_artifact_id", nullptr}});
  co_await std::move(clearing);
}

// The order matters: cut-off rows are settled first, then debug leftovers, then files, and only
// then may waiting work go on. The first update hits every running row, so a run that started
// before it would be marked interrupted too.
QCoro::Task<void> SubtitleGenerationService::recover() {
  QPointer<SubtitleGenerationService> self(this);
  // A counter, not a flag, so that overlapping recoveries keep others waiting until the last one
  // ends.
  ++recovering_;
  bool released = false;
  auto release = std::make_shared<SubtitleRecoveryRelease>();
  // The lambda changes its own copy of released, which lives as long as the stored function; the
  // second call therefore does not lower the counter again.
  release->release = [self, released]() mutable {
    if (released || !self) return;
    released = true;
    if (--self->recovering_ == 0) emit self->recoveryFinished();
  };

  std::vector<LibraryStatement> interrupt(1);
  interrupt[0].sql =
      "UPDATE transcription_tasks SET state='interrupted',error='interrupted',updated=? "
      "WHERE state IN ('running','cancelling')";
  interrupt[0].arguments = Json::array({QDateTime::currentMSecsSinceEpoch()});
  QCoro::Task<void> interrupting = write(std::move(interrupt));
  co_await std::move(interrupting);
  if (!self) co_return;

  // The ids are gathered first because discard() waits and updates the same table, which should
  // not happen while this query is still open.
  std::vector<QString> leftovers;
  {
    auto rows = library_.prepare(
        "SELECT id FROM transcription_tasks WHERE caller='debug' AND "
        "(transcript_path IS NOT NULL OR audio_artifact_id IS NOT NULL) ORDER BY created");
    while (rows.step()) leftovers.push_back(rows.textAt(0));
  }
  for (const QString& id : leftovers) {
    QCoro::Task<void> discarding = discard(id);
    co_await std::move(discarding);
    if (!self) co_return;
  }

  std::optional<QString> root;
  if (root_) {
    QCoro::Task<std::optional<QString>> asking = root_();
    root = co_await std::move(asking);
    if (!self) co_return;
  }
  // Without a root there is no telling where the folders are, so the file sweep is skipped and the
  // rest goes on.
  if (root && !root->isEmpty()) {
    const QDir saved(*root + QStringLiteral("/saved"));
    if (saved.exists()) {
      QSet<QString> named;
      {
        auto rows = library_.prepare("SELECT path FROM media_artifacts");
        while (rows.step()) named.insert(savedSamePath(rows.textAt(0)));
      }
      // Hidden and system files are listed as well, but sub-folders are not entered.
      const QFileInfoList files = saved.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
      for (const QFileInfo& file : files) {
        // A ".part" file is a write that never reached its rename, so it goes even if a row should
        // name it.
        if (file.fileName().endsWith(QLatin1String(".part")) ||
            !named.contains(savedSamePath(file.absoluteFilePath())))
          savedRemove(file.absoluteFilePath());
      }
    }
    // Chunk files are not checked against rows; only the suffix and the age decide.
    const QDir chunks(*root + QStringLiteral("/chunks"));
    if (chunks.exists()) {
      const QDateTime oldest = QDateTime::currentDateTime().addSecs(-kChunkCacheAgeSeconds);
      const QFileInfoList files = chunks.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
      for (const QFileInfo& file : files) {
        if (file.fileName().endsWith(QLatin1String(".part")) || file.lastModified() < oldest)
          savedRemove(file.absoluteFilePath());
      }
    }
  }
  // Opened before the remote clean-up, which can take over a minute and touches no local files.
  // The call from the destructor then does nothing.
  release->release();

  std::vector<std::array<QString, 3>> remote;
  {
    // Picks up jobs whose clean-up was put off and those where none was recorded; "done" is in
    // neither group.
    auto rows = library_.prepare(
        "SELECT id,backend_id,remote_job_id FROM transcription_tasks WHERE "
        "remote_cleanup='pending' OR (remote_job_id IS NOT NULL AND remote_cleanup IS NULL)");
    while (rows.step()) {
      // Without both a backend and a job id there is nothing to address a request to.
      if (rows.isNull(1) || rows.isNull(2)) continue;
      remote.push_back({rows.textAt(0), rows.textAt(1), rows.textAt(2)});
    }
  }
  // Detached, so recover() does not wait for the servers. The strings are passed by value, so each
  // task outlives this vector.
  for (const auto& [id, backend, job] : remote)
    detach(cleanupRemote(id, backend, job), QStringLiteral("remote clean-up"));
}

// Leaves "done" after a confirmed delete and "pending" when the backend cannot be made or all
// attempts fail, which makes the next recover() try again. A backend without job control leaves
// the column as it was.
QCoro::Task<void> SubtitleGenerationService::cleanupRemote(QString taskId, QString backendId,
                                                           QString jobId) {
  QPointer<SubtitleGenerationService> self(this);
  std::shared_ptr<SpeechRecognitionModelCapability> backend;
  try {
    // Fails for a backend that has since been removed from the registry; an exception and a null
    // result are handled alike below.
    backend = makeBackend(backendId);
  } catch (const std::exception&) {
    backend.reset();
  }
  if (!backend) {
    QCoro::Task<void> marking = update(taskId, {{"remote_cleanup", "pending"}});
    co_await std::move(marking);
    co_return;
  }
  if (!subtitleJobBackend(backend.get())) co_return;
  QCoro::Task<bool> cancelling = subtitleCancelRemote(backend.get(), jobId);
  try {
    co_await std::move(cancelling);
  } catch (const std::exception&) {
    // the delete below settles it either way
  }
  if (!self) co_return;
  // Five attempts with doubling pauses of 2, 4, 8, 16 and 32 seconds, 62 in all; the last pause
  // comes before the task is marked pending.
  for (int attempt = 0; attempt < 5; ++attempt) {
    QCoro::Task<bool> deleting = subtitleDeleteRemote(backend.get(), jobId);
    bool deleted = false;
    try {
      // An exception counts as a failed attempt, just like false, so a server that is briefly
      // unreachable is asked again.
      deleted = co_await std::move(deleting);
    } catch (const std::exception&) {
      deleted = false;
    }
    if (!self) co_return;
    if (deleted) {
      QCoro::Task<void> marking = update(taskId, {{"remote_cleanup", "done"}});
      co_await std::move(marking);
      co_return;
    }
    QCoro::Task<void> waiting = wait(std::chrono::seconds(2 << attempt));
    co_await std::move(waiting);
    if (!self) co_return;
  }
  QCoro::Task<void> marking = update(taskId, {{"remote_cleanup", "pending"}});
  co_await std::move(marking);
}

}  // namespace cdl
