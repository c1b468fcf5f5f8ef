#pragma once

#include <QCoroTask>
#include <QString>
#include <exception>
#include <memory>

#include "data/sources/common/remote_file_plugin.h"
#include "data/sources/common/source_writes.h"
#include "data/sources/sftp/sftp_connection.h"

namespace cdl::sources {

class SftpSessions;

// A source of kind sftp: one SSH connection with one SFTP session, made at the first request and
// shared by the later ones; a connection that dropped is replaced at the next request. Host keys
// are trusted on first use and then pinned (SftpHostKeys). Writes use a connection of their own.
class SftpPlugin : public RemoteFilePlugin, public RemoteWriteFiles {
 public:
  SftpPlugin(SourceConfig config, QString secret,
             std::shared_ptr<SftpHostKeys> hostKeys = SftpHostKeys::shared());
  ~SftpPlugin() override;

  QCoro::Task<void> dispose() override;

  // Writes into a temporary file of the target folder, resuming on a new connection when the
  // connection drops, and renames it to the first free name; an existing file is never replaced
  // and no partial file is left under a final name.
  QCoro::Task<SourceEntry> writeNewStream(
      std::shared_ptr<SourceByteStream> stream, qint64 length, QString fileName,
      CallContext context, std::shared_ptr<SourceWriteCancellation> cancellation = nullptr,
      std::optional<QString> folder = std::nullopt) override;

  // A gateway stream with ranged reads of an admitted file path.
  QCoro::Task<std::shared_ptr<PlayableStream>> open(QString path, QString name) override;

  // The failure of an operation after the session was obtained.
  static PluginException failure(std::exception_ptr error);

  // A playback of its own, with its own connection.
  std::shared_ptr<RemoteFilePlugin> playbackObject(const SourceConfig& config) override;

  // Connections made so far, shared and for writes (tests and diagnostics).
  int connectionsOpened() const;

 protected:
  QCoro::Task<QList<RemoteFile>> list(QString path) override;
  QCoro::Task<QByteArray> read(QString path, qint64 limit) override;

 private:
  QString secret_;
  std::shared_ptr<SftpHostKeys> hostKeys_;
  std::shared_ptr<SftpSessions> sessions_;
};

}  // namespace cdl::sources
