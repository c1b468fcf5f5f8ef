/*
 * Turns the address of a media input into what libmpv is given to load: a target string, a list of
 * properties and whatever conversion or local server stands behind the target. resolveMpvInput
 * comes first and may swap a pointer file's address for the one it names; prepareMpvInput then
 * picks a treatment by the extension of the address it receives. Neither calls the other, so a
 * pointer file handed straight to prepareMpvInput is not followed. The text and byte helpers
 * between them do no waiting and share only constant tables and patterns; the coroutines read
 * files through offThread or QtConcurrent::run and pass the contents on to them.
 */
#include "packages/mpv_engine/mpv_input_preparation.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include "core/util/logging.h"
#include "packages/media_inputs/off_thread.h"
#include "packages/media_inputs/protected_audio.h"
#include "packages/mpv_engine/mpv_names.h"
#include "packages/playback/media_input_error.h"

namespace cdl::media {

QString inputExtension(const QUrl& uri) {
  const QStringList segments = uri.path(QUrl::FullyDecoded).split('/', Qt::SkipEmptyParts);
  if (segments.isEmpty()) return {};
  const QString& last = segments.last();
  const qsizetype dot = last.lastIndexOf('.');
  // Covers both no dot (-1) and a leading dot (0). A trailing dot passes this test, but the text
  // after it is empty, so "name." gives an empty extension as well.
  if (dot <= 0) return {};
  return last.mid(dot + 1).toLower();
}

namespace {

// QChar::isSpace does not count U+FEFF, the byte order mark. Left at the start of a line, it would
// keep the "#" and scheme tests from matching.
bool isBlank(QChar c) { return c.isSpace() || c == QChar(0xFEFF); }

QString trimBlanks(const QString& s) {
  qsizetype a = 0;
  qsizetype b = s.size();
  while (a < b && isBlank(s[a])) ++a;
  while (b > a && isBlank(s[b - 1])) --b;
  return s.mid(a, b - a);
}

std::optional<QUrl> resolveLine(const QString& line, const QUrl& pointer) {
  // The pattern wants at least two characters before the colon, so the drive letter of
  // "C:\film.mkv" is not taken for a scheme and the line goes on as a path. A line with a scheme
  // that QUrl finds invalid does so too.
  static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.\\-]+:"));
  if (scheme.match(line).hasMatch()) {
    const QUrl url(line);
    if (url.isValid() && url.scheme().size() >= 2) return url;
  }
  // A local path; pointer files are often written on Windows.
  QString path = line;
  path.replace('\\', '/');
  static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:/"));
  const bool absolute = path.startsWith('/') || drive.match(path).hasMatch();
  // After the slashes are turned, "C:\Films\a.mkv" is "C:/Films/a.mkv" and gets a leading "/", the
  // form a drive path has inside a file URL. This holds on every platform, so a drive path is
  // never joined to the pointer's folder.
  if (absolute) return QUrl::fromLocalFile(drive.match(path).hasMatch() ? "/" + path : path);
  // A pointer that is not a local file has no folder to resolve against, so the path stays
  // relative.
  if (!pointer.isLocalFile()) return QUrl::fromLocalFile(path);
  const QString base = QFileInfo(pointer.toLocalFile()).absolutePath();
  // cleanPath folds the dots: "..\films\b.mkv" in /media/links/a.strm becomes /media/films/b.mkv.
  return QUrl::fromLocalFile(QDir::cleanPath(base + '/' + path));
}

}  // namespace

std::optional<QUrl> resolveStrmContent(const QString& text, const QUrl& pointer) {
  for (QString line : text.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    line = trimBlanks(line);
    if (line.isEmpty() || line.startsWith('#')) continue;
    // The first usable line decides; later lines are not tried, whatever this one resolves to.
    return resolveLine(line, pointer);
  }
  return std::nullopt;
}

