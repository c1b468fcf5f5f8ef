#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

#include "core/capabilities/contract_types.h"
#include "data/library/media_models.h"

namespace cdl {

class LibraryService;
class SourceManager;

// A parsed ".xsp" song smart playlist: rules on the title, file name and path of library audio.
struct SongSmartPlaylist {
  struct Rule {
    QString field;  // "title", "filename", "path"
    QString op;     // "is", "isnot", "contains", "doesnotcontain", "startswith", "endswith"
    QString value;  // lowercased
  };
  bool matchOne = false;
  QList<Rule> rules;
  QString order = QStringLiteral("title");  // or "filename"
  bool descending = false;
  int limit = 200;

  static constexpr int kMaxBytes = 65536;
  static constexpr int kMaxRules = 32;
  static constexpr int kMaxItems = 20000;

  // Throws FormatError with one of the fixed English messages, or the XML reader's error text.
  static SongSmartPlaylist parse(const QString& text);
  // With no rules every candidate matches.
  bool matches(const QString& title, const QString& versionName, const QString& itemId) const;
};

// Whether a version name has one of the 60 audio extensions (a name without "." is taken whole).
bool isSongFileName(const QString& name);

// One library song the playlist chose: the item's title and its first matching audio version.
struct SongSmartPlaylistEntry {
  QString title;
  MediaVersion version;
};

// Walks the library listing in pages of 200 (versions on the query thread), keeps the first
// matching audio version of each item and sorts by the playlist's order. Throws FormatError
// "Smart playlist library query exceeds 20000 items" past 20000 items.
QCoro::Task<QList<SongSmartPlaylistEntry>> collectSongSmartPlaylist(SongSmartPlaylist playlist,
                                                                    LibraryService* library);

struct SongSmartPlaylistOptions {
  // Opens one song; the playback launcher over the given source manager when unset.
  std::function<QCoro::Task<std::shared_ptr<PlayableStream>>(ResourceRef)> open;
  // Where the playlist's folder goes; the system's temporary directory when empty.
  QString tempRoot;
};

// Reads the ".xsp" file, opens the first `limit` songs and answers one stream of a temporary
// "songs.m3u" (folder 0700, file 0600: the addresses carry stream tokens). Releasing it releases
// every song and removes the folder. Every failure releases what was opened and leaves no folder.
QCoro::Task<std::shared_ptr<PlayableStream>> openSongSmartPlaylist(
    QUrl file, LibraryService* library, SourceManager* sources,
    SongSmartPlaylistOptions options = {});

// Removes "cdl-smart-playlist-" folders of this user that no running process owns.
void removeStaleSmartPlaylistFolders(const QString& tempRoot = {});

}  // namespace cdl
