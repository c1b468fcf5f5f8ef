#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <list>
#include <memory>
#include <set>

#include "core/async/single_flight.h"
#include "core/capabilities/metadata_registry.h"
#include "core/capabilities/source_capabilities.h"
#include "data/sources/media/source_http.h"

namespace cdl::sources {

// The media information of a Jellyfin or Emby item, or nullopt for other item types.
std::optional<SourceMediaInfo> jellyfinInfo(const Json& item);

// A Jellyfin or Emby server: libraries and items page by page, items with several versions as
// folders of their versions ("versions:<id>", "version:<id>:<source id>"), posters, details from
// a 400-item cache (30 s). Jellyfin videos are negotiated with the server (PlaybackInfo, one
// fallback retry to H.264/AAC, a stop report when released); Emby items and audio stream the
// stored file.
class JellyfinPlugin : public SourceCapability,
                       public SourceAttachmentCapability,
                       public SearchCapability,
                       public MetadataCapability,
                       public std::enable_shared_from_this<JellyfinPlugin> {
 public:
  static constexpr int kCacheSize = 400;
  static constexpr qint64 kCacheAgeMs = 30'000;
  // Of an answer, at most this many versions of an item, and genres and provider ids of each.
  static constexpr std::size_t kMaxVersions = 100;
  static constexpr std::size_t kMaxListedValues = 64;

  JellyfinPlugin(SourceConfig config, std::shared_ptr<SourceHttp> http);
  ~JellyfinPlugin() override;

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

  // The device profile of a PlaybackInfo request; the fallback asks for H.264 and AAC only.
  static OrderedJson profile(bool fallback);
  int openPlaybackStreams() const { return int(playback_.size()); }
  const std::shared_ptr<SourceHttp>& http() const { return http_; }

 private:
  // One negotiated stream.
  struct Negotiated {
    QString itemId;  // percent-encoded
    QString mediaSourceId;
    bool fallback = false;
    std::optional<QString> playSessionId;
    std::shared_ptr<PlayableStream> inner;
    PlayableStream* handle = nullptr;
    bool reported = false;
  };
  QCoro::Task<BrowseResult> pageOf(BrowseRequest request);
  SourceEntry entry(const Json& item);
  std::optional<SourceMediaInfo> remember(const Json& item);
  QCoro::Task<std::optional<SourceMediaInfo>> lookupItem(QString itemId);
  QCoro::Task<std::optional<SourceMediaInfo>> fetchItem(QString itemId);
  QCoro::Task<std::shared_ptr<PlayableStream>> playback(QString itemId, QString mediaSourceId,
                                                        bool fallback);
  QCoro::Task<void> stopReport(std::shared_ptr<Negotiated> negotiated);
  QCoro::Task<void> releaseHandle(std::shared_ptr<Negotiated> negotiated);
  QString itemPath(const QString& itemId) const;

  SourceConfig config_;
  std::shared_ptr<SourceHttp> http_;
  struct Cached {
    qint64 atMs = 0;
    SourceMediaInfo info;
  };
  std::list<QString> cacheOrder_;
  QHash<QString, Cached> cache_;
  SingleFlight<QString, BrowseResult> listings_;
  SingleFlight<QString, std::optional<SourceMediaInfo>> lookups_;
  bool disposed_ = false;
  std::set<std::shared_ptr<PlayableStream>> playback_;
};

}  // namespace cdl::sources
