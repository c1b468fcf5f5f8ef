/*
 * Decides which files of a folder listing belong to a media file, builds records where no NFO
 * supplies one, and judges whether the records found agree. It works only on the listings and
 * records passed in, reads no source and keeps no state. File names are compared in lower case,
 * while item ids are compared as they are. For the climb to parent folders, folderOf keeps the
 * trailing "/" but parentFolder and insideRoot expect ids without it, so it has to come off in
 * between.
 */
#include "capabilities/metadata/sidecar_files.h"

#include "capabilities/metadata/metadata_service_texts.h"
#include "data/metadata/metadata_repository.h"

namespace cdl::sidecar {

namespace {

// Expects a name already in lower case. The dot is part of the comparison, so "ts" matches "a.ts"
// but not "a.m2ts" or "parts".
bool sidecarEndsWithAny(const QString& lowerName, std::initializer_list<const char*> extensions) {
  for (const char* extension : extensions) {
    if (lowerName.endsWith(QLatin1Char('.') + QLatin1String(extension))) return true;
  }
  return false;
}

}  // namespace

QString stem(const QString& name) {
  // The last "." followed by at least one other character, up to the end.
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // A final dot starts no extension, so "Film." stays whole. A dot at the front does count: ".nfo"
  // gives an empty stem.
  if (dot < 0 || dot == name.size() - 1) return name;
  return name.left(dot);
}

bool isVideoFile(const QString& name) {
  return sidecarEndsWithAny(name.toLower(),
                            {"mkv", "mp4", "avi", "mov", "m4v", "ts", "m2ts", "webm", "wmv"});
}

bool isImageFile(const QString& name) {
  return sidecarEndsWithAny(name.toLower(), {"jpg", "jpeg", "png", "webp"});
}

// Looks only at the start of the name up to the dot, so "poster.gif" is a poster here and callers
// must check for an image themselves. The dot keeps "poster2.jpg" out.
std::optional<QString> artworkType(const QString& fileName, const QString& stem, bool generic) {
  const QString name = fileName.toLower();
  const QString s = stem.toLower();
  if (name.startsWith(s + QStringLiteral("-poster."))) return QStringLiteral("poster");
  if (generic && name.startsWith(QStringLiteral("poster."))) return QStringLiteral("poster");
  if (name.startsWith(s + QStringLiteral("-fanart."))) return QStringLiteral("backdrop");
  if (generic && name.startsWith(QStringLiteral("fanart."))) return QStringLiteral("backdrop");
  // Thumbnails have no folder-wide form: "thumb.jpg" gives none even with `generic`.
  if (name.startsWith(s + QStringLiteral("-thumb."))) return QStringLiteral("thumbnail");
  return std::nullopt;
}

MetadataRecord withAdjacentArtwork(const MetadataRecord& record, const QList<SourceEntry>& entries,
                                   const QString& stem, bool generic) {
  MetadataRecord result = record;
  result.children.clear();
  for (const SourceEntry& entry : entries) {
    if (entry.isFolder) continue;
    const auto type = artworkType(entry.name, stem, generic);
    // Both checks are needed, as the type ignores the extension and an image may belong to another
    // file.
    if (!type || !isImageFile(entry.name)) continue;
    // Searches the growing result and not the input record, so an entry listed twice is also added
    // once.
    const bool known = std::any_of(result.artwork.begin(), result.artwork.end(),
                                   [&](const ArtworkDescriptor& artwork) {
                                     return artwork.source && artwork.source->id == entry.ref.id;
                                   });
    if (known) continue;
    ArtworkDescriptor artwork;
    // Same "instance:path" form as the artwork the NFO itself names.
    artwork.id = entry.ref.instance + QLatin1Char(':') + entry.ref.id;
    artwork.type = *type;
    artwork.source = entry.ref;
    result.artwork.append(artwork);
  }
  return result;
}

std::optional<SourceEntry> fileNamed(const QList<SourceEntry>& entries, const QString& name) {
  const QString wanted = name.toLower();
  for (const SourceEntry& entry : entries) {
    if (!entry.isFolder && entry.name.toLower() == wanted) return entry;
  }
  return std::nullopt;
}

bool singleVideo(const QList<SourceEntry>& entries) {
  // Counts to the end, because a second video must turn the answer to false just as having none
  // does.
  return std::count_if(entries.begin(), entries.end(), [](const SourceEntry& entry) {
           return !entry.isFolder && isVideoFile(entry.name);
         }) == 1;
}

std::optional<QString> folderOf(const QString& itemId) {
  const qsizetype slash = itemId.lastIndexOf(QLatin1Char('/'));
  if (slash < 0) return std::nullopt;
  // Keeps the slash so that a file name can be appended directly; "/Film.mkv" gives "/".
  return itemId.left(slash + 1);
}

QString nfoScope(const ResourceRef& nfo) {
  return QStringLiteral("nfo:") + nfo.instance + QLatin1Char(':') + nfo.id;
}

QString fileNameScope(const ResourceRef& media) {
  return QStringLiteral("filename:") + media.instance + QLatin1Char(':') + media.id;
}

MetadataRecord fallbackRecord(const ResourceRef& media, const MediaNameEvidence& evidence,
                              const std::optional<MetadataRef>& association) {
  MetadataRecord record;
  record.ref.provider = QStringLiteral("local:") + media.instance;
  // The association decides only the kind; season and episode below still come from the file name.
  record.ref.kind = association ? association->kind : evidence.kind;
  record.ref.id = media.id;
  record.fields["kind"] = media_kind::name(record.ref.kind).toStdString();
  if (evidence.season) record.fields["season"] = *evidence.season;
  // A file with several episodes is filed under the first: episodes 3 and 4 give 3.
  if (!evidence.episodes.isEmpty()) record.fields["episode"] = evidence.episodes.first();
  record.language = QStringLiteral("und");
  if (association) record.externalIds.append(*association);
  return record;
}

MetadataRecord madeUpSeason(const MetadataRecord& series, const QString& seriesScope,
                            const QString& instance, qint64 season) {
  // The title may be missing or not a string; either way it counts as empty and only " · S12"
  // remains.
  const auto title = series.fields.find("title");
  const QString seriesTitle = title != series.fields.end() && title->is_string()
                                  ? QString::fromStdString(title->get<std::string>())
                                  : QString();
  MetadataRecord record;
  record.ref.provider = QStringLiteral("local:") + instance;
  record.ref.kind = MediaKind::season;
  // Built from the series' scope, so the same season gets the same id on each run and seasons of
  // two series never share one.
  record.ref.id = seriesScope + QStringLiteral(":season:") + QString::number(season);
  record.ref.season = season;
  // Pads to at least two digits: 1 gives S01, 100 gives S100.
  record.fields["title"] = (seriesTitle + QStringLiteral(" · S") +
                            QStringLiteral("%1").arg(season, 2, 10, QLatin1Char('0')))
                               .toStdString();
  record.fields["kind"] = "season";
  record.fields["season"] = season;
  record.language = QStringLiteral("und");
  return record;
}

MetadataRef selectedReference(const MetadataRecord& record) {
  // A TMDB id wins wherever it stands in the list, so this search has to finish before the first
  // id is taken.
  for (const MetadataRef& external : record.externalIds) {
    if (external.provider == u"tmdb") return external;
  }
  if (!record.externalIds.isEmpty()) return record.externalIds.first();
  return record.ref;
}

bool identityConflict(const QList<MetadataRecord>& records, const MediaNameEvidence& evidence,
                      const std::optional<MetadataRef>& association, bool confirmed) {
  const MetadataRecord& first = records.first();
  // A name with an episode number contradicts a film or series record, whatever the ids say.
  if (!evidence.episodes.isEmpty() && first.ref.kind != MediaKind::episode) return true;
  // Only the first record is compared with the others, as it is the one to be applied; two later
  // ones may differ from each other.
  for (qsizetype i = 1; i < records.size(); ++i) {
    for (const MetadataRef& mine : first.externalIds) {
      for (const MetadataRef& theirs : records[i].externalIds) {
        // Ids clash only within one provider and kind: tmdb 1 against tmdb 2 does, imdb against
        // tmdb does not.
        if (mine.provider == theirs.provider && mine.kind == theirs.kind &&
            mine.key() != theirs.key())
          return true;
      }
    }
  }
  // An unconfirmed association to an NFO may give way to the record now found. One from another
  // provider, or a confirmed one, has to be compatible.
  if (association && !MetadataRepository::compatible(first, *association) &&
      (!association->provider.startsWith(QStringLiteral("nfo:")) || confirmed))
    return true;
  return false;
}

QString ancestorRoot(const SourceConfig& config,
                     const QList<std::optional<QString>>& fileSourceRoots,
                     const QString& folderId) {
  QString root = source_kind::oauth(config.kind) ? config.cloudRootId : config.rootPath();
  // Only a longer root that the folder id starts with replaces the current one, so the order of
  // the candidates does not matter.
  for (const auto& candidate : fileSourceRoots) {
    if (candidate && candidate->size() > root.size() && folderId.startsWith(*candidate))
      root = *candidate;
  }
  while (root.endsWith(QLatin1Char('/'))) root.chop(1);
  // A root of "/" ends up empty, and insideRoot then accepts each id that starts with "/".
  return root;
}

std::optional<QString> parentFolder(const QString& folderId) {
  const qsizetype slash = folderId.lastIndexOf(QLatin1Char('/'));
  // "/media" gives an empty id and the empty id gives none, which ends the climb.
  if (slash < 0) return std::nullopt;
  return folderId.left(slash);
}

bool insideRoot(const QString& folderId, const QString& root) {
  // The added slash keeps "/media2" outside "/media".
  return folderId == root || folderId.startsWith(root + QLatin1Char('/'));
}

void checkListingPage(qint64 collected, qint64 requestedOffset,
                      const std::optional<qint64>& nextOffset) {
  // Exactly 10000 entries still pass. The count includes the page just read.
  if (collected > kMaxListingEntries)
    throw PluginException(ErrorCode::quotaExceeded,
                          metadataServiceText(MetadataServiceText::catalogTooLarge));
  // A next offset equal to the requested one would fetch the same page forever.
  if (nextOffset && *nextOffset <= requestedOffset)
    throw PluginException(ErrorCode::invalidMetadata,
                          metadataServiceText(MetadataServiceText::pagingStalled));
}

}  // namespace cdl::sidecar
