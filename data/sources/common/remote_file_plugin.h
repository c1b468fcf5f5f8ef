#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/capabilities/source_capabilities.h"
#include "data/sources/common/xml_reader.h"
#include "data/sources/config/source_config.h"

namespace cdl::sources {

// One item of a remote directory listing.
struct RemoteFile {
  QString path;  // absolute, "/"-separated
  bool folder = false;
  std::optional<qint64> size;  // none when the server does not say
};

// The scope rules of "/"-separated remote paths below the configured root ("/" = the whole server
// or bucket).
class RemotePaths {
 public:
  explicit RemotePaths(const SourceConfig& config);

  // The admitted path (root when path is null), or permissionDenied.
  QString check(const std::optional<QString>& path, bool directory = false) const;
  QString relative(const QString& path) const;
  bool visible(const QString& path, bool folder) const;
  static QString name(const QString& path);
  // The path of name inside folder ("/" + name when folder is "/").
  static QString join(const QString& folder, const QString& name);
  const QString& root() const { return root_; }

 private:
  SourceConfig config_;
  QString root_;
};

// The shared base of the WebDAV, FTP, SFTP and S3 sources: admission, listing with a cache of the
// last 32 listed directories, paging and side-file reads. A kind adds list() and read().
class RemoteFilePlugin : public SourceCapability, public SourceAttachmentCapability {
 public:
  using Clock = std::function<qint64()>;  // milliseconds on a steady clock
  static constexpr int kMaxCachedDirectories = 32;
  static constexpr qint64 kListingMaxAgeMs = 60'000;

  explicit RemoteFilePlugin(SourceConfig config, Clock clock = {});
  ~RemoteFilePlugin() override;

  QCoro::Task<BrowseResult> browse(BrowseRequest request, CallContext context) final;
  QCoro::Task<QByteArray> readAttachment(ResourceRef ref, CallContext context, qint64 limit) final;
  // The admitted file through open(); through a managed remote session each playback gets a
  // temporary object of its own (playbackObject), disposed with the stream.
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest request,
                                                       CallContext context) override;

  std::chrono::seconds timeout() const {
    return std::chrono::seconds(config_.requestTimeoutSeconds);
  }
  const SourceConfig& config() const { return config_; }
  const RemotePaths& paths() const { return paths_; }

 protected:
  // The items of an admitted directory (may include ".", ".." and the directory itself).
  virtual QCoro::Task<QList<RemoteFile>> list(QString path) = 0;
  // The bytes of an admitted file; past limit fails with quotaExceeded (readCapped).
  virtual QCoro::Task<QByteArray> read(QString path, qint64 limit) = 0;
  // The playable stream of an admitted file, named for the player (a stream-gateway address).
  // Each kind gives its own; the base refuses with unsupported.
  virtual QCoro::Task<std::shared_ptr<PlayableStream>> open(QString path, QString name);
  // A new object of the same kind over config (the playback copy of the route) with this object's
  // secret, or null where a playback needs no object of its own (S3).
  virtual std::shared_ptr<RemoteFilePlugin> playbackObject(const SourceConfig& config);

 private:
  QList<RemoteFile>* cachedListing(const QString& path, qint64 now);
  void remember(const QString& path, qint64 now, QList<RemoteFile> items);

  SourceConfig config_;
  RemotePaths paths_;
  Clock clock_;
  std::vector<std::pair<QString, std::pair<qint64, QList<RemoteFile>>>>
      listings_;  // insertion order
  std::shared_ptr<bool> alive_;
};

// Whether a WebDAV challenge may be answered, and how: only for the base address's own scheme,
// host and port, and only with a user name set. Credentials are then registered for the base
// address with the path "/" and the realm.
struct WebDavSignIn {
  bool digest = false;
  QUrl origin;  // the base address with the path "/"
  QString realm;
};
std::optional<WebDavSignIn> webDavSignIn(const QUrl& challenged, const QString& scheme,
                                         const QString& realm, const QUrl& base,
                                         const QString& username);


}  // namespace cdl::sources
