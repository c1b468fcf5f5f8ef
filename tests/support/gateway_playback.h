#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

#include "core/capabilities/contract_types.h"

namespace cdl::test {

// A short real clip (MPEG-4 video, 4 s) made with ffmpeg, for playback through a source.
QByteArray makeTestClip(const QString& directory);

// Checks a resolved stream the way a player uses it: curl fetches a byte range (compared with
// `original`) and mpv opens the address, starts at 2 s and plays to its end. Empty when all is
// well, else what went wrong.
QString checkPlaysLikeOriginal(const PlayableStream& stream, const QByteArray& original);

}  // namespace cdl::test
