#include "core/capabilities/metadata_texts.h"

namespace cdl {

QString metadataText(MetadataText id, const QString& language) {
  Q_UNUSED(language);  // English only until the localisation tables land
  switch (id) {
    case MetadataText::InvalidQuery: return QStringLiteral("Invalid metadata query parameters");
    case MetadataText::UnsupportedQuery: return QStringLiteral("This metadata instance does not support that query");
    case MetadataText::UnsupportedMediaType: return QStringLiteral("Metadata for this media type is not supported");
    case MetadataText::DuplicatePlugin: return QStringLiteral("Invalid or duplicate metadata plugin");
    case MetadataText::UnreadableRecord: return QStringLiteral("The stored metadata record cannot be read.");
  }
  return {};
}

}  // namespace cdl
