#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "core/capabilities/contract_types.h"
#include "core/capabilities/metadata_types.h"
#include "core/util/json.h"

namespace cdl::sources {

// The parts of an artwork id ("artwork:<poster|backdrop>:<item id>").
struct ServerArtwork {
  QString kind;  // "poster" or "backdrop"
  QString itemId;
};

// Ownership, a limit of 1 byte to 20 MiB and a well-formed artwork id, else permissionDenied
// "The artwork does not belong to this server instance".
ServerArtwork checkServerArtwork(const QString& instanceId, const ResourceRef& ref,
                                 const CallContext& context, qint64 limit);
// A details query of this server ("server:<id>") for a plain item id, else permissionDenied
// "The metadata query does not belong to this server instance".
void checkMetadataRequest(const QString& instanceId, const MetadataRequest& request,
                          const CallContext& context);
// The one record of a details answer whose id and kind match the request, else invalidMetadata.
MetadataResult matchedDetails(const std::optional<SourceMediaInfo>& info,
                              const MetadataRequest& request, const QString& instanceId);

// JSON readers that treat a missing or mistyped value as absent.
const Json& member(const Json& object, const char* key);
// The array at key; missing or not an array counts as empty.
const Json& arrayAt(const Json& object, const char* key);
// A string as it is, a number or boolean as its JSON text; nullopt for null, missing or composite.
std::optional<QString> textAt(const Json& object, const char* key);
std::optional<qint64> intAt(const Json& object, const char* key);
bool isTrue(const Json& object, const char* key);

// The localised "Untitled" unless name is a non-empty text.
QString titleOr(const std::optional<QString>& name);

}  // namespace cdl::sources
