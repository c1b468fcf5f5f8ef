#pragma once

#include <memory>
#include <set>

#include "core/capabilities/metadata_registry.h"
#include "core/capabilities/source_capabilities.h"
#include "data/sources/media/source_http.h"

namespace cdl::sources {

// The media information of a Plex item, or nullopt without a rating key.
std::optional<SourceMediaInfo> plexInfo(const Json& item);

// A Plex server: library sections, folders and items page by page, items with several files as
// folders of their parts ("versions:<key>", "part:<key>"), posters, details. Parts stream as the
// stored file; nothing is cached and nothing transcoded.
class PlexPlugin : public SourceCapability,
                   public SourceAttachmentCapability,
                   public SearchCapability,
                   public MetadataCapability,
                   public std::enable_shared_from_this<PlexPlugin> {
 public:
  // Of an answer, at most this many media and parts of each, and guids of an item.
  static constexpr std::size_t kMaxVersions = 100;
  static constexpr std::size_t kMaxListedValues = 64;

  PlexPlugin(SourceConfig config, std::shared_ptr<SourceHttp> http);

  QCoro::Task<BrowseResult> browse(BrowseRequest request, CallContext context) override;
  QCoro::Task<BrowseResult> search(QString query, BrowseRequest request,
                                   CallContext context) override;
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest request,
                                                       CallContext context) override;
  QCoro::Task<QByteArray> readAttachment(ResourceRef ref, CallContext context,
                                         qint64 maxBytes) override;
  std::set<MetadataAction> actions() const override { return {MetadataAction::details}; }
  QCoro::Task<MetadataResult> lookup(MetadataRequest request, CallContext context) override;
  QCoro::Task<void> dispose() override;

 private:
  SourceEntry entry(const Json& item, bool top) const;
  static QList<Json> parts(const Json& answer);

  SourceConfig config_;
  std::shared_ptr<SourceHttp> http_;
};

}  // namespace cdl::sources
