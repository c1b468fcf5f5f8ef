#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

namespace cdl::playback {

// Windows drive type of a root path ("D:\"); 5 is an optical drive, 0 unknown.
using DriveTypeLookup = std::function<unsigned(const QString& root)>;
constexpr unsigned kDriveCdrom = 5;

// The drive ("D:") of a file address that names a .cda file in the root folder of a drive
// letter, as written in the address; none for anything else.
std::optional<QString> cdaDrive(const QUrl& address);

// The drive type of that drive through the lookup (the system's when none is given); 0 when the
// address names no drive root.
unsigned opticalDriveType(const QUrl& address, const DriveTypeLookup& lookup = {});

// A Windows CD-audio track reference: a 44-byte RIFF "CDDA" file that points at a track.
struct CdaTrack {
  int track = 0;

  // Throws MediaFormatError for bytes that are no valid reference.
  static CdaTrack parse(const QByteArray& bytes);
  // ":cd-audio=<drive>" and ":cdda-track=<n>"; throws MediaInputUnsupported(audioDiscRequired)
  // unless the address lies at the root of an optical drive.
  QStringList optionsFor(const QUrl& address, unsigned driveType) const;
};

// What VLC opens for a .cda address: "cdda://" and its two options. Refuses every address that
// is not a reference at the root of an optical drive.
struct CdaMedia {
  QUrl uri;
  QStringList options;
};
CdaMedia resolveCdaReference(const QUrl& address, const DriveTypeLookup& lookup = {});

}  // namespace cdl::playback
