#pragma once

#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/util/json.h"

namespace cdl {

class LibraryService;

// What the library and the player use of the space sync engine. The engine lives in data/sync,
// which builds on the library's writer, so the library sees it only through this interface and
// gets it from a factory (LibraryService::Options::syncFactory).
class LibrarySync {
 public:
  virtual ~LibrarySync() = default;

  // The engine's change notifier (its `changed` signal); lives as long as the engine.
  virtual QObject* notifier() = 0;
  // Periodic and immediate cycles while sync is on; nothing otherwise.
  virtual void start() = 0;
  // Closes this process's open playback records, stops the timers and notifies no more.
  virtual void dispose() = 0;
  virtual bool enabled() = 0;

  // Local playback: the synchronised progress record to resume from, or none.
  virtual std::optional<Json> beginLocalPlayback(const QString& localId,
                                                 const QString& localSession) = 0;
  virtual void sampleLocalPlayback(const QString& localId, const QString& localSession,
                                   qint64 positionMs, qint64 durationMs, bool completed,
                                   std::optional<QString> event) = 0;
  virtual void end(const QString& localId, const QString& localSession) = 0;

  // Library events the engine follows.
  virtual void recordLocalCheckpoint(const QString& localId, const QString& localSession) = 0;
  virtual void captureScanClock(const QString& fileSourceId) = 0;
  virtual void captureSourceConfigurationEdit(const QString& sourceInstanceId) = 0;
  virtual void captureSourceEditClock(const QString& operationId, qint64 timeMs) = 0;
  virtual void scheduleDataSync() = 0;
  virtual void notifyDataChanged() = 0;
  // Run before a space is forgotten: removes the source configurations that space owns.
  virtual void setForgetHook(std::function<QCoro::Task<void>(QString)> hook) = 0;

  // The space's shared media settings: library media it hides, and display overrides of one
  // media (title, overview, year, artwork by type; an empty object when none).
  virtual QSet<QString> hiddenMedia() { return {}; }
  virtual OrderedJson mediaOverrides(const QString& /*mediaId*/) { return OrderedJson::object(); }
  // Puts the device's local-only progress back into the library; run once when the library
  // service is built.
  virtual void restoreLocalProjections() {}
};

// Builds the engine of a library service that is being constructed (its connections, writer and
// write scope are ready); may give none.
using LibrarySyncFactory = std::function<std::unique_ptr<LibrarySync>(LibraryService&)>;

}  // namespace cdl