std::optional<QUrl> resolveAsxContent(const QString& text, const QUrl& pointer) {
  // Group 1 holds a double-quoted value and group 2 a single-quoted one, so each may contain the
  // other kind of quote. An href without quotes does not match. Other attributes may stand before
  // href, but the match cannot run past the tag's ">".
  static const QRegularExpression ref(
      QStringLiteral("<ref\\b[^>]*\\bhref\\s*=\\s*(?:\"([^\"]+)\"|'([^']+)')"),
      QRegularExpression::CaseInsensitiveOption);
  const auto m = ref.match(text);
  if (!m.hasMatch()) return std::nullopt;
  QString value = trimBlanks(m.capturedLength(1) > 0 ? m.captured(1) : m.captured(2));
  if (value.isEmpty()) return std::nullopt;
  value.replace(QLatin1String("&amp;"), QLatin1String("&"))
      .replace(QLatin1String("&lt;"), QLatin1String("<"))
      .replace(QLatin1String("&gt;"), QLatin1String(">"))
      .replace(QLatin1String("&quot;"), QLatin1String("\""))
      .replace(QLatin1String("&apos;"), QLatin1String("'"));
  return resolveLine(value, pointer);
}

std::optional<QString> detectIsoScheme(const QByteArray& head) {
  auto ascii = [&](const char* marker) { return head.contains(QByteArray(marker)); };
  // File systems on discs may store names with 16 bits per character, so the marker is also looked
  // for with a zero byte after each letter and before each letter: "BD" is 42 00 44 00 or 00 42 00
  // 44.
  auto utf16 = [&](const char* marker) {
    QByteArray le;
    QByteArray be;
    for (const char* p = marker; *p; ++p) {
      le.append(*p).append('\0');
      be.append('\0').append(*p);
    }
    return head.contains(le) || head.contains(be);
  };
  // Blu-ray markers are tested first, so an image that holds both kinds counts as "bluray".
  if (ascii("BDMV") || utf16("BDMV") || ascii("INDX0200") || ascii("INDX0100"))
    return QStringLiteral("bluray");
  if (ascii("VIDEO_TS") || utf16("VIDEO_TS") || ascii("DVDVIDEO-VMG")) return QStringLiteral("dvd");
  return std::nullopt;
}

QCoro::Task<std::optional<QString>> detectLocalIsoScheme(QUrl fileUri) {
  const QString path = fileUri.toLocalFile();
  // The lambda owns a copy of the path because it runs on a pool thread. A file that cannot be
  // opened and an empty one both give an empty array, which ends as no scheme below.
  QFuture<QByteArray> read = QtConcurrent::run([path] {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    return file.read(std::min<qint64>(file.size(), 2 * 1024 * 1024));
  });
  const QByteArray head = co_await read;
  if (head.isEmpty()) co_return std::nullopt;
  co_return detectIsoScheme(head);
}

QString resolveIfoDirectory(const QString& ifoPath) {
  const QString folder = QFileInfo(ifoPath).absolutePath();
  const QStringList parts = folder.split('/', Qt::SkipEmptyParts);
  // /films/X/VIDEO_TS/VIDEO_TS.IFO gives /films/X, since absolutePath of the folder is its parent;
  // /films/X/VTS_01_0.IFO gives /films/X directly.
  if (!parts.isEmpty() &&
      parts.last().compare(QLatin1String("video_ts"), Qt::CaseInsensitive) == 0) {
    return QFileInfo(folder).absolutePath();
  }
  return folder;
}

QStringList discoverSplitParts(const QString& firstPart) {
  if (!firstPart.toLower().endsWith(QLatin1String(".001")) || !QFileInfo(firstPart).isFile())
    return {};
  const QString base = firstPart.left(firstPart.size() - 4);
  QStringList parts{firstPart};
  for (int n = 2; n <= 999; ++n) {
    // Three digits padded with zeros: for film.001 the base is "film" and n = 2 gives "film.002".
    // The first missing number ends the search, so film.004 is ignored when film.003 is absent.
    const QString next = base + '.' + QStringLiteral("%1").arg(n, 3, 10, QChar('0'));
    if (!QFileInfo(next).isFile()) break;
    parts << next;
  }
  // A lone .001 file is no split volume; the empty list makes prepareMpvInput open it as an
  // ordinary file.
  if (parts.size() < 2) return {};
  return parts;
}

