/*
 * Keeps metadata capabilities by instance id and routes each lookup to the one registered under
 * that id, provided it offers the requested action. Disposal empties the registry first and then
 * disposes the entries one after another. Separately, a media server's own item description is
 * turned into a metadata record without any lookup.
 */
#include "core/capabilities/metadata_registry.h"

#include "core/capabilities/metadata_texts.h"
#include "core/capabilities/plugin_exception.h"

#include <stdexcept>

namespace cdl {

namespace {

QCoro::Task<void> disposeAll(
    std::vector<std::pair<QString, std::shared_ptr<MetadataCapability>>> entries) {
  // The entries are a by-value parameter and so live in the coroutine frame, which keeps each
  // capability alive while its dispose() is awaited.
  for (auto& entry : entries) co_await entry.second->dispose();
}

}  // namespace

void MetadataRegistry::registerCapability(const QString& instanceId,
                                          std::shared_ptr<MetadataCapability> capability) {
  // Checked before anything is added, so a refused call leaves the registry unchanged. It also
  // keeps ids unique, which lookup() relies on.
  if (!capability || contains(instanceId))
    throw std::logic_error(metadataText(MetadataText::DuplicatePlugin).toStdString());
  entries_.emplace_back(instanceId, std::move(capability));
}

bool MetadataRegistry::contains(const QString& instanceId) const {
  for (const auto& entry : entries_)
    if (entry.first == instanceId) return true;
  return false;
}

QCoro::Task<MetadataResult> MetadataRegistry::lookup(QString instanceId, MetadataRequest request) {
  // Nothing of the registry is touched after the first suspension.
  std::shared_ptr<MetadataCapability> found;
  // Needs no break, since at most one entry has this id. A known instance without the action ends
  // in the same error as an unknown one.
  for (const auto& entry : entries_)
    if (entry.first == instanceId && entry.second->actions().count(request.action))
      found = entry.second;
  if (!found)
    throw PluginException(ErrorCode::unsupported, metadataText(MetadataText::UnsupportedQuery),
                          false);
  co_return co_await found->lookup(std::move(request), CallContext::forInstance(instanceId));
}

// The list is emptied before the first dispose() runs: a lookup made meanwhile finds nothing, and
// a second call has nothing left to dispose.
QCoro::Task<void> MetadataRegistry::dispose() { return disposeAll(std::exchange(entries_, {})); }

MetadataRecord metadataFromSource(const SourceMediaInfo& item, const QString& instanceId) {
  auto kind = media_kind::fromName(item.kind);
  if (!kind)
    throw PluginException(ErrorCode::unsupported, metadataText(MetadataText::UnsupportedMediaType),
                          false);
  MetadataRecord record;
  record.ref = MetadataRef{QStringLiteral("server:") + instanceId, *kind, item.id, {}, {}, {}};
  record.fields = OrderedJson::object();
  // Copied first so that the item's own title and kind, and the numbers it has, overwrite equal
  // keys from info.
  if (item.info.is_object())
    for (auto it = item.info.begin(); it != item.info.end(); ++it) record.fields[it.key()] = *it;
  record.fields["title"] = item.title.toStdString();
  record.fields["kind"] = item.kind.toStdString();
  if (item.year) record.fields["year"] = *item.year;
  if (item.season) record.fields["season"] = *item.season;
  if (item.index) record.fields["episode"] = *item.index;
  for (auto it = item.providerIds.cbegin(); it != item.providerIds.cend(); ++it)
    record.externalIds << MetadataRef{it.key().toLower(), *kind, it.value(), {}, {}, {}};
  for (const auto& type : item.artwork) {
    ArtworkDescriptor artwork;
    // The three values are filled in by one arg() call, so a "%1" inside an item id is not
    // replaced. Instance "a", type "poster" and item "42" give "server:a:poster:42", and the
    // source id below becomes "artwork:poster:42".
    artwork.id = QStringLiteral("server:%1:%2:%3").arg(instanceId, type, item.id);
    artwork.type = type;
    artwork.source = ResourceRef{instanceId, QStringLiteral("artwork:%1:%2").arg(type, item.id)};
    record.artwork << artwork;
  }
  // "und" is the standard language code for undetermined; the item carries no language.
  record.language = QStringLiteral("und");
  return record;
}

}  // namespace cdl
