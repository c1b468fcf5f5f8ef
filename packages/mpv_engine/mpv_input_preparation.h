#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <optional>
#include <utility>

#include "packages/media_inputs/game_audio.h"
#include "packages/media_inputs/split_volume_server.h"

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

// What libmpv gets for one input.
struct MpvInput {
  // The address for loadfile: a local path, a disc address or a URL.
  QString target;
  // Set in this order before loadfile.
  QList<std::pair<QByteArray, QString>> properties;
  // Local resources behind the target, kept until the next input.
  std::unique_ptr<SplitVolumeServer> server;
  std::unique_ptr<ConvertedAudioFile> convertedAudio;
};

struct MpvInputTuning {
  // Replaces the choice by extension when set.
  std::optional<QString> lavfProbeInfo;
  QString hrSeekDemuxerOffset = QStringLiteral("0");
};

// FFmpeg's options for the demuxer, with the protocols it may open on its own (segments, keys,
// nested playlists); "file" only when `allowFile`.
QString lavfOptions(bool allowFile);

// The properties set before loadfile for an input of `extension`, in order: demuxer format,
// probing, exact seeking, unsafe playlist entries and FFmpeg's protocols (local files only for a
// local target; prepareMpvInput counts a local playlist with network entries as not local).
// Unsafe playlist entries are allowed only for an .m3u or .pls that is itself a local file
// (`localPlaylist`), never for one reached over a network or a loopback server.
QList<std::pair<QByteArray, QString>> mpvInputProperties(const QString& extension, bool localTarget,
                                                         const MpvInputTuning& tuning,
                                                         bool localPlaylist);

// Whether an .m3u, .m3u8 or .pls text names an entry (or, in .m3u tags, a URI) with a scheme
// other than "file".
bool playlistNamesNetworkEntries(const QString& text, const QString& extension);

// What the address stands for, decided before the previous input is released: a protected
// audiobook throws MediaInputUnsupported(protectedAudio); a .strm or .asx pointer file gives the
// address it names, or itself when unreadable.
QCoro::Task<QUrl> resolveMpvInput(QUrl uri);

// Converts or serves what libmpv cannot read as it is (game and telephony audio, split volumes,
// mogg, vox), maps disc images and DVD folders to disc addresses, and chooses the properties.
QCoro::Task<MpvInput> prepareMpvInput(QUrl uri, MpvInputTuning tuning);

}  // namespace cdl::media
