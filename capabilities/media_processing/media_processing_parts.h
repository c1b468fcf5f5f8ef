/*
 * Rebuilds a plan request from a task's stored JSON parameters, and holds the small time, JSON and
 * folder helpers shared by the service's code.
 */
#pragma once

#include <QDateTime>
#include <QDir>
#include <optional>
#include <stdexcept>

#include "core/util/json.h"
#include "packages/media_binding/media_presets.h"

// What the media processing service's files share.
namespace cdl {

inline qint64 mediaTaskNowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Never fails on bad input: text that is not a JSON object gives an empty request, and a key that
// is missing or not an integer, such as 1.5, leaves its field unset.
inline PlanRequest requestFromParams(const QString& text) {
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

inline Json mediaTextOrNull(const std::optional<QString>& text) {
  return text ? Json(text->toStdString()) : Json(nullptr);
}

// A folder that does not exist counts as deleted; one that can only be partly removed throws.
inline void deleteMediaTree(const QString& path) {
  QDir dir(path);
  if (dir.exists() && !dir.removeRecursively())
    throw std::runtime_error("cannot delete " + path.toStdString());
}

}  // namespace cdl
