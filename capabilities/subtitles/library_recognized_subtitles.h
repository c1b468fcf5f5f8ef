#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "core/capabilities/contract_types.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

// A subtitle that speech recognition saved and bound to a resource.
struct RecognizedSubtitle {
  QString bindingId;  // the binding row's id: the player keys its choice on it
  QString path;
  QString format;  // file extension as stored
  std::optional<QString> language;
  bool partial = false;  // covers only [rangeStartMs, rangeEndMs]
  qint64 rangeStartMs = 0;
  qint64 rangeEndMs = 0;
  std::optional<QString> modelId;
  QDateTime created;  // local time

  bool operator==(const RecognizedSubtitle& other) const = default;
};

// The saved subtitles of a resource whose files still exist, newest first. A database error
// (missing or damaged tables included) gives the empty list. Runs on the caller's connection.
QList<RecognizedSubtitle> recognizedSubtitles(sql::Database& library, const ResourceRef& ref);

// The change signal of the subtitle-generation service: fires (with a task id) whenever a
// transcription task changes or a subtitle is saved.
class SubtitleChanges : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 Q_SIGNALS:
  void changed(const QString& taskId);
};

// The process's subtitle-generation service's signal, or null while there is no such service
// (the service sets and clears it).
SubtitleChanges* processSubtitleChanges();
void setProcessSubtitleChanges(SubtitleChanges* changes);

// The player's source of recognised subtitles: a library connection reached on demand, and the
// subtitle service's change signal when there is such a service.
class LibraryRecognizedSubtitles : public QObject {
  Q_OBJECT
 public:
  using DatabaseGetter = std::function<QCoro::Task<sql::Database*>()>;
  using ChangesGetter = std::function<SubtitleChanges*()>;

  LibraryRecognizedSubtitles(DatabaseGetter database,
                             ChangesGetter changes = processSubtitleChanges,
                             QObject* parent = nullptr);

  QCoro::Task<QList<RecognizedSubtitle>> list(ResourceRef ref);

  // Connects `slot` to the change signal of the subtitle service; without a service nothing
  // ever fires. The connection ends with `context`.
  QMetaObject::Connection onChanges(QObject* context, std::function<void()> slot);

 private:
  DatabaseGetter database_;
  ChangesGetter changes_;
};

}  // namespace cdl
