#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace cdl::test {

// One GET of a stream address (a Range header when given); the status goes to *status.
QByteArray httpGet(const QUrl& address, const QByteArray& range, int* status);

// A short MP4 (index at the end, so a player must seek by ranges) made with ffmpeg at path.
bool makeSeekingVideo(const QString& path);

// Plays a few frames of the address with mpv from one second in (no video or audio output);
// true when mpv played them and exited cleanly. *log gets mpv's output.
bool playsWithMpv(const QUrl& address, QByteArray* log = nullptr);

}  // namespace cdl::test
