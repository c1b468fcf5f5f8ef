#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

#include "core/util/json.h"
#include "packages/media_binding/media_errors.h"
#include "packages/media_binding/media_probe.h"

namespace cdl {

// What a preset makes; callers name it together with the preset id.
enum class MediaOperation { transcode, extractAudio, snapshot, extractSubtitle };

QString mediaOperationName(MediaOperation operation);
std::optional<MediaOperation> mediaOperationFromName(const QString& name);

// The only hardware preference; the planner's encoder choice is fixed.
enum class HardwarePreference { automatic };

// One of the ten fixed presets.
struct MediaPreset {
  QString presetId;
  int revision = 1;
  MediaOperation operation = MediaOperation::transcode;
  QString summary;  // English, not localised

  // The ten presets in their fixed order.
  static const QList<MediaPreset>& all();
  // Exact match of the id (letter case included), or none.
  static std::optional<MediaPreset> byId(const QString& id);
};

// What a caller asks of a preset; every member optional.
struct PlanRequest {
  std::optional<std::chrono::microseconds> start;
  std::optional<std::chrono::microseconds> end;
  std::optional<std::chrono::microseconds> time;
  std::optional<int> audioStream;
  std::optional<int> subtitleStream;
  HardwarePreference hardware = HardwarePreference::automatic;
};

// One native job's options with the output's extension, the stream types the finished file must
// hold (none: only a non-empty file) and notes for the caller.
struct MediaPlan {
  QStringList reasons;
  QString extension;
  Json options = Json::object();
  std::optional<QStringList> requiredStreams;

  // The options plus "input" and "output".
  Json bind(const QString& input, const QString& output) const;
};

struct PresetAvailability {
  MediaPreset preset;
  bool available = false;
  QString reason;  // only when not available
};

// Pure: turns a preset, a probe, the library's capabilities and a request into a plan, or
// throws MediaException with a fixed snake_case reason.
class MediaPlanner {
 public:
  static MediaPlan plan(const MediaPreset& preset, const MediaProbe& probe,
                        const MediaCapabilities& capabilities, const PlanRequest& request);
  // One entry per preset, in preset order.
  static QList<PresetAvailability> availability(const MediaCapabilities& capabilities,
                                                const std::optional<MediaProbe>& probe);
};

}  // namespace cdl
