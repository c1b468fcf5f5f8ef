#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "core/capabilities/contract_types.h"
#include "core/capabilities/metadata_types.h"
#include "data/sources/config/source_config.h"
#include "packages/cinderlux_recognition/media_name_parser.h"

namespace cdl::sidecar {

// Page size and entry bound of a folder listing read for sidecars.
inline constexpr qint64 kListingPage = 200;
inline constexpr qint64 kMaxListingEntries = 10000;
// Folders climbed for series and season NFOs: the media's own and two above.
inline constexpr int kAncestorLevels = 3;

// The resource name without its final extension ("Film.2020.mkv" -> "Film.2020").
QString stem(const QString& name);
bool isVideoFile(const QString& name);
bool isImageFile(const QString& name);

// The artwork type a file beside a record stands for ("poster", "backdrop", "thumbnail"), or none.
// `generic` admits the folder-wide names ("poster.jpg", "fanart.jpg").
std::optional<QString> artworkType(const QString& fileName, const QString& stem, bool generic);

// The record with the image files of `entries` that name it appended to its artwork, skipping
// files already among its artwork; children are dropped.
MetadataRecord withAdjacentArtwork(const MetadataRecord& record, const QList<SourceEntry>& entries,
                                   const QString& stem, bool generic);

// The first non-folder entry with that name, compared lower-cased.
std::optional<SourceEntry> fileNamed(const QList<SourceEntry>& entries, const QString& name);
// Exactly one non-folder entry is a video file.
bool singleVideo(const QList<SourceEntry>& entries);

// The folder holding an item of a source that is not a cloud drive: the id up to and including
// its last "/", or none when it has no "/".
std::optional<QString> folderOf(const QString& itemId);

// The observation source keys of an NFO file and of a media file's name.
QString nfoScope(const ResourceRef& nfo);
QString fileNameScope(const ResourceRef& media);

// What stands for a media when no NFO could be read: the kind of its association, else of its
// name evidence, and the season and episode its name gives.
MetadataRecord fallbackRecord(const ResourceRef& media, const MediaNameEvidence& evidence,
                              const std::optional<MetadataRef>& association);

// The season of a series that no season.nfo describes: "<series title> · S01".
MetadataRecord madeUpSeason(const MetadataRecord& series, const QString& seriesScope,
                            const QString& instance, qint64 season);

// The reference an import stores as the association: the record's TMDB id, else its first
// external id, else its own reference.
MetadataRef selectedReference(const MetadataRecord& record);

// Whether the records read for a media disagree about its identity, so a person has to choose.
// `records` holds at least one record; the first is the one that would be applied.
bool identityConflict(const QList<MetadataRecord>& records, const MediaNameEvidence& evidence,
                      const std::optional<MetadataRef>& association, bool confirmed);

// The root above which no ancestor NFO is looked for: the configuration's root, or the longest
// file-source root of the media's instance that the folder lies in. Trailing "/" removed.
QString ancestorRoot(const SourceConfig& config,
                     const QList<std::optional<QString>>& fileSourceRoots, const QString& folderId);

// The folder above a non-cloud folder id, or none at the top. Trailing "/" already removed.
std::optional<QString> parentFolder(const QString& folderId);
// Whether a non-cloud folder lies at or below the root.
bool insideRoot(const QString& folderId, const QString& root);

// Raises the listing errors after one page: too many entries, or a cursor that did not move.
void checkListingPage(qint64 collected, qint64 requestedOffset,
                      const std::optional<qint64>& nextOffset);

}  // namespace cdl::sidecar
