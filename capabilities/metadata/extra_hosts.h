#pragma once

#include <QString>
#include <optional>

#include "data/library/library_writer.h"
#include "data/metadata/metadata_repository.h"
#include "data/storage/sqlite_database.h"
#include "packages/cinderlux_recognition/media_name_parser.h"

namespace cdl::extra_hosts {

// Above this many resources under one host folder no host is looked for.
inline constexpr int kMaxHostResources = 3000;

// Where an extra's siblings are looked for: a folder of one source.
struct HostFolder {
  QString source;
  QString folder;  // MediaNameParser::hostFolder of the extra's item id

  // The folder followed by "/": an item below it starts with exactly these characters.
  QString prefix() const { return folder + QLatin1Char('/'); }
};

// The topmost media above `mediaId` through metadata_relations; a loop stops before the first
// media seen twice.
QString topOfChain(sql::Database& library, const QString& mediaId);

// The one film or series that the library members below the folder (other than `mediaId`, names
// starting with "." and extras left out) lead to, or none when there are none or several.
std::optional<QString> findHost(sql::Database& library, MetadataRepository& store,
                                const QString& mediaId, const HostFolder& folder,
                                const MediaNameParser& parser);

// Whether another media below the folder still waits in the metadata queue (queued or running).
bool hostPending(sql::Database& library, const QString& mediaId, const HostFolder& folder);

// The statement that hangs `mediaId` under `hostId`, replacing a parent it had.
LibraryStatement linkStatement(const QString& mediaId, const QString& hostId);

}  // namespace cdl::extra_hosts
