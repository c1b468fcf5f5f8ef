/*
 * Keeps three records in step: artifact rows, the tasks that point at them, and the files on disk.
 * When an artifact is dropped, its row goes first and its file second, so a stop in between leaves
 * a file without a row. recover() settles such files at start-up by publishing them again for the
 * task whose output column names them, or deleting them. Reads use library_ directly, while
 * changes pass through writer_.
 */
#include "capabilities/media_processing/media_processing_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "capabilities/media_processing/media_processing_parts.h"
#include "core/async/pool_call.h"
#include "data/library/library_writer.h"

// Artifacts: the quota's eviction, a task's output, deletion, subtitle text pages, and the
// start-up recovery that reconciles the "artifacts" folder with its rows.
namespace cdl {
namespace {

// Counted in UTF-16 code units, the unit QString indexes by, whereas the limit below is in bytes
// of the file.
constexpr qint64 kSubtitlePageUnits = 16000;
constexpr qint64 kLargestSubtitleText = 2097152;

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

// Makes two spellings of one path compare equal: "a\b\..\c.srt" and "a/c.srt" both give "a/c.srt".
// The argument is taken by value because replace() edits it in place.
QString mediaSamePath(QString path) { return QDir::cleanPath(path.replace('\\', '/')); }

}  // namespace

// SUM over an empty table is NULL, which COALESCE turns into 0.
qint64 MediaProcessingService::usedBytes() {
  return library_.queryInt("SELECT COALESCE(SUM(bytes),0) FROM media_artifacts").value_or(0);
}

// Returns true when usage ends below the quota, whether or not something had to go. Usage equal to
// the quota counts as full.
QCoro::Task<bool> MediaProcessingService::evict() {
  const qint64 quota = quota_;
  // These keys are task ids, matched below against the artifact's task_id column, so the output of
  // a kept task survives even if nothing refers to it.
  const QSet<QString> kept(kept_.keyBegin(), kept_.keyEnd());
  // Chosen and forgotten in one transaction on the writer's thread, so nothing that gains a
  // reference meanwhile is lost; the files go afterwards on the pool.
  auto choose = [quota, kept](LibraryWriteScope& scope) -> std::pair<bool, std::vector<QString>> {
    sql::Database& db = scope.database();
    // Summed again inside the transaction, so the decision rests on the same state that the
    // deletes change.
    qint64 used = db.queryInt("SELECT COALESCE(SUM(bytes),0) FROM media_artifacts").value_or(0);
    std::vector<std::pair<QString, QString>> victims;  // id, path
    {
      auto rows = db.prepare(kEvictableArtifacts);
      // With a quota of 100 and 130 used, victims of 20 and 15 bring usage to 110 and then 95,
      // where the loop stops; younger artifacts stay.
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
      // The task keeps its 'succeeded' state, but taskOutput() joins on artifact_id and so finds
      // nothing for it from now on.
      db.execute("UPDATE processing_tasks SET artifact_id=NULL WHERE artifact_id=?", id);
      // Only the audio column can still name a victim, because the query above leaves out
      // artifacts used as a transcript or subtitle.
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
      // The outcome of each removal is ignored: room was already worked out from the rows.
      for (const QString& path : paths) QFile::remove(path);
    };
    QCoro::Task<void> removing = runOnPool(std::move(remove));
    co_await std::move(removing);
  }
  co_return room;
}

// Gives nullopt for an unknown task, one that has not succeeded, and one whose artifact was
// evicted or deleted, since the join needs the artifact row.
std::optional<MediaTaskOutput> MediaProcessingService::taskOutput(const QString& id) {
  auto row = library_.prepare(
      "SELECT t.resource_source,t.resource_item,t.resource_name,a.path,t.params "
      "FROM processing_tasks t JOIN media_artifacts a ON a.id=t.artifact_id "
      "WHERE t.id=? AND t.state='succeeded'");
  row.bindAll(id);
  if (!row.step()) return std::nullopt;
  const PlanRequest request = requestFromParams(row.textAt(4));
  MediaTaskOutput out{{row.textAt(0), row.textAt(1)}, row.textAt(2), row.textAt(3), {}, {}};
  // Parameters are stored in microseconds and reported in milliseconds: 1500000 becomes 1500, and
  // a remainder below one millisecond is dropped.
  if (request.start) out.startMs = request.start->count() / 1000;
  if (request.end) out.endMs = request.end->count() / 1000;
  return out;
}

std::optional<QString> MediaProcessingService::artifactPath(const QString& id) {
  return library_.queryText("SELECT path FROM media_artifacts WHERE id=?", id);
}

// An unknown id is a quiet no-op. The path has to be read before the write, because the row
// holding it is gone afterwards.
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

// Serves one page of a text subtitle. A caller starts at offset 0 and passes each next_offset back
// until a page comes without one.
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
  // Without a dot, lastIndexOf() gives -1 and the extension above becomes the whole path, so a
  // file called just "srt" would pass if the dot were not tested separately.
  if (path.lastIndexOf(QLatin1Char('.')) < 0 ||
      !(extension == QLatin1String("srt") || extension == QLatin1String("ass") ||
        extension == QLatin1String("vtt")))
    throw MediaException(MediaErrorCode::presetIncompatible,
                         QStringLiteral("bitmap_or_bundled_subtitle"));
  // One byte past the limit is read, so a file that grew since the check above is refused too.
  auto reading = [path]() -> std::optional<QByteArray> {
    QFile file(path);
    // nullopt means the file could not be opened; an empty file gives an empty array instead and
    // ends as a valid empty page.
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.read(kLargestSubtitleText + 1);
  };
  // Spares the read for a file already too large. A missing file reports size 0, passes here and
  // fails at open() as inputUnavailable.
  if (QFileInfo(path).size() > kLargestSubtitleText)
    throw MediaException(MediaErrorCode::presetIncompatible,
                         QStringLiteral("subtitle_text_too_large"));
  QCoro::Task<std::optional<QByteArray>> loading = runOnPool(std::move(reading));
  const std::optional<QByteArray> bytes = co_await std::move(loading);
  if (!bytes) throw MediaException(MediaErrorCode::inputUnavailable);
  if (bytes->size() > kLargestSubtitleText)
    throw MediaException(MediaErrorCode::presetIncompatible,
                         QStringLiteral("subtitle_text_too_large"));
  // Stateless makes a multi-byte sequence cut off at the end of the data count as an error instead
  // of being held for a next call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The type must be QString, not auto: decode() returns a lazy object, and hasError() is only
  // meaningful once the conversion has run.
  const QString text = decoder.decode(*bytes);
  if (decoder.hasError())
    throw MediaException(MediaErrorCode::inputUnsupported, QStringLiteral("subtitle_not_utf8"));
  const qint64 length = text.size();
  // An offset equal to the length is allowed and yields an empty page, which is also how an empty
  // file is answered at offset 0.
  if (offset > length)
    throw MediaException(MediaErrorCode::invalidArgument, QStringLiteral("offset"));
  qint64 end = std::min(length, offset + kSubtitlePageUnits);
  // Keeps a surrogate pair whole. If unit 15999 of the first page is a high surrogate, the page
  // ends at 15999 and the next one starts with the complete pair.
  if (end < length && end > offset && text.at(end - 1).isHighSurrogate()) --end;
  OrderedJson page = OrderedJson::object();
  page["text"] = text.mid(offset, end - offset).toStdString();
  page["offset"] = offset;
  page["total_characters"] = length;
  if (end < length) page["next_offset"] = end;
  co_return page;
}

