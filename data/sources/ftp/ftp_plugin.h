#pragma once

#include <memory>

#include "core/async/worker.h"
#include "data/sources/common/remote_file_plugin.h"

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

// The bytes of a file from `offset` to its end over a connection of its own (REST when offset > 0).
// A transfer that sends nothing for the endpoint's time-out fails with a time-out, and so does one
// that runs longer than `total` when that is set. Waiting for it holds no shared thread.
std::unique_ptr<SourceByteStream> ftpRetrieve(const FtpEndpoint& endpoint, const QString& path,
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

 protected:
  QCoro::Task<QList<RemoteFile>> list(QString path) override;
  QCoro::Task<QByteArray> read(QString path, qint64 limit) override;

 private:
  struct Control;
  FtpEndpoint endpoint_;
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<Control> control_;  // touched only on worker_
  bool closed_ = false;
};

}  // namespace cdl::sources
