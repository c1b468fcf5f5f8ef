#pragma once

#include <QCoroTask>
#include <QString>
#include <memory>

#include "data/sources/common/progressive_read_session.h"
#include "data/sources/config/source_config.h"
#include "data/sources/gateway/stream_gateway.h"
#include "data/sources/smb/smb_access.h"

namespace cdl {
class Worker;
}

namespace cdl::sources {

// Random access to the files of one SMB source for playback. The blocking SMB calls run on a
// thread of its own (one connection, opened on first use); files are used from the main thread.
// Every file handle is closed by its own close() or when this object goes. Each file reads ahead
// by its ramp's suggestion (64 KiB, 256 KiB, then 1 MiB while reading goes on sequentially).
// Debug lines "DIAG smb read <offset>+<length>" (what the reader asked) and "DIAG smb fetch ..."
// (what went to the share).
class SmbRandomAccess : public std::enable_shared_from_this<SmbRandomAccess> {
 public:
  static std::shared_ptr<SmbRandomAccess> create(SourceConfig config, QString secret,
                                                 SmbAccessOptions options = {});
  ~SmbRandomAccess();
  SmbRandomAccess(const SmbRandomAccess&) = delete;
  SmbRandomAccess& operator=(const SmbRandomAccess&) = delete;

  // What the share says about a path (exists, folder flag, size).
  QCoro::Task<SmbFileInfo> lookup(QString path);
  // Opens the file at an SMB path ("/share/folder/name") for reading, attached to the ramp. The
  // path must have passed the source's admission already.
  QCoro::Task<std::unique_ptr<RandomAccessFile>> open(QString path, std::shared_ptr<ReadRamp> ramp);
  // The opener for StreamGateway::randomAccess; it keeps this object alive.
  StreamGateway::RandomAccessOpener opener(QString path);

  struct State;  // the connection and open handles, on the worker only

 private:
  SmbRandomAccess(SourceConfig config, QString secret, SmbAccessOptions options);

  std::shared_ptr<State> state_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace cdl::sources