namespace {

// Tables kept outside the coroutines. g++ 12: see docs/ARCHITECTURE.md
const QStringList kGmeExtensions = {"nsf", "nsfe", "gym", "spc", "vgm",
                                    "gbs", "hes",  "kss", "sap", "ay"};
const QHash<QString, QString> kLavfFormats = {
    {"adp", "adp"}, {"dtk", "adp"},   {"thd", "truehd"}, {"truehd", "truehd"},
    {"dts", "dts"}, {"dtshd", "dts"}, {"iamf", "iamf"}};
const QStringList kProbeYes = {"mp4", "m4v", "mov", "qt", "m4a", "3gp", "3g2"};
const QStringList kHrSeekYes = {"mpc", "mpp", "mp+", "mac", "ape", "shn", "wv", "mmf", "aa"};

QString yesOr(bool yes, const char* otherwise) {
  return yes ? QString::fromUtf8("yes") : QString::fromUtf8(otherwise);
}

}  // namespace

// A network input never gets "file", so a remote playlist cannot make the player read local files.
QString lavfOptions(bool allowFile) {
  // With `allowFile` the list reads udp,rtp,tcp,tls,data,file,http,https,crypto; without it "file"
  // is simply absent.
  QStringList protocols = {"udp", "rtp", "tcp", "tls", "data"};
  if (allowFile) protocols << "file";
  protocols << "http"
            << "https"
            << "crypto";
  // Commas separate the options as well as the protocols, so the brackets hold the protocol list
  // together as one value.
  return QString::fromUtf8(
             "seg_max_retry=5,strict=experimental,allowed_extensions=ALL,protocol_whitelist=[") +
         protocols.join(',') + "]";
}

QList<std::pair<QByteArray, QString>> mpvInputProperties(const QString& extension, bool localTarget,
                                                         const MpvInputTuning& tuning,
                                                         bool localPlaylist) {
  namespace property = mpv::property;
  // The libgme list is asked first, then the table: "nsf" gives "libgme", "thd" gives "truehd",
  // and "mkv" is in neither and gives an empty format.
  const QString format = kGmeExtensions.contains(extension) ? QString::fromUtf8("libgme")
                                                            : kLavfFormats.value(extension);
  const QString probeInfo =
      tuning.lavfProbeInfo ? *tuning.lavfProbeInfo : yesOr(kProbeYes.contains(extension), "auto");
  const QString hrSeek = yesOr(kHrSeekYes.contains(extension), "default");
  // Unsafe playlist entries only for the one playlist being opened now, and only when that file
  // is on this machine: a playlist served from a source (through the gateway) would otherwise
  // name local files for the player to open.
  const QString unsafePlaylists =
      yesOr(localPlaylist && (extension == "m3u" || extension == "pls"), "no");
  // All the properties are returned even at their defaults, because a property keeps its value in
  // the player: a format forced for one input would otherwise still apply to the next.
  return {
      {property::kDemuxerLavfFormat, format},
      {property::kDemuxerLavfProbeInfo, probeInfo},
      {property::kHrSeek, hrSeek},
      {property::kHrSeekDemuxerOffset, tuning.hrSeekDemuxerOffset},
      {property::kLoadUnsafePlaylists, unsafePlaylists},
      {property::kDemuxerLavfOptions, lavfOptions(localTarget)},
  };
}

