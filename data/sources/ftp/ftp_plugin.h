#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/async/worker.h"
#include "data/sources/common/remote_file_plugin.h"
#include "data/sources/gateway/stream_gateway.h"

namespace cdl::sources {

// The entries of an MLSD (`mlsd`) or LIST answer for `folder`; lines that match no known form
// are skipped. LIST understands the UNIX and the DOS forms.
QList<RemoteFile> parseFtpListing(const QString& text, const QString& folder, bool mlsd);
// One line of such an answer (a trailing CR is ignored); nullopt for lines that are no entry:
// MLSD lines without a type fact, and names with control characters in either form.
std::optional<RemoteFile> parseFtpLine(const QString& line, const QString& folder, bool mlsd);

// Where an FTP source signs in; copied to every connection.
struct FtpEndpoint {
  QString host;
  int port = 21;
  QString username;  // "anonymous" when the source has none
  QString password;
  std::chrono::seconds timeout{30};
};

// The threads that carry one source's transfers: at most `bound` run at once, a transfer beyond
// that waits for one to finish; a thread idle for a few seconds ends. Any thread may use it. The
// threads carry this name (on Linux, as the system shows it).
inline constexpr const char* kFtpTransferThreadName = "cdl-ftp-xfer";
class FtpTransferPool : public std::enable_shared_from_this<FtpTransferPool> {
 public:
  explicit FtpTransferPool(int bound) : bound_(bound) {}
  void start(std::function<void()> job);
  int bound() const { return bound_; }
  // Threads running now, and the most that ever ran at once.
  int threads() const;
  int peakThreads() const;

 private:
  void run();

  const int bound_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  int threads_ = 0;
  int idle_ = 0;
  int peak_ = 0;
};

// The bytes of a file from `offset` to its end over a connection of its own (REST when offset > 0),
// on a thread of `pool`. A transfer that sends nothing for the endpoint's time-out fails with a
// time-out, and so does one that runs longer than `total` when that is set. Cancelling a transfer
// that still waits for a thread drops it. Waiting for it holds no shared thread. A stream whose
// reader takes nothing for the endpoint's time-out while a few MiB wait unread gives its
// connection and thread back; its next read goes on where it stopped (REST), behind the transfers
// that waited meanwhile.
std::unique_ptr<SourceByteStream> ftpRetrieve(std::shared_ptr<FtpTransferPool> pool,
                                              const FtpEndpoint& endpoint, const QString& path,
                                              qint64 offset, std::chrono::milliseconds total = {});

// A plain-FTP share in passive mode. Listings and size queries run one at a time on one control
// connection (on a worker thread, through libcurl); every transfer has a connection of its own.
class FtpPlugin : public RemoteFilePlugin {
 public:
  FtpPlugin(SourceConfig config, QString secret);
  ~FtpPlugin() override;

  QCoro::Task<void> dispose() override;

  // The size the server reports for a file, or none.
  QCoro::Task<std::optional<qint64>> size(QString path);
  QCoro::Task<std::shared_ptr<PlayableStream>> open(QString path, QString displayName) override;
  const FtpEndpoint& endpoint() const { return endpoint_; }
  // A transfer of this source (ftpRetrieve on its pool).
  std::unique_ptr<SourceByteStream> retrieve(const QString& path, qint64 offset,
                                             std::chrono::milliseconds total = {}) const;
  // The gateway's reader of one opened file: a player reads one range at a time, so a new range
  // (a seek) cancels the one it replaces instead of leaving it to hold a thread.
  StreamGateway::Reader rangeReader(const QString& path) const;
  const std::shared_ptr<FtpTransferPool>& transfers() const { return transfers_; }

 protected:
  QCoro::Task<QList<RemoteFile>> list(QString path) override;
  QCoro::Task<QByteArray> read(QString path, qint64 limit) override;

 private:
  struct Control;
  FtpEndpoint endpoint_;
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<Control> control_;  // touched only on worker_
  std::shared_ptr<FtpTransferPool> transfers_;
  bool closed_ = false;
};

}  // namespace cdl::sources
