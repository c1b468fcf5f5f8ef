/*
 * Lists the saved subtitles of a resource from the library database and relays the subtitle
 * service's change signal. The class awaits a connection from its getter and hands it to the free
 * query function, which does the SQL. The signal source is looked up anew at each subscription, so
 * a service registered later does not reach earlier subscribers.
 */
#include "capabilities/subtitles/library_recognized_subtitles.h"

#include <QFileInfo>
#include <QPointer>

#include "core/util/logging.h"

namespace cdl {

namespace {
// Turns null by itself when the object is destroyed, so readers never get a dangling pointer.
QPointer<SubtitleChanges> processChanges;
}

SubtitleChanges* processSubtitleChanges() { return processChanges.data(); }
void setProcessSubtitleChanges(SubtitleChanges* changes) { processChanges = changes; }

QList<RecognizedSubtitle> recognizedSubtitles(sql::Database& library, const ResourceRef& ref) {
  QList<RecognizedSubtitle> out;
  try {
    auto statement = library.prepare(
        "SELECT b.id,a.path,b.format,b.language,b.partial,b.range_start_ms,b.range_end_ms,"
        "b.model_id,b.created FROM subtitle_bindings b "
        "JOIN media_artifacts a ON a.id = b.subtitle_artifact_id "
        "WHERE b.resource_source=? AND b.resource_item=? ORDER BY b.created DESC");
    statement.bind(1, ref.instance);
    statement.bind(2, ref.id);
    while (statement.step()) {
      RecognizedSubtitle subtitle;
      subtitle.path = statement.textAt(1);
      // Tested on each call: a row whose file has gone stays in the table but is left out here.
      if (!QFileInfo::exists(subtitle.path)) continue;
      subtitle.bindingId = statement.textAt(0);
      subtitle.format = statement.textAt(2);
      if (!statement.isNull(3)) subtitle.language = statement.textAt(3);
      subtitle.partial = statement.int64At(4) == 1;
      subtitle.rangeStartMs = statement.int64At(5);
      subtitle.rangeEndMs = statement.int64At(6);
      if (!statement.isNull(7)) subtitle.modelId = statement.textAt(7);
      subtitle.created = QDateTime::fromMSecsSinceEpoch(statement.int64At(8));
      out << subtitle;
    }
  } catch (const sql::SqliteError& e) {
    CDL_DEBUG("subtitles") << "Recognised subtitles unavailable:" << e.what();
    // Rows read before the failure are dropped too, so the caller gets a complete list or none.
    return {};
  }
  return out;
}

LibraryRecognizedSubtitles::LibraryRecognizedSubtitles(DatabaseGetter database,
                                                       ChangesGetter changes, QObject* parent)
    : QObject(parent), database_(std::move(database)), changes_(std::move(changes)) {}

QCoro::Task<QList<RecognizedSubtitle>> LibraryRecognizedSubtitles::list(ResourceRef ref) {
  const ResourceRef target = ref;
  // The copy lives in the coroutine frame, so the getter and its captures outlast the await even
  // if this object does not.
  auto getter = database_;
  QCoro::Task<sql::Database*> opening = getter();
  sql::Database* db = co_await std::move(opening);
  if (!db) co_return QList<RecognizedSubtitle>{};
  co_return recognizedSubtitles(*db, target);
}

QMetaObject::Connection LibraryRecognizedSubtitles::onChanges(QObject* context,
                                                              std::function<void()> slot) {
  SubtitleChanges* source = changes_ ? changes_() : nullptr;
  if (!source) return {};
  // The task id is dropped: the slot learns only that something changed.
  return QObject::connect(source, &SubtitleChanges::changed, context,
                          [slot = std::move(slot)](const QString&) { slot(); });
}

}  // namespace cdl
