#pragma once

#include <QString>
#include <exception>
#include <memory>
#include <type_traits>

#include "core/capabilities/plugin_exception.h"
#include "data/sources/common/remote_tcp_route.h"
#include "data/sources/config/source_config.h"
#include "data/sources/smb/smb_connection.h"

namespace cdl::sources {

struct SmbAccessOptions {
  qint64 reuseWithoutProbeMs = 15'000;  // an idle connection younger than this is used as it is
  int probeTimeoutMs = 3'000;
  int quickTimeoutMs = 8'000;     // playback reads give up on a stalled connection sooner
  int writeRetryDelayMs = 2'000;  // an upload waits this long before it reconnects
  int writeMaxRetries = 30;       // failed attempts within one chunk before an upload gives up
  // A source with a remote route connects only through this (the relay's loopback port); shared
  // by every thread of one source object.
  std::shared_ptr<RemoteTcpRoute> remote;
};

// Holds the one SMB connection of a plugin: opens it with the instance's credentials, probes it
// after it sat idle, runs an operation again once on a fresh connection when it failed, and closes.
// Blocking; used only from the thread that made it (never the UI thread). Writes "DIAG smb " lines
// to the debug output, never with credentials.
class SmbAccess {
 public:
  SmbAccess(SourceConfig config, QString secret, SmbAccessOptions options = {});
  ~SmbAccess();
  SmbAccess(const SmbAccess&) = delete;
  SmbAccess& operator=(const SmbAccess&) = delete;

  template <typename F>
  auto run(F&& action, bool quick = false) -> std::invoke_result_t<F&, SmbConnection&>;

  // The live connection as it is, or a new one (no probe, no retry): for work that resumes on its
  // own after a failure, such as an upload.
  SmbConnection& connection();
  // Whether a live connection is held and its transport has not failed.
  bool transportOpen() const { return connection_ && !connection_->closed(); }
  // Closes and forgets the live connection; the next call opens a new one.
  void drop();
  const SmbAccessOptions& options() const { return options_; }

  void close();
  bool isClosed() const { return closed_; }
  // Connections opened so far (for diagnostics and tests).
  int connectionsOpened() const { return opened_; }

 private:
  SmbConnection& liveConnection();
  SmbConnection& connect();
  void discard();
  void reportRetry(std::exception_ptr error);
  // The relay lease's pause before a further connection attempt.
  void pauseBeforeReconnect() const;
  int normalTimeoutMs() const;

  SourceConfig config_;
  QString secret_;
  SmbAccessOptions options_;
  std::unique_ptr<SmbConnection> connection_;
  bool closed_ = false;
  int opened_ = 0;
};

template <typename F>
auto SmbAccess::run(F&& action, bool quick) -> std::invoke_result_t<F&, SmbConnection&> {
  // The live connection, then once a fresh one; through a relay, the lease's further attempts
  // after that, each after its pause (a relay connection that dropped comes back).
  const int further = options_.remote ? options_.remote->reconnectAttempts() : 0;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 1) pauseBeforeReconnect();
    SmbConnection& conn = attempt == 0 ? liveConnection() : connect();
    conn.setTimeout(attempt == 0 && quick ? options_.quickTimeoutMs : normalTimeoutMs());
    if (attempt > further) return action(conn);
    try {
      return action(conn);
    } catch (const PluginException&) {
      throw;
    } catch (const std::exception&) {
      reportRetry(std::current_exception());
      discard();
      if (closed_) throw;
    }
  }
}

}  // namespace cdl::sources
