/*
 * Writes a local file to a network source by passing its bytes on as a stream.
 */
#include "data/sources/remote_write_files.h"

#include <QFileInfo>

#include "data/sources/file_sources.h"
#include "data/sources/write_rules.h"

namespace cdl::sources {

QCoro::Task<SourceEntry> RemoteWriteFiles::writeNewFile(ResourceRef target, QString fileName, QString localFile,
                                                        CallContext context, std::optional<QString> folder,
                                                        std::shared_ptr<SourceWriteCancellation> cancellation) {
  // Ownership is checked before the local file is looked at.
  checkOwnership(config().id, target, context);
  // The length is read up front because writeNewStream takes it beside the stream.
  const qint64 length = QFileInfo(localFile).size();
  co_return co_await writeNewStream(localFileStream(localFile), length, fileName, context, cancellation, folder);
}

}  // namespace cdl::sources
