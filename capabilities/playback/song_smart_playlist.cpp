/*
 * Turns an XML song smart playlist into one playable stream whose address is a temporary
 * songs.m3u. openSongSmartPlaylist reads the file on the pool, parses it, collects and sorts the
 * matching library songs, opens them one by one and writes their addresses into a private folder.
 * The resulting stream owns the song streams and the folder; its release gives back both, and the
 * same routine undoes a half-finished opening. Folder names carry the process id, so the sweep
 * before the first opening under a temp root can tell leftovers from folders in use.
 */
#include "capabilities/playback/song_smart_playlist.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "capabilities/playback/playback_launcher.h"
#include "core/async/pool_call.h"
#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"

namespace cdl {

namespace {

// Shared by the creation of folders and the sweep for stale ones; folders made under a different
// prefix are not found by the sweep.
const QString kSmartPlaylistPrefix = QStringLiteral("cdl-smart-playlist-");

[[noreturn]] void refuseSmartPlaylist(const char* message) {
  throw FormatError(QString::fromLatin1(message));
}

// Entries are lowercase and without the dot, the form isSongFileName looks up.
const QSet<QString>& songExtensions() {
  static const QSet<QString> extensions = {
      "mp3", "flac", "m4a",  "aac", "wav",  "ogg", "opus", "ape", "wma", "aiff", "alac", "dsf",
      "wv",  "mka",  "rf64", "ac3", "eac3", "ec3", "dts",  "mp2", "mpa", "oga",  "aif",  "aifc",
      "au",  "ra",   "gsm",  "m4b", "adx",  "ast", "mmf",  "amr", "awb", "act",  "mod",  "xm",
      "it",  "s3m",  "669",  "amf", "far",  "med", "okt",  "stm", "ult", "dmf",  "gdm",  "imf",
      "m15", "sfx",  "nsf",  "gym", "dsm",  "aax", "uni",  "dsp", "hps", "ymf",  "nmf",  "sid"};
  return extensions;
}

// One child element of the root, as read: its name, attributes, text and "value" children.
struct SmartPlaylistElement {
  QString name;
  QXmlStreamAttributes attributes;
  QString text;
  QStringList values;
};

// The whole text inside the current element (the reader is on its start), children included.
QString smartPlaylistElementText(QXmlStreamReader& reader, QStringList* values) {
  QString text;
  // Counts the open elements including the current one, so the loop ends on the current element's
  // own end tag. A malformed document ends it through atEnd().
  int depth = 1;
  while (depth > 0 && !reader.atEnd()) {
    reader.readNext();
    if (reader.isStartElement()) {
      // Only direct "value" children are collected. The recursive call consumes the child's end
      // tag, so depth must not be raised for it.
      if (depth == 1 && values && reader.name() == QStringLiteral("value")) {
        values->append(smartPlaylistElementText(reader, nullptr));
        text += values->last();
        continue;
      }
      ++depth;
    } else if (reader.isEndElement()) {
      --depth;
    } else if (reader.isCharacters()) {
      text += reader.text();
    }
  }
  return text;
}

// Compares exactly as given; ignoring case works only because parse lowercases the rule's value
// and matches lowercases the subject. An unknown operator holds for nothing, though parse lets
// none through.
bool smartRuleHolds(const QString& op, const QString& subject, const QString& value) {
  if (op == QStringLiteral("is")) return subject == value;
  if (op == QStringLiteral("isnot")) return subject != value;
  if (op == QStringLiteral("contains")) return subject.contains(value);
  if (op == QStringLiteral("doesnotcontain")) return !subject.contains(value);
  if (op == QStringLiteral("startswith")) return subject.startsWith(value);
  if (op == QStringLiteral("endswith")) return subject.endsWith(value);
  return false;
}

// The dash ends the number: process 4711 gives "4711-", so digits in the random part that follows
// cannot be read as part of the id.
QString smartPlaylistFolderPid() { return QString::number(::getpid()) + QLatin1Char('-'); }

QCoro::Task<std::shared_ptr<PlayableStream>> launchSmartSong(SourceManager* sources,
                                                             ResourceRef ref) {
  if (!sources) throw std::runtime_error("No source manager for the smart playlist");
  // Lives in this coroutine's frame, which is why the opening is awaited here: handing its task
  // straight back would destroy the launcher while the opening may still need it.
  PlaybackLauncher launcher(*sources);
  QCoro::Task<std::shared_ptr<PlayableStream>> opening = launcher.open(ref);
  co_return co_await std::move(opening);
}

// Releases every stream at once and waits for all; the first failure is rethrown.
QCoro::Task<void> releaseSmartSongs(QList<std::shared_ptr<PlayableStream>> streams) {
  // Tasks start running when they are created, so gathering them all before the first await lets
  // the releases overlap.
  std::vector<QCoro::Task<void>> releases;
  for (const auto& stream : streams) releases.push_back(stream->release());
  std::exception_ptr failure;
  for (auto& release : releases) {
    QCoro::Task<void> waiting = std::move(release);
    try {
      co_await std::move(waiting);
    } catch (...) {
      // Only noted here, so that the remaining releases are still awaited.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> removeSmartFolder(QString path) {
  // Deleting a folder tree can block, so it runs on the pool. The path is captured by value
  // because the work runs on another thread.
  auto remove = [path] { QDir(path).removeRecursively(); };
  QCoro::Task<void> removing = runOnPool(std::move(remove));
  co_await std::move(removing);
}

// Releases the songs, then removes the folder whatever the releases did.
QCoro::Task<void> releaseSmartPlaylist(QList<std::shared_ptr<PlayableStream>> streams,
                                       QString folder) {
  QCoro::Task<void> releasing = releaseSmartSongs(streams);
  // Kept for later because co_await is not allowed inside a catch handler, and the folder removal
  // below has to be awaited.
  std::exception_ptr failure;
  try {
    co_await std::move(releasing);
  } catch (...) {
    failure = std::current_exception();
  }
  // An empty path means that no folder was made, as when a song failed to open.
  if (!folder.isEmpty()) {
    QCoro::Task<void> removing = removeSmartFolder(folder);
    co_await std::move(removing);
  }
  if (failure) std::rethrow_exception(failure);
}

// Makes the 0700 folder and writes the 0600 playlist into it; answers the folder's path.
QString writeSmartPlaylistFolder(const QString& tempRoot, const QByteArray& text) {
  QTemporaryDir dir(QDir(tempRoot).filePath(kSmartPlaylistPrefix + smartPlaylistFolderPid() +
                                            QStringLiteral("XXXXXX")));
  if (!dir.isValid()) throw std::runtime_error("Cannot create the smart playlist folder");
  // The folder has to outlive this object, which would otherwise delete it on return. From here on
  // the catch block below does the cleaning up.
  dir.setAutoRemove(false);
  const QString folder = dir.path();
  try {
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile file(QDir(folder).filePath(QStringLiteral("songs.m3u")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
      throw std::runtime_error("Cannot create songs.m3u");
    // The permissions are narrowed before the addresses are written. The flush brings out write
    // errors here, where they can still be reported, instead of losing them when the file closes.
    if (!file.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
        file.write(text) != text.size() || !file.flush())
      throw std::runtime_error("Cannot write songs.m3u");
  } catch (...) {
    QDir(folder).removeRecursively();
    throw;
  }
  return folder;
}

}  // namespace

// Looks at the text after the last dot, ignoring case: "live.2004.FLAC" gives "flac" and is a
// song. Without a dot the whole name is taken as the extension, so a file called just "mp3" passes
// too.
bool isSongFileName(const QString& name) {
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  const QString extension = (dot < 0 ? name : name.mid(dot + 1)).toLower();
  return songExtensions().contains(extension);
}

// Reads the root's children into a list first and checks them afterwards, so the order of elements
// in the document does not matter except among rules and duplicates. Anything unsupported throws
// FormatError instead of being skipped, since a dropped rule would quietly change which songs
// match.
SongSmartPlaylist SongSmartPlaylist::parse(const QString& text) {
  // Declarations are refused before the XML reader sees the text, so a document cannot define
  // entities of its own. The size here counts UTF-16 units; the file's bytes are limited when it
  // is read.
  if (text.size() > kMaxBytes || text.contains(QStringLiteral("<!DOCTYPE")) ||
      text.contains(QStringLiteral("<!ENTITY")))
    refuseSmartPlaylist("Invalid smart playlist document");
  QXmlStreamReader reader(text);
  QString rootName;
  QString rootType;
  QList<SmartPlaylistElement> children;
  while (!reader.atEnd()) {
    reader.readNext();
    if (!reader.isStartElement()) continue;
    rootName = reader.name().toString();
    rootType = reader.attributes().value(QStringLiteral("type")).toString();
    // Each child is consumed up to and including its end tag by smartPlaylistElementText, so an
    // end tag seen at this level can only be the root's.
    while (!reader.atEnd()) {
      reader.readNext();
      if (reader.isEndElement()) break;  // the root's end
      if (!reader.isStartElement()) continue;
      SmartPlaylistElement element;
      element.name = reader.name().toString();
      element.attributes = reader.attributes();
      element.text = smartPlaylistElementText(reader, &element.values);
      children << element;
    }
    // Anything after the root is read only for well-formedness.
    while (!reader.atEnd()) reader.readNext();
  }
  // atEnd() also turns true on an error, so the loops above stop on malformed input and the reason
  // is picked up here, before any content is judged.
  if (reader.hasError()) throw FormatError(reader.errorString());
  if (rootName != QStringLiteral("smartplaylist") || rootType != QStringLiteral("songs"))
    refuseSmartPlaylist("Only song smart playlists are supported");

  // Where an element occurs twice the first one counts; a second "limit", for example, is accepted
  // but ignored.
  auto first = [&children](const char* name) -> const SmartPlaylistElement* {
    for (const auto& child : children) {
      if (child.name == QLatin1String(name)) return &child;
    }
    return nullptr;
  };
  SongSmartPlaylist playlist;
  const auto* match = first("match");
  const QString matchText = match ? match->text.trimmed() : QStringLiteral("all");
  if (matchText != QStringLiteral("all") && matchText != QStringLiteral("one"))
    refuseSmartPlaylist("Unsupported smart playlist match");

  static const QStringList fields = {"filename", "title", "path"};
  static const QStringList operators = {"is",         "isnot",   "contains", "doesnotcontain",
                                        "startswith", "endswith"};
  static const QStringList elements = {"name", "match", "rule", "order", "limit"};
  for (const auto& child : children) {
    if (!elements.contains(child.name)) refuseSmartPlaylist("Unsupported smart playlist element");
    if (child.name != QStringLiteral("rule")) continue;
    const bool hasField = child.attributes.hasAttribute(QStringLiteral("field"));
    const bool hasOperator = child.attributes.hasAttribute(QStringLiteral("operator"));
    const QString field = child.attributes.value(QStringLiteral("field")).toString();
    const QString op = child.attributes.value(QStringLiteral("operator")).toString();
    // The count is checked before the rule is added, so exactly kMaxRules rules fit and the next
    // one is refused. A rule needs exactly one value; none or two are errors.
    if (!hasField || !fields.contains(field) || !hasOperator || !operators.contains(op) ||
        child.values.size() != 1 || playlist.rules.size() >= kMaxRules)
      refuseSmartPlaylist("Unsupported smart playlist rule");
    playlist.rules << Rule{field, op, child.values.first().toLower()};
  }

  const auto* order = first("order");
  const QString orderText = order ? order->text.trimmed() : QStringLiteral("title");
  const QString direction = order && order->attributes.hasAttribute(QStringLiteral("direction"))
                                ? order->attributes.value(QStringLiteral("direction")).toString()
                                : QStringLiteral("ascending");
  const auto* limit = first("limit");
  bool limitOk = false;
  // Text that is not a whole number leaves limitOk false, so "ten" is refused below just like 0
  // and 201. A missing element means 200, the upper bound.
  const int limitValue =
      (limit ? limit->text.trimmed() : QStringLiteral("200")).toInt(&limitOk, 10);
  if ((orderText != QStringLiteral("title") && orderText != QStringLiteral("filename")) ||
      (direction != QStringLiteral("ascending") && direction != QStringLiteral("descending")) ||
      !limitOk || limitValue < 1 || limitValue > 200)
    refuseSmartPlaylist("Unsupported smart playlist ordering or limit");
  playlist.matchOne = matchText == QStringLiteral("one");
  playlist.order = orderText;
  playlist.descending = direction == QStringLiteral("descending");
  playlist.limit = limitValue;
  return playlist;
}

// Stops at the first rule that decides: one that holds when a single match is enough, or one that
// fails when all are needed. Reaching the end therefore means "none held" or "all held", which is
// what the last line answers.
bool SongSmartPlaylist::matches(const QString& title, const QString& versionName,
                                const QString& itemId) const {
  // Without rules every song matches, even in "one" mode, where the loop would otherwise end in
  // false.
  if (rules.isEmpty()) return true;
  for (const Rule& rule : rules) {
    // A "path" rule is compared with the version's reference id, and "filename" with the version's
    // name.
    const QString& subject = rule.field == QStringLiteral("title")      ? title
                             : rule.field == QStringLiteral("filename") ? versionName
                                                                        : itemId;
    const bool holds = smartRuleHolds(rule.op, subject.toLower(), rule.value);
    if (matchOne && holds) return true;
    if (!matchOne && !holds) return false;
  }
  return !matchOne;
}

// Answers every match in sorted order and leaves the playlist's limit to the caller, because which
// songs come first is known only after the whole library has been read and sorted.
QCoro::Task<QList<SongSmartPlaylistEntry>> collectSongSmartPlaylist(SongSmartPlaylist playlist,
                                                                    LibraryService* library) {
  const SongSmartPlaylist rules = playlist;
  if (!library) throw std::runtime_error("No library for the smart playlist");
  constexpr int kPage = 200;
  QList<SongSmartPlaylistEntry> found;
  for (int page = 0;; ++page) {
    // If the cap is 20000, as the message says, pages 0 to 99 cover offsets up to 19800 and page
    // 100 is refused before it is queried.
    if (page * kPage >= SongSmartPlaylist::kMaxItems) {
      refuseSmartPlaylist("Smart playlist library query exceeds 20000 items");
    }
    LibraryListingRequest request;
    request.limit = kPage;
    request.offset = page * kPage;
    request.includeTotal = false;
    QCoro::Task<LibraryRows> listing = library->queryAsync(request);
    const LibraryRows rows = co_await std::move(listing);
    QStringList ids;
    QStringList titles;
    for (const auto& row : rows) {
      ids << QString::fromStdString(row.value("id", std::string()));
      const auto title = row.find("title");
      // A missing title is still added as an empty one, so that titles and ids keep the same
      // positions.
      titles << (title != row.end() && title->is_string()
                     ? QString::fromStdString(title->get<std::string>())
                     : QString());
    }
    QCoro::Task<LibraryRows> versioning = library->versionsAsync(ids);
    const LibraryRows versions = co_await std::move(versioning);
    // Versions are paired with titles by position in the page; the second bound keeps a longer
    // answer from reading past the titles.
    for (size_t i = 0; i < versions.size() && i < size_t(ids.size()); ++i) {
      const auto list = versions[i].find("versions");
      if (list == versions[i].end() || !list->is_array()) continue;
      for (const Json& row : *list) {
        const MediaVersion version = MediaVersion::fromRow(row);
        if (!isSongFileName(version.name)) continue;
        if (!rules.matches(titles[int(i)], version.name, version.ref.id)) continue;
        found << SongSmartPlaylistEntry{titles[int(i)], version};
        // The first version that is a song and matches stands for its item, so an item with both
        // FLAC and MP3 versions is listed once.
        break;
      }
    }
    // A short page is the last one. With 400 items two full pages are followed by a third, empty
    // query that ends the loop.
    if (int(rows.size()) < kPage) break;
  }
  // Keys made once: lowercasing inside the comparison stalled the UI thread on big libraries.
  const bool byTitle = rules.order == QStringLiteral("title");
  // Each key travels with its entry's index, so sorting moves small pairs and the entries are
  // copied into order once afterwards.
  std::vector<std::pair<QString, qsizetype>> keyed;
  keyed.reserve(size_t(found.size()));
  for (qsizetype i = 0; i < found.size(); ++i)
    keyed.emplace_back((byTitle ? found[i].title : found[i].version.name).toLower(), i);
  std::sort(keyed.begin(), keyed.end(),
            [descending = rules.descending](const auto& a, const auto& b) {
              // Both directions compare strictly, as std::sort requires; turning the ascending
              // result around with "not" would break that for equal keys. Songs with equal keys
              // may come out in any order.
              const int order = QString::compare(a.first, b.first, Qt::CaseSensitive);
              return descending ? order > 0 : order < 0;
            });
  QList<SongSmartPlaylistEntry> sorted;
  sorted.reserve(found.size());
  for (const auto& [key, index] : keyed) sorted << found[index];
  found = std::move(sorted);
  co_return found;
}

QCoro::Task<std::shared_ptr<PlayableStream>> openSongSmartPlaylist(
    QUrl file, LibraryService* library, SourceManager* sources, SongSmartPlaylistOptions options) {
  const QUrl playlistFile = file;
  const QString path =
      playlistFile.isLocalFile() ? playlistFile.toLocalFile() : playlistFile.toString();
  const SongSmartPlaylistOptions given = options;
  QString tempRoot = given.tempRoot.isEmpty() ? QDir::tempPath() : given.tempRoot;
  {
    // Folders that a process of ours left behind when it ended without releasing them.
    static QSet<QString> cleaned;
    if (!cleaned.contains(tempRoot)) {
      // Recorded before the await, so a second opening that starts during the sweep does not sweep
      // again. Each temp root is swept at most once per process.
      cleaned.insert(tempRoot);
      auto clean = [tempRoot] { removeStaleSmartPlaylistFolders(tempRoot); };
      QCoro::Task<void> cleaning = runOnPool(std::move(clean));
      co_await std::move(cleaning);
    }
  }
  auto read = [path] {
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error("Cannot read the smart playlist");
    if (in.size() > SongSmartPlaylist::kMaxBytes)
      refuseSmartPlaylist("Smart playlist is too large");
    // Asks for one byte more than allowed, which exposes a file that grew after the size check or
    // whose reported size was too small.
    const QByteArray bytes = in.read(SongSmartPlaylist::kMaxBytes + 1);
    if (bytes.size() > SongSmartPlaylist::kMaxBytes)
      refuseSmartPlaylist("Smart playlist is too large");
    return QString::fromUtf8(bytes);
  };
  QCoro::Task<QString> reading = runOnPool(std::move(read));
  const QString text = co_await std::move(reading);
  const SongSmartPlaylist playlist = SongSmartPlaylist::parse(text);
  QCoro::Task<QList<SongSmartPlaylistEntry>> collecting =
      collectSongSmartPlaylist(playlist, library);
  const QList<SongSmartPlaylistEntry> entries = co_await std::move(collecting);
  if (entries.isEmpty()) refuseSmartPlaylist("Smart playlist has no matching library audio");

  SourceManager* const manager = sources;
  auto open = given.open;
  // The default goes through PlaybackLauncher and needs a source manager; an opener given in the
  // options replaces it, and then the manager is not used here.
  if (!open) open = [manager](ResourceRef ref) { return launchSmartSong(manager, ref); };
  QList<std::shared_ptr<PlayableStream>> streams;
  QString folder;
  std::exception_ptr failure;
  QByteArray m3u("#EXTM3U\n");
  // Songs are opened one after another, which keeps the playlist's lines in sorted order. The
  // limit applies here, after sorting: with 500 matches and a limit of 50 the first 50 are opened.
  for (int i = 0; i < entries.size() && i < playlist.limit && !failure; ++i) {
    QCoro::Task<std::shared_ptr<PlayableStream>> opening = open(entries[i].version.ref);
    std::shared_ptr<PlayableStream> stream;
    try {
      stream = co_await std::move(opening);
    } catch (...) {
      // Stored instead of handled on the spot, because the clean-up has to be awaited and that
      // cannot happen inside a catch handler.
      failure = std::current_exception();
    }
    if (failure) break;
    // Added before its address is checked, so a stream refused below is released with the others.
    streams << stream;
    const QUrl uri = stream->uri();
    const QString scheme = uri.scheme().toLower();
    const QString line = uri.toString(QUrl::FullyEncoded);
    const QString shown = uri.toString();
    // A playlist entry is one line, so a line break inside an address would split it in two; the
    // encoded and the readable form are both checked.
    if ((scheme != QStringLiteral("file") && scheme != QStringLiteral("http") &&
         scheme != QStringLiteral("https")) ||
        line.contains(QLatin1Char('\r')) || line.contains(QLatin1Char('\n')) ||
        shown.contains(QLatin1Char('\r')) || shown.contains(QLatin1Char('\n'))) {
      failure = std::make_exception_ptr(
          FormatError(QStringLiteral("Unsupported smart playlist media protocol")));
      break;
    }
    m3u += line.toUtf8() + '\n';
  }
  if (!failure) {
    auto write = [tempRoot, m3u] { return writeSmartPlaylistFolder(tempRoot, m3u); };
    QCoro::Task<QString> writing = runOnPool(std::move(write));
    try {
      // If writing fails, the writer has already removed its own folder and this path stays empty,
      // so the clean-up below only releases the streams.
      folder = co_await std::move(writing);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    QCoro::Task<void> cleaning = releaseSmartPlaylist(streams, folder);
    co_await std::move(cleaning);  // a release failure replaces the original one
    std::rethrow_exception(failure);
  }
  // The release callback holds these copies, which keeps the song streams alive for as long as the
  // playlist stream can still be released.
  const QList<std::shared_ptr<PlayableStream>> kept = streams;
  const QString made = folder;
  co_return PlayableStream::create(
      QUrl::fromLocalFile(QDir(made).filePath(QStringLiteral("songs.m3u"))), {},
      [kept, made] { return releaseSmartPlaylist(kept, made); });
}

void removeStaleSmartPlaylistFolders(const QString& tempRoot) {
  const QDir root(tempRoot.isEmpty() ? QDir::tempPath() : tempRoot);
  const QStringList names =
      root.entryList({kSmartPlaylistPrefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden);
  for (const QString& name : names) {
    const QString path = root.filePath(name);
    struct stat info {};
    // Only real folders of this user; a link or someone else's folder is left alone.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid())
      continue;
    // For "cdl-smart-playlist-4711-a1B2c3" this leaves "4711-a1B2c3", and the part before the dash
    // is the id 4711. A folder whose name has no readable id passes both checks below and is
    // removed.
    const QString rest = name.mid(kSmartPlaylistPrefix.size());
    bool ok = false;
    const qint64 pid = rest.section(QLatin1Char('-'), 0, 0).toLongLong(&ok);
    // A folder of a process that still runs (a player window, another instance) is in use.
    if (ok && pid > 0 && pid != ::getpid() && (::kill(pid_t(pid), 0) == 0 || errno == EPERM))
      continue;
    // This process may still be playing from its own folders, which go away when their streams are
    // released.
    if (ok && pid == ::getpid()) continue;
    // A folder that cannot be removed is only logged, so the sweep goes on with the others and the
    // playlist can still open.
    if (!QDir(path).removeRecursively()) {
      CDL_WARN("playback") << "Could not remove a stale smart playlist folder";
    }
  }
}

}  // namespace cdl
