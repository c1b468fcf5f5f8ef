/*
 * Keeps at most one SMB connection and decides when it may be reused, probed, replaced or refused.
 * Work enters through run, which takes liveConnection first and connect for repeats, or through
 * connection, which skips the probe. A failed connection is discarded, and the next connect builds
 * another. After close the closed flag stays set, so no new connection can be made.
 */
#include "data/sources/smb/smb_access.h"

#include <QUrl>
#include <algorithm>
#include <chrono>
#include <thread>

#include "core/util/logging.h"
#include "data/sources/common/file_source_texts.h"
#include "data/sources/common/remote_transport_texts.h"

namespace cdl::sources {
namespace {

// Gives only the kind and code, never the message, so log lines carry no server texts or paths.
QString typeName(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SmbError& e) {
    return QStringLiteral("SmbError(errno=%1)").arg(e.error());
  } catch (const PluginException& e) {
    return QStringLiteral("PluginException(") + e.code() + QLatin1Char(')');
  } catch (const std::exception&) {
    return QStringLiteral("std::exception");
  } catch (...) {  // names the kind of any exception for the log
    return QStringLiteral("unknown");
  }
}

[[noreturn]] void throwSmbClosed() {
  throw PluginException(ErrorCode::cancelled, fileText(FileText::ConnectionClosed), false);
}

}  // namespace

SmbAccess::SmbAccess(SourceConfig config, QString secret, SmbAccessOptions options)
    : config_(std::move(config)), secret_(std::move(secret)), options_(options) {}

SmbAccess::~SmbAccess() { close(); }

int SmbAccess::normalTimeoutMs() const {
  // Clamps the seconds before converting: 0 becomes 1000 ms and 500 becomes 120000 ms.
  return int(std::clamp<qint64>(config_.requestTimeoutSeconds, 1, 120)) * 1000;
}

void SmbAccess::pauseBeforeReconnect() const {
  if (options_.remote)
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.remote->reconnectDelayMs()));
}

void SmbAccess::reportRetry(std::exception_ptr error) {
  CDL_DEBUG("smb").noquote() << "DIAG smb run failed " + typeName(error) + ", retrying";
}

SmbConnection& SmbAccess::connect() {
  // A connection whose transport failed is dropped first, so the next line returns only a usable
  // one.
  if (connection_ && connection_->closed()) discard();
  if (connection_) return *connection_;
  if (closed_) throwSmbClosed();
  const QString host = QUrl(config_.address).host();
  SmbCredentials credentials{config_.domain, config_.username, secret_};
  if (config_.remoteAccess.has_value()) {
    // Nothing is dialled directly for such a source: its route admits the server's own host and
    // port and gives the relay's loopback port.
    if (!options_.remote)
      throw PluginException(ErrorCode::permissionDenied,
                            transportText(TransportText::OutsideService), false);
    // Every new connection is admitted by the lease (its managed session checked) first.
    const int loopback = options_.remote->admitFromWorker();
    connection_ = std::make_unique<SmbConnection>(
        QStringLiteral("127.0.0.1"), std::move(credentials), normalTimeoutMs(), loopback);
  } else {
    connection_ = std::make_unique<SmbConnection>(host, std::move(credentials), normalTimeoutMs());
  }
  // Reached only when nothing above threw, so a refused admission is not counted.
  ++opened_;
  return *connection_;
}

SmbConnection& SmbAccess::liveConnection() {
  SmbConnection& conn = connect();
  const qint64 now = smbMonotonicMs();
  // A last activity of 0 counts as no idle time, so a connection not yet used skips the probe.
  const qint64 idleMs = conn.lastActivityMs() == 0 ? 0 : now - conn.lastActivityMs();
  CDL_DEBUG("smb").noquote() << QStringLiteral("DIAG smb idle=%1s closed=%2")
                                    .arg(idleMs / 1000)
                                    .arg(conn.closed() ? QStringLiteral("true")
                                                       : QStringLiteral("false"));
  if (idleMs < options_.reuseWithoutProbeMs) return conn;
  const QUrl address(config_.address);
  try {
    // The short limit makes a dead connection show within seconds; the normal one is restored once
    // the probe succeeds.
    conn.setTimeout(options_.probeTimeoutMs);
    conn.probe(address.path());
    conn.setTimeout(normalTimeoutMs());
    CDL_DEBUG("smb").noquote() << "DIAG smb probe ok";
    return conn;
  } catch (...) {
    CDL_DEBUG("smb").noquote() << "DIAG smb probe failed " + typeName(std::current_exception());
    // This destroys the object behind conn, so the code below must get its reference from connect.
    discard();
    if (closed_) throw;
  }
  return connect();
}

void SmbAccess::discard() { connection_.reset(); }

SmbConnection& SmbAccess::connection() {
  SmbConnection& conn = connect();
  // A quick run leaves its shorter timeout on the shared connection, so the normal one is set
  // again here.
  conn.setTimeout(normalTimeoutMs());
  return conn;
}

void SmbAccess::drop() { discard(); }

void SmbAccess::close() {
  closed_ = true;
  connection_.reset();
}

}  // namespace cdl::sources
