#pragma once

#include "data/sources/remote_file_plugin.h"

namespace cdl::sources {

// The writable layer of the network sources that accept new files (WebDAV, SFTP): a local file
// is written as a stream of its bytes.
class RemoteWriteFiles : public RemoteFilePlugin, public SourceWriteCapability {
 public:
  using RemoteFilePlugin::RemoteFilePlugin;

  QCoro::Task<SourceEntry> writeNewFile(ResourceRef target, QString fileName, QString localFile, CallContext context,
                                        std::optional<QString> folder = std::nullopt,
                                        std::shared_ptr<SourceWriteCancellation> cancellation = nullptr) override;
};

}  // namespace cdl::sources
