#include "packages/media_inputs/cdda.h"

#include <QFile>
#include <QtEndian>

#include "packages/playback/media_input_error.h"
#include "platform/drives/drive_type.h"

namespace cdl::playback {

std::optional<QString> cdaDrive(const QUrl& address) {
  // A host means a network share, which has no local drive letter.
  if (address.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) != 0 ||
      !address.host().isEmpty())
    return std::nullopt;
  // Decoding comes first so that an escaped colon still counts. "/D:/Track01.cda" gives "D:" and
  // "Track01.cda"; a file in a subfolder gives three parts and is refused.
  const QStringList segments =
      address.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (segments.size() != 2) return std::nullopt;
  if (!segments[1].endsWith(QLatin1String(".cda"), Qt::CaseInsensitive)) return std::nullopt;
  const QString& drive = segments[0];
  if (drive.size() != 2 || drive[1] != QLatin1Char(':')) return std::nullopt;
  // Plain ASCII ranges, since a general letter test would also accept letters that cannot name a
  // drive.
  const char16_t letter = drive[0].unicode();
  if (!((letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z')))
    return std::nullopt;
  return drive;
}

unsigned opticalDriveType(const QUrl& address, const DriveTypeLookup& lookup) {
  const auto drive = cdaDrive(address);
  if (!drive) return 0;
  const QString root = *drive + QLatin1Char('\\');
  return lookup ? lookup(root) : platform::driveTypeOfRoot(root);
}

CdaTrack CdaTrack::parse(const QByteArray& bytes) {
  // The size check comes first because it keeps the fixed offsets below in bounds; the last read
  // ends at byte 36.
  if (bytes.size() != 44 || !bytes.startsWith("RIFF") || bytes.mid(8, 8) != "CDDAfmt ")
    throw MediaFormatError(QStringLiteral("Not a RIFF CDDA reference"));
  const auto* d = reinterpret_cast<const uchar*>(bytes.constData());
  const quint32 riffSize = qFromLittleEndian<quint32>(d + 4);
  const quint32 chunkSize = qFromLittleEndian<quint32>(d + 16);
  const quint16 track = qFromLittleEndian<quint16>(d + 22);
  const quint32 length = qFromLittleEndian<quint32>(d + 32);
  // Both sizes follow from 44 bytes: 44 - 8 = 36 after the RIFF header, and 44 - 20 = 24 after the
  // chunk header.
  if (riffSize != 36 || chunkSize != 24 || track < 1 || track > 99 || length == 0)
    throw MediaFormatError(QStringLiteral("Invalid CDA track reference"));
  return CdaTrack{track};
}

QStringList CdaTrack::optionsFor(const QUrl& address, unsigned driveType) const {
  const auto drive = cdaDrive(address);
  if (!drive || driveType != kDriveCdrom)
    throw MediaInputUnsupported(MediaInputProblem::audioDiscRequired);
  return {QStringLiteral(":cd-audio=") + *drive,
          QStringLiteral(":cdda-track=") + QString::number(track)};
}

CdaMedia resolveCdaReference(const QUrl& address, const DriveTypeLookup& lookup) {
  if (address.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) != 0)
    throw MediaInputUnsupported(MediaInputProblem::audioDiscRequired);
  QFile file(address.toLocalFile());
  if (!file.exists()) throw std::runtime_error(("No such file: " + file.fileName()).toStdString());
  // Checked before reading, so a large file with this extension is not loaded.
  if (file.size() != 44) throw MediaFormatError(QStringLiteral("Invalid CDA reference size"));
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error(
        ("Cannot read " + file.fileName() + ": " + file.errorString()).toStdString());
  const CdaTrack track = CdaTrack::parse(file.readAll());
  return CdaMedia{QUrl(QStringLiteral("cdda://")),
                  track.optionsFor(address, opticalDriveType(address, lookup))};
}

}  // namespace cdl::playback
