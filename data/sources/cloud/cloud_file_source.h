#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QPromise>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include "core/capabilities/source_capabilities.h"
#include "core/util/json.h"
#include "data/net/http_client.h"
#include "data/net/http_relay.h"
#include "data/sources/cloud/cloud_token_session.h"
#include "data/sources/config/source_config.h"

namespace cdl::sources {

// One drive item. The empty id is Dropbox's whole drive.
struct CloudFile {
  QString id;
  QString name;
  bool folder = false;
  std::optional<QString> parentId;
  std::optional<qint64> size;
  QString path;  // Baidu only: the absolute path in the drive
};

// One page of a folder and the cursor that continues it (none: the last page).
struct CloudPage {
  QList<CloudFile> files;
  std::optional<QString> next;
};

// A drive's answer for an item's bytes, its headers in: read through the source's client, or
// relayed on a stream connection's thread (its body then reaches the player without passing the
// main thread).
class CloudContent {
 public:
  explicit CloudContent(std::unique_ptr<net::HttpReply> reply) : reply_(std::move(reply)) {}
  explicit CloudContent(std::unique_ptr<net::HttpRelay> relay) : relay_(std::move(relay)) {}
  int status() const { return reply_ ? reply_->status() : relay_ ? relay_->status() : 0; }
  QByteArray header(const QByteArray& name) const;
  void abort();
  // The answer through the source's client (none when relayed).
  net::HttpReply* reply() const { return reply_.get(); }
  // The relayed answer, for the stream connection it was made on.
  std::unique_ptr<net::HttpRelay> takeRelay() { return std::move(relay_); }

 private:
  std::unique_ptr<net::HttpReply> reply_;
  std::unique_ptr<net::HttpRelay> relay_;
};

// The shared base of the cloud-drive sources: the authorized API call, paging over the drive's
// cursors, confinement to the configured root, content reads that follow redirects by hand, and
// playback through the stream gateway. Main thread; own it through a shared_ptr.
class CloudFileSource : public SourceCapability,
                        public SourceAttachmentCapability,
                        public SourceHierarchyCapability,
                        public std::enable_shared_from_this<CloudFileSource> {
 public:
  static constexpr int kMaxCachedFolders = 32;
  static constexpr int kMaxCachedPositions = 128;
  static constexpr int kMaxPagesPerCall = 1000;
  static constexpr int kMaxParentSteps = 256;
  static constexpr qint64 kMaxApiBody = 16 * 1024 * 1024;

  CloudFileSource(SourceConfig config, std::shared_ptr<CloudTokenSession> session,
                  bool ownsCloudSession);
  ~CloudFileSource() override;

  QCoro::Task<BrowseResult> browse(BrowseRequest request, CallContext context) override;
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest request,
                                                       CallContext context) override;
  QCoro::Task<QByteArray> readAttachment(ResourceRef ref, CallContext context,
                                         qint64 maxBytes) override;
  QCoro::Task<std::optional<ResourceRef>> parent(ResourceRef ref, CallContext context) override;
  QCoro::Task<void> dispose() override;

  // The authorized JSON call of the drive API (https, the kind's API host, port 443 only).
  QCoro::Task<Json> api(QUrl address, std::optional<Json> body = std::nullopt, bool post = false);
  void checkOpen() const;
  // Waits, ending early (with cancelled) when the source closes.
  QCoro::Task<void> delay(std::chrono::milliseconds wait);
  bool closed() const { return closed_; }
  // The item if it lies under the configured root (none: the root), else permissionDenied.
  virtual QCoro::Task<CloudFile> checked(std::optional<QString> id);
  // The drive's answer for the item's bytes; redirects are followed here, each hop checked.
  // With `relayOn` (a stream connection's thread) the download is made and read there, at most
  // kStreamReadAhead ahead of its reader.
  virtual QCoro::Task<std::unique_ptr<CloudContent>> content(
      QByteArray method, QString id, std::optional<QByteArray> range = std::nullopt,
      QPointer<QThread> relayOn = {});
  // What a stream reads ahead of its player: a paused player holds the download, not memory.
  static constexpr qint64 kStreamReadAhead = 2 * 1024 * 1024;

  const SourceConfig& config() const { return config_; }
  std::chrono::milliseconds timeout() const;
  std::shared_ptr<CloudTokenSession> session() const { return session_; }
  net::HttpClient& client() const { return *client_; }

 protected:
  virtual QCoro::Task<CloudFile> root() = 0;
  virtual QCoro::Task<CloudFile> metadata(QString id) = 0;
  virtual QCoro::Task<CloudPage> children(QString folderId, std::optional<QString> cursor) = 0;
  virtual QCoro::Task<QUrl> download(QString id) = 0;
  // Dropbox refuses ids without its prefix before anything else.
  virtual void checkPrefix(const QString& /*id*/) const {}

  // The playback the frame does once the item is known to be a file (Baidu probes first).
  QCoro::Task<std::shared_ptr<PlayableStream>> serveFile(CloudFile file);
  // One hop of content(): through the client, or relayed on `relayOn` when `relayed` (a thread
  // that has gone by then fails the hop). Transport failures throw as the client's do; a source
  // that closes aborts its relayed downloads too.
  QCoro::Task<std::unique_ptr<CloudContent>> sendContent(QByteArray method, QUrl address,
                                                         net::HttpHeaders headers, QThread* relayOn,
                                                         bool relayed, QString service);
  // Reads a whole body with the idle limit T and a byte cap (quotaExceeded past it).
  QCoro::Task<QByteArray> readCappedBody(net::HttpReply& reply, qint64 cap);
  SourceEntry entryOf(const CloudFile& file) const;

 private:
  struct Positions {
    QString key;
    QList<QPair<qint64, std::optional<QString>>> cursors;  // insertion order, position 0 first
  };
  std::shared_ptr<Positions> positionsFor(const QString& key, bool fresh);
  void onSessionClose();

  SourceConfig config_;
  std::shared_ptr<CloudTokenSession> session_;
  bool ownsCloudSession_;
  std::unique_ptr<net::HttpClient, void (*)(net::HttpClient*)> client_;
  bool closed_ = false;
  std::function<void()> unlisten_;
  QList<std::shared_ptr<Positions>> cursorCache_;
  std::shared_ptr<std::set<std::shared_ptr<QPromise<void>>>> delays_;
  std::vector<net::HttpRelay::Handle> relays_;
};

// Whether a status is a redirect the frame follows.
bool isCloudRedirect(int status);

}  // namespace cdl::sources
