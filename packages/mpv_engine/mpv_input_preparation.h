#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace cdl::media {

// Lower-cased text after the last "." of the last non-empty path segment; empty for ".hidden",
// "name" and "name.".
QString inputExtension(const QUrl& uri);

// The address a ".strm" pointer file names: its first line that is neither blank nor a "#"
// comment; a local path is resolved beside the pointer file.
std::optional<QUrl> resolveStrmContent(const QString& text, const QUrl& pointer);
// The first <ref href="..."> of an ".asx" file, entities decoded, resolved like a strm line.
std::optional<QUrl> resolveAsxContent(const QString& text, const QUrl& pointer);

// "bluray", "dvd" or none from the first bytes of a disc image.
std::optional<QString> detectIsoScheme(const QByteArray& head);
// Reads the first 2 MiB of a local image off the UI thread; none on any failure.
QCoro::Task<std::optional<QString>> detectLocalIsoScheme(QUrl fileUri);

// The disc folder of a DVD ".ifo" file (the parent of a VIDEO_TS folder).
QString resolveIfoDirectory(const QString& ifoPath);

// film.001, film.002, ... up to the first gap; empty unless at least two parts exist.
QStringList discoverSplitParts(const QString& firstPart);

}  // namespace cdl::media
