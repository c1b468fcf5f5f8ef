#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>

#include "core/capabilities/source_capabilities.h"
#include "data/sources/common/file_sources.h"
#include "data/sources/config/source_config.h"
#include "data/sources/smb/smb_access.h"

namespace cdl::sources {

class DirectoryWorkers;
class SmbRandomAccess;

// One SMB share (or a folder in it), or the share list of a server. Item ids are SMB paths:
// "/" + share + "/" + folders, never with a backslash, "." or "..".
class SmbPlugin : public SourceCapability,
                  public SourceAttachmentCapability,
                  public SourceWriteCapability {
 public:
  SmbPlugin(SourceConfig config, QString secret, bool background, SmbAccessOptions options = {});
  ~SmbPlugin() override;
  SmbPlugin(const SmbPlugin&) = delete;
  SmbPlugin& operator=(const SmbPlugin&) = delete;

  QCoro::Task<BrowseResult> browse(BrowseRequest request, CallContext context) override;
  QCoro::Task<QByteArray> readAttachment(ResourceRef ref, CallContext context,
                                         qint64 limit) override;
  // A loopback stream-gateway address with progressive reads; the instance's playback connection
  // stays open when the stream is released. Through a managed remote session each playback gets a
  // temporary plugin of its own, disposed with the stream.
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest request,
                                                       CallContext context) override;
  QCoro::Task<void> dispose() override;

  // A new file next to target (under the target's share when the address names only the server),
  // in folder or else "Cinderlux".
  QCoro::Task<SourceEntry> writeNewFile(
      ResourceRef target, QString fileName, QString localFile, CallContext context,
      std::optional<QString> folder = std::nullopt,
      std::shared_ptr<SourceWriteCancellation> cancellation = nullptr) override;
  // A new file under the SMB root, in folder or else "Cinderlux/Downloads".
  QCoro::Task<SourceEntry> writeNewStream(
      std::shared_ptr<SourceByteStream> stream, qint64 length, QString fileName,
      CallContext context, std::shared_ptr<SourceWriteCancellation> cancellation = nullptr,
      std::optional<QString> folder = std::nullopt) override;

  // The same operations on the calling thread (blocking SMB calls: a worker thread only).
  BrowseResult browseHere(const BrowseRequest& request, const CallContext& context);
  QByteArray readAttachmentHere(const ResourceRef& ref, const CallContext& context, qint64 limit);
  void disposeHere();

  // Path admission: the admitted path, or permissionDenied.
  QString admit(const std::optional<QString>& id, bool directory = false) const;
  const QString& root() const { return root_; }
  SmbAccess& access();

 private:
  DirectoryWorkers& workers();
  std::shared_ptr<SmbRandomAccess> playback();
  // A source with a remote route: takes its path lease (once) and admits the next connections
  // before any SMB work starts; nothing for other sources. Awaited only while admission is
  // needed: here a frame whose awaited task had completed at once was seen to stay alive, holding
  // the route.
  bool remoteNeedsAdmission() const;
  QCoro::Task<void> admitRemote();
  QCoro::Task<SourceEntry> write(std::shared_ptr<SourceByteStream> stream, qint64 length,
                                 QString name, CallContext context, QString base, QString folder,
                                 std::shared_ptr<SourceWriteCancellation> cancellation,
                                 bool replayable);

  SourceConfig config_;
  QString secret_;
  bool background_;
  SmbAccessOptions options_;
  bool ownsRemote_ = false;  // the route was made here (not handed in by the object on a worker)
  QString root_;
  // Listings run on as many workers as the source may run requests at once, each on an SMB
  // connection of its own: the folders a scan lists ahead are listed side by side instead of one
  // after another on one connection. A browse alone uses the first; side files always do.
  std::unique_ptr<DirectoryWorkers> workers_;
  DirectoryPages pages_;
  std::unique_ptr<SmbAccess> access_;
  std::shared_ptr<SmbRandomAccess>
      playback_;  // lookups and reads of playback, on a thread of their own
};

// "/" followed by the non-empty path segments of an smb:// address.
QString smbRootOf(const QString& address);
// The SMB path of id (root when it is null) if it lies inside root and the configuration's scope,
// or permissionDenied.
QString admitSmbPath(const SourceConfig& config, const QString& root,
                     const std::optional<QString>& id, bool directory);

}  // namespace cdl::sources
