#pragma once

#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>

#include "core/util/json.h"

namespace cdl {

class LibrarySync;

// What the player uses of the space sync engine: whether sync is on, the local playback session
// with its samples, and the subtitle rules shared in the space. Until the sync engine exists,
// off() answers "sync off": no resume record, samples and rules ignored.
class SpaceModel {
 public:
  virtual ~SpaceModel() = default;

  virtual bool enabled() const = 0;
  // The synchronised progress record ("completed", "position_ms") to resume from, or none; also
  // begins the local playback session.
  virtual std::optional<Json> begin(const QString& resourceId, const QString& sessionId) = 0;
  // event: "pause", "complete", "seek_before", "exit" or none for a periodic sample.
  virtual void sample(const QString& resourceId, const QString& sessionId, qint64 positionMs,
                      qint64 durationMs, std::optional<QString> event, bool completed) = 0;
  virtual void end(const QString& resourceId, const QString& sessionId) = 0;
  // The subtitle rule of the resource (members "enabled", "language", "bilingual",
  // "saved_subtitle_uid", "origin"), or none.
  virtual std::optional<OrderedJson> subtitleRule(const QString& resourceId) = 0;
  virtual QCoro::Task<void> saveSubtitleRule(QString resourceId, OrderedJson rule,
                                             bool onlyResource) = 0;

  // The model of a library without a sync engine.
  static std::shared_ptr<SpaceModel> off();
  // The model over a library's sync engine: sessions and samples go to it, and once it is gone
  // the model answers as off() does. Subtitle rules answer none for now.
  static std::shared_ptr<SpaceModel> over(LibrarySync& engine);
};

}  // namespace cdl
