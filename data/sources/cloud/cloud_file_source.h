#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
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
  // `readAhead` bounds the body bytes held ahead of the reader (0: no bound).
  virtual QCoro::Task<std::unique_ptr<net::HttpReply>> content(
      QByteArray method, QString id, std::optional<QByteArray> range = std::nullopt,
      qint64 readAhead = 0);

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
};

// Whether a status is a redirect the frame follows.
bool isCloudRedirect(int status);

}  // namespace cdl::sources
