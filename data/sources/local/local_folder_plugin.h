#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

#include "core/capabilities/source_capabilities.h"
#include "data/sources/common/file_sources.h"
#include "data/sources/config/source_config.h"
#include "data/sources/local/local_file_system.h"
#include "data/sources/local/local_listing.h"

namespace cdl::sources {

class DirectoryWorkers;

// The "bluray:" or "dvd:" address of a folder holding a Blu-ray or DVD structure (the folder itself
// or its BDMV / VIDEO_TS folder), else nothing. Looks at types without following links.
std::optional<QString> discDirectoryUri(const QString& path);

// A folder of the local file system that the user authorised. Item ids are absolute paths; nothing
// outside the link-free root, and no link, is ever listed or opened.
class LocalFolderPlugin : public SourceCapability,
                          public SourceAttachmentCapability,
                          public SourceListAheadCapability {
 public:
  // background: list and read on a directory worker (the plugin the source manager holds); the
  // worker's own plugin is made with background false and works in-process.
  LocalFolderPlugin(SourceConfig config, bool background, LocalListingCache::Clock clock = {});
  ~LocalFolderPlugin() override;
  LocalFolderPlugin(const LocalFolderPlugin&) = delete;
  LocalFolderPlugin& operator=(const LocalFolderPlugin&) = delete;

  const SourceConfig& config() const { return config_; }

  QCoro::Task<BrowseResult> browse(BrowseRequest request, CallContext context) override;
  // On the workers, each of them given its share of the requests at once.
  QCoro::Task<QList<std::optional<BrowseResult>>> browseAhead(QList<BrowseRequest> requests,
                                                              CallContext context) override;
  QCoro::Task<QByteArray> readAttachment(ResourceRef ref, CallContext context,
                                         qint64 limit) override;
  // A file URI, or the disc address of a disc folder; nothing to release.
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest request,
                                                       CallContext context) override;
  // The address a player opens: a disc address for a disc folder, else the file's URI.
  QCoro::Task<QString> resolveAddress(ResourceRef ref, CallContext context);
  QCoro::Task<void> dispose() override;

  // The same operations done on the calling thread (blocking file-system calls).
  BrowseResult browseHere(const BrowseRequest& request, const CallContext& context);
  QList<std::optional<BrowseResult>> browseAheadHere(const QList<BrowseRequest>& requests,
                                                     const CallContext& context);
  QByteArray readAttachmentHere(const ResourceRef& ref, const CallContext& context, qint64 limit);
  QString resolveAddressHere(const ResourceRef& ref, const CallContext& context);
  void disposeHere() { listings_.clear(); }

 private:
  QString root() const;
  QString admit(const QString& root, const std::optional<QString>& id) const;
  std::optional<QString> disc(const QString& root, const QString& directory) const;
  // disc() of the child `name` of `folder`, open at `path`.
  std::optional<QString> discAt(const fs::OpenFolder& folder, const QString& root,
                                const QString& path, const QString& name) const;
  // Listings run on up to two workers, so that a scan lists the next folder while one is listed.
  // Side files and addresses use the first.
  static constexpr int kListingWorkers = 2;

  SourceConfig config_;
  bool background_;
  std::unique_ptr<DirectoryWorkers> workers_;
  LocalListingCache listings_;
};

}  // namespace cdl::sources
