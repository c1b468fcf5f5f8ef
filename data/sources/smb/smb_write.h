#pragma once

#include <QCoroTask>
#include <QString>
#include <memory>

#include "core/capabilities/contract_types.h"
#include "data/sources/common/remote_write_flow.h"
#include "data/sources/common/source_writes.h"
#include "data/sources/config/source_config.h"
#include "data/sources/smb/smb_access.h"

namespace cdl::sources {

// One upload into an SMB share; only copies, so that the plugin may go away meanwhile.
struct SmbWriteJob {
  SourceConfig config;
  QString secret;
  SmbAccessOptions options;
  RemoteWritePlace place;  // the share-level base ("/share/...") and the plugin's path admission
  QString name;            // the requested name
  QString folder;          // relative to the base
  qint64 length = 0;
  // Whether the caller can supply the same bytes again (a local file is read anew on every call):
  // a failed upload of a stream that was partly consumed is then not offered for a retry.
  bool replayable = false;
};

// Writes the input to a temporary ".cinderlux-<12 hex>.part" file in the target folder, resuming
// on a new connection when the connection drops, and moves it to the first free name among the
// name and its forms numbered 2 to 99, looked up before the upload. The upload has a connection
// (and a thread) of its own, so playback and listings of the same source keep theirs and
// cancelling touches nothing else. Gives the new file's entry without size.
QCoro::Task<SourceEntry> writeToSmb(SmbWriteJob job, std::shared_ptr<SourceByteStream> input,
                                    std::shared_ptr<SourceWriteCancellation> cancellation);

}  // namespace cdl::sources
