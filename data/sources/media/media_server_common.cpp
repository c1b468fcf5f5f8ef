/*
 * Holds the checks and JSON readers shared by the media server sources. Two checks reject foreign
 * or malformed artwork and details requests, and matchedDetails then compares the item found with
 * the one asked for. The readers go through member, which turns a missing key or a non-object into
 * JSON null, so an odd server answer reads as absent values instead of throwing.
 */
#include "data/sources/media/media_server_common.h"

#include <QRegularExpression>

#include "core/capabilities/metadata_registry.h"
#include "core/capabilities/plugin_exception.h"
#include "data/sources/common/file_sources.h"
#include "data/sources/media/media_server_texts.h"

namespace cdl::sources {

ServerArtwork checkServerArtwork(const QString& instanceId, const ResourceRef& ref,
                                 const CallContext& context, qint64 limit) {
  checkOwnership(instanceId, ref, context);
  // Group 1 is the kind and group 2 the item id. Dots and slashes do not match, so an id such as
  // "../x" cannot reach a request path.
  static const QRegularExpression pattern(
      QStringLiteral("^artwork:(poster|backdrop):([A-Za-z0-9_-]{1,128})$"));
  const auto match = pattern.match(ref.id);
  if (limit < 1 || limit > kMaxAttachmentBytes || !match.hasMatch())
    throw PluginException(ErrorCode::permissionDenied, mediaText(MediaText::ArtworkNotOwned),
                          false);
  return {match.captured(1), match.captured(2)};
}

void checkMetadataRequest(const QString& instanceId, const MetadataRequest& request,
                          const CallContext& context) {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,128}$"));
  // The test for a missing ref comes before the parts that dereference it.
  if (context.instanceId != instanceId || request.action != MetadataAction::details ||
      !request.ref || request.ref->provider != QStringLiteral("server:") + instanceId ||
      !pattern.match(request.ref->id).hasMatch())
    throw PluginException(ErrorCode::permissionDenied, mediaText(MediaText::MetadataNotOwned),
                          false);
}

// Dereferences request.ref unchecked, so checkMetadataRequest has to run first.
MetadataResult matchedDetails(const std::optional<SourceMediaInfo>& info,
                              const MetadataRequest& request, const QString& instanceId) {
  if (!info || info->id != request.ref->id || info->kind != media_kind::name(request.kind))
    throw PluginException(ErrorCode::invalidMetadata, mediaText(MediaText::IdentityMismatch),
                          false);
  return MetadataResult({metadataFromSource(*info, instanceId)});
}

// The result refers into object or to a static null, so it must not outlive object. Calls can be
// nested, since member of null is null again.
const Json& member(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// Without the type check, a loop over a scalar would run once and a loop over an object would
// visit its values.
const Json& arrayAt(const Json& object, const char* key) {
  static const Json empty = Json::array();
  const Json& value = member(object, key);
  return value.is_array() ? value : empty;
}

// An id sent as 949 and one sent as "949" both give "949".
std::optional<QString> textAt(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_number() || value.is_boolean()) return QString::fromStdString(value.dump());
  return std::nullopt;
}

// 1995.0 and "1995" both give nullopt; nothing is rounded or parsed.
std::optional<qint64> intAt(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (value.is_number_integer()) return value.get<qint64>();
  return std::nullopt;
}

// The number 1 and the text "true" count as false.
bool isTrue(const Json& object, const char* key) {
  const Json& value = member(object, key);
  return value.is_boolean() && value.get<bool>();
}

QString titleOr(const std::optional<QString>& name) {
  return name && !name->isEmpty() ? *name : mediaText(MediaText::Untitled);
}

}  // namespace cdl::sources
