#pragma once

#include <QCoroTask>
#include <QString>

namespace cdl::media {

// Walks the MP4 atoms of a local audiobook for the marks of DRM ("adrm", "enca", "tenc", or an
// "aaxc" major brand). Reads only atom headers. Throws MediaFormatError for a walk that is too
// deep, too long or truncated, and std::runtime_error when the file cannot be read.
bool isProtectedAaxSync(const QString& path);
// The same, off the UI thread.
QCoro::Task<bool> isProtectedAax(QString path);

}  // namespace cdl::media