// The order matters: unfinished tasks are marked first, then rows without files are dropped, and
// only then are files without rows adopted or deleted.
QCoro::Task<void> MediaProcessingService::recover() {
  QPointer<MediaProcessingService> self(this);
  MediaRecoveryGate::instance().enter();
  struct GateRelease {
    ~GateRelease() { MediaRecoveryGate::instance().leave(); }
  };
  // Lives in the coroutine's frame, so leave() runs on every early return and on an exception;
  // videoCover() waits on this gate.
  auto release = std::make_shared<GateRelease>();
  LibraryStatement interrupt;
  // Comes before the adoption below, so that publish() can still turn an interrupted task into a
  // succeeded one when its output file is there.
  interrupt.sql =
      "UPDATE processing_tasks SET state='interrupted',error='interrupted',updated=? WHERE state "
      "IN ('queued','preparing','running','finalizing','cancelling')";
  interrupt.arguments = Json::array({mediaTaskNowMs()});
  auto write = [interrupt](LibraryWriteScope& scope) {
    LibraryStatements::execute(scope, interrupt);
  };
  QCoro::Task<void> interrupting = writer_->write(std::move(write), false);
  co_await std::move(interrupting);
  // The service may be destroyed during an await, so self is tested before members are used again.
  if (!self) co_return;
  std::optional<QString> root;
  if (root_) {
    QCoro::Task<std::optional<QString>> asking = root_();
    root = co_await std::move(asking);
    if (!self) co_return;
  }
  if (!root || root->isEmpty()) co_return;
  deleteMediaTree(*root + QStringLiteral("/debug"));

  // Copied out first, so that no query stays open across the writes awaited below.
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
  // Hidden files must be asked for by flag, or leftovers with such names would never be looked at.
  const QFileInfoList files = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
  for (const QFileInfo& file : files) {
    const QString path = file.absoluteFilePath();
    // Tested before the rows, so a .part file is removed even if a task or artifact names it. A
    // failed removal ends the recovery with an exception.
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
      // Compared here and not in SQL because both sides need mediaSamePath().
      while (owner.step()) {
        if (mediaSamePath(owner.textAt(2)) != mediaSamePath(path)) continue;
        taskId = owner.textAt(0);
        preset = MediaPreset::byId(owner.textAt(1));
        break;
      }
    }
    // A file whose task has a preset id that byId() does not know is deleted like one without a
    // task.
    if (!taskId || !preset) {
      if (!QFile::remove(path)) throw std::runtime_error("cannot delete " + path.toStdString());
      continue;
    }
    // The spelling stored with the task is preferred to the scanned one, so the artifact's path
    // equals the task's output column.
    const std::optional<QString> output =
        library_.queryText("SELECT output FROM processing_tasks WHERE id=?", *taskId);
    QCoro::Task<void> adopting = publish(*taskId, *preset, output.value_or(path), file.size());
    co_await std::move(adopting);
    if (!self) co_return;
  }
}

}  // namespace cdl
