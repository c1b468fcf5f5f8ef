#pragma once

#include <QString>
#include <optional>

namespace cdl {

// The kinds of work that recognition and metadata deal with; written in JSON by name.
enum class MediaKind { movie, series, season, episode };

namespace media_kind {
QString name(MediaKind kind);
std::optional<MediaKind> fromName(const QString& name);
}  // namespace media_kind

}  // namespace cdl