bool playlistNamesNetworkEntries(const QString& text, const QString& extension) {
  static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.\\-]+):"));
  static const QRegularExpression plsEntry(QStringLiteral("^File\\d+\\s*=(.*)$"),
                                           QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression tagUri(QStringLiteral("URI\\s*=\\s*\"([^\"]*)\""),
                                         QRegularExpression::CaseInsensitiveOption);
  // As in resolveLine, a scheme has two characters or more, so "C:\a.mp3" and relative paths are
  // not remote. "file:" in any case is not remote either.
  auto remote = [](const QString& entry) {
    const auto m = scheme.match(trimBlanks(entry));
    return m.hasMatch() && m.captured(1).compare(QLatin1String("file"), Qt::CaseInsensitive) != 0;
  };
  const bool pls = extension == QLatin1String("pls");
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    const QString line = trimBlanks(raw);
    if (line.isEmpty()) continue;
    if (pls) {
      const auto m = plsEntry.match(line);
      if (m.hasMatch() && remote(m.captured(1))) return true;
      // Titles, lengths and the section header of a .pls are skipped, so an address inside a title
      // does not count as an entry.
      continue;
    }
    if (line.startsWith(QLatin1Char('#'))) {
      // Tags of extended playlists name keys, maps and renditions by URI="...".
      auto uris = tagUri.globalMatch(line);
      while (uris.hasNext())
        if (remote(uris.next().captured(1))) return true;
      continue;
    }
    if (remote(line)) return true;
  }
  return false;
}

namespace {

bool isPlaylistExtension(const QString& extension) {
  return extension == QLatin1String("m3u") || extension == QLatin1String("m3u8") ||
         extension == QLatin1String("pls");
}

// An unreadable or oversized playlist counts as one that reaches the network.
QCoro::Task<bool> localPlaylistReachesNetwork(QString path, QString extension) {
  constexpr qint64 kMaxPlaylistBytes = 8 * 1024 * 1024;
  const QString file = path;  // g++ 12: see docs/ARCHITECTURE.md
  auto readAll = [file] {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("unreadable playlist");
    // The size is checked before reading, so a huge file is never loaded into memory; one of
    // exactly 8 MiB is still read.
    if (f.size() > kMaxPlaylistBytes) throw std::runtime_error("playlist too large");
    return f.readAll();
  };
  QCoro::Task<QByteArray> reading = offThread(readAll);
  QByteArray bytes;
  try {
    bytes = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception& e) {
    CDL_DEBUG("playback") << "playlist entries not read:" << e.what();
    // True is the stricter answer: prepareMpvInput then leaves "file" out of FFmpeg's protocols.
    co_return true;
  }
  co_return playlistNamesNetworkEntries(QString::fromUtf8(bytes), extension);
}

}  // namespace

QCoro::Task<QUrl> resolveMpvInput(QUrl uri) {
  const QString extension = inputExtension(uri);
  if ((extension == "aax" || extension == "aaxc") && uri.isLocalFile()) {
    // This check stands outside the try block below, so its exceptions reach the caller, whereas a
    // failure to read a pointer file is only logged.
    const bool isProtected = co_await isProtectedAax(uri.toLocalFile());
    if (isProtected)
      throw playback::MediaInputUnsupported(playback::MediaInputProblem::protectedAudio);
  }
  if ((extension == "strm" || extension == "asx") && uri.isLocalFile()) {
    try {
      const QString path = uri.toLocalFile();
      auto readAll = [path] {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("unreadable pointer file");
        return f.readAll();
      };
      const QByteArray bytes = co_await offThread(readAll);
      QStringDecoder decoder(QStringDecoder::Utf8);
      const QString text = decoder.decode(bytes);
      // Text that is not valid UTF-8, or that names nothing, leaves the pointer's own address.
      // Only one step is followed: a .strm that names another .strm gives the second one's address
      // unread.
      if (!decoder.hasError()) {
        const auto resolved =
            extension == "strm" ? resolveStrmContent(text, uri) : resolveAsxContent(text, uri);
        if (resolved) uri = *resolved;
      }
    } catch (const std::exception& e) {
      CDL_DEBUG("playback") << "pointer file not followed:" << e.what();
    }
  }
  co_return uri;
}

QCoro::Task<MpvInput> prepareMpvInput(QUrl uri, MpvInputTuning tuning) {
  // Taken before any conversion and not again afterwards, so the branches and properties below go
  // by the original extension even when `uri` has become the converted file.
  const QString extension = inputExtension(uri);
  MpvInput input;
  if ((extension == "dsp" || extension == "hps" || extension == "ymf") && uri.isLocalFile()) {
    input.convertedAudio = co_await GcAudioFile::prepare(uri.toLocalFile(), extension);
    // From here the converted file is the input. `input` owns the object behind it and must be
    // kept as long as the target is in use.
    uri = QUrl::fromLocalFile(input.convertedAudio->output());
  } else if (extension == "nmf" && uri.isLocalFile()) {
    input.convertedAudio = co_await NmfAudioFile::prepare(uri.toLocalFile());
    uri = QUrl::fromLocalFile(input.convertedAudio->output());
  }

  QString target = uri.toString();
  bool localTarget = uri.isLocalFile();
  const QString scheme = uri.scheme().toLower();
  if (scheme == "bluray" || scheme == "dvd") {
    QUrl asFile = uri;
    asFile.setScheme(QString::fromUtf8("file"));
    target = scheme + "://longest/" + QDir::toNativeSeparators(asFile.toLocalFile());
    localTarget = true;
  } else if (extension == "ifo" && uri.isLocalFile()) {
    target = "dvd://longest/" + QDir::toNativeSeparators(resolveIfoDirectory(uri.toLocalFile()));
  } else if ((extension == "iso" || extension == "img" || extension == "nrg" ||
              extension == "bin") &&
             uri.isLocalFile()) {
    const auto disc = co_await detectLocalIsoScheme(uri);
    target = disc ? *disc + "://longest/" + QDir::toNativeSeparators(uri.toLocalFile())
                  : uri.toLocalFile();
  } else if (extension == "001" && uri.isLocalFile()) {
    const QStringList parts = discoverSplitParts(uri.toLocalFile());
    if (!parts.isEmpty()) {
      input.server = co_await SplitVolumeServer::start(parts);
      target = input.server->address().toString();
      // The player now reads from the server's address, so "file" is not among the protocols
      // although `uri` is still a local file. The .mogg and .vox branches do the same.
      localTarget = false;
    }
  } else if (extension == "mogg" && uri.isLocalFile()) {
    // Without an offset the .mogg file is opened as it is.
    const auto offset = co_await detectLocalMoggOffset(uri);
    if (offset) {
      input.server = co_await SplitVolumeServer::startSlice(uri.toLocalFile(), *offset);
      target = input.server->address().toString();
      localTarget = false;
    }
  } else if (extension == "vox" && uri.isLocalFile() && QFileInfo(uri.toLocalFile()).isFile()) {
    const QString path = uri.toLocalFile();
    // The header is built from the file's size and served in front of its bytes; the file itself
    // is not changed.
    input.server =
        co_await SplitVolumeServer::startPrefixed(path, buildVoxWavHeader(QFileInfo(path).size()));
    target = input.server->address().toString();
    localTarget = false;
  }
  // No branch chose another target, so the plain path replaces the URL text, in which characters
  // may be percent-encoded.
  if (uri.isLocalFile() && target == uri.toString()) target = uri.toLocalFile();
  // A local playlist is only a pointer: its entries decide whether FFmpeg may open local files,
  // or a remote stream behind it could make the player read them.
  if (localTarget && uri.isLocalFile() && isPlaylistExtension(extension)) {
    const QString path = uri.toLocalFile();
    const bool reachesNetwork = co_await localPlaylistReachesNetwork(path, extension);
    // Only the protocols change; the target stays the local path. A local list.m3u with an https
    // entry thus gets no "file" protocol, while the last argument below still allows its unsafe
    // entries.
    if (reachesNetwork) localTarget = false;
  }
  input.target = target;
  input.properties = mpvInputProperties(extension, localTarget, tuning, uri.isLocalFile());
  co_return std::move(input);
}

}  // namespace cdl::media
