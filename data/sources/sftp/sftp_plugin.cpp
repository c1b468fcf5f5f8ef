/*
 * Lists, reads, plays and writes files on an SFTP server. Reads are passed as callables to
 * SftpSessions::run, which uses one shared connection and repeats a call once on a new one after a
 * transport failure. Each write goes through SftpWriteSteps on a private connection, so a long
 * upload does not hold up reads. The plugin, its gateway readers and the write steps share one
 * SftpSessions; once its closed_ flag is set, new connects fail as cancelled. The client's
 * exception types decide whether to retry or resume, and are turned into PluginException only on
 * the way out.
 */
#include "data/sources/sftp/sftp_plugin.h"

#include <QCoroTimer>
#include <QFuture>
#include <QPromise>
#include <QUrl>
#include <algorithm>
#include <chrono>

#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/async/single_flight.h"
#include "core/util/logging.h"
#include "data/sources/common/file_source_texts.h"
#include "data/sources/common/file_sources.h"
#include "data/sources/common/remote_tcp_route.h"
#include "data/sources/common/remote_write_flow.h"
#include "data/sources/common/sftp_s3_texts.h"
#include "data/sources/gateway/stream_gateway.h"

namespace cdl::sources {
namespace {

constexpr int kStatusNoSuchFile = 2;
constexpr int kStatusPermissionDenied = 3;
// Upper bound of one read job. Jobs run one at a time, so other calls on the shared connection get
// their turn between the pieces.
constexpr qint64 kRangeChunk = 256 * 1024;
// Counted per chunk, failed writes and failed reconnects together. With a server that stays away,
// the first failed write and 29 refused connects are each followed by a 2 s pause, so the write
// gives up after about a minute plus the time the connects take.
constexpr int kMaxWriteRetries = 30;
constexpr std::chrono::seconds kReconnectPause{2};

PluginException sftpError(ErrorCode code, SftpS3Text text) {
  return PluginException(code, sftpS3Text(text), false);
}

// An exception_ptr can only be examined by rethrowing it, so the pointer must not be null.
bool isTransport(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SftpTransportError&) {
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Gives -1 for whatever is not a status answer of the server; callers test the sign to tell the
// two apart.
int statusOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SftpStatusError& e) {
    return e.status();
  } catch (const std::exception&) {
    return -1;
  }
}

// Connection set-up failures: sign-in and subsystem get their own texts, socket failures and
// time-outs pass on (the manager reports them as unreachable or timed out).
[[noreturn]] void rethrowConnectFailure(const std::exception_ptr& error) {
  // Types without a handler leave through the rethrow itself, which is why nothing follows the try
  // although the function never returns.
  try {
    std::rethrow_exception(error);
  } catch (const SftpAuthError&) {
    throw sftpError(ErrorCode::authRequired, SftpS3Text::SftpSignInFailed);
  } catch (const SftpSubsystemError&) {
    throw sftpError(ErrorCode::unsupported, SftpS3Text::SftpNotEnabled);
  } catch (const SftpHostKeyMismatch&) {
    throw sftpError(ErrorCode::serviceIdentityMismatch, SftpS3Text::SftpHostKeyChanged);
  }
}

// Whether a failed connection may be tried again: not for a refused sign-in, a missing
// subsystem or a changed host key.
bool sftpReconnectable(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SftpAuthError&) {
    return false;
  } catch (const SftpSubsystemError&) {
    return false;
  } catch (const SftpHostKeyMismatch&) {
    return false;
  } catch (const std::exception&) {
    // Must stay last: the types above derive from std::exception as well. What arrives here, such
    // as a dropped socket, counts as temporary.
    return true;
  }
}

// The root already ends in a slash: "/" and "a" give "/a", while "/films" and "a" give "/films/a".
QString childPath(const QString& folder, const QString& name) {
  return folder == QLatin1String("/") ? QLatin1Char('/') + name : folder + QLatin1Char('/') + name;
}

}  // namespace

// The connections of one source object: the shared one of reads and the private ones of writes.
// Held by the object and by its gateway readers.
class SftpSessions : public std::enable_shared_from_this<SftpSessions> {
 public:
  // The object has to be owned by a shared_ptr, because its coroutines start with
  // shared_from_this() to stay alive while they are suspended.
  SftpSessions(SftpConnectOptions options, QString instanceId, std::shared_ptr<SftpHostKeys> keys,
               std::shared_ptr<RemoteTcpRoute> remote)
      : options_(std::move(options)),
        instanceId_(std::move(instanceId)),
        keys_(std::move(keys)),
        remote_(std::move(remote)) {}
  ~SftpSessions() {
    if (remote_) remote_->close();
  }

  QString endpoint() const {
    return options_.host + QLatin1Char(':') + QString::number(options_.port);
  }
  int opened() const { return opened_; }
  bool closed() const { return closed_; }

  // A new connection (host key checked, and recorded at first use). A remote source dials the
  // relay's loopback port; its host key stays recorded for the server's own host and port.
  QCoro::Task<std::shared_ptr<SftpConnection>> connect() {
    auto self = shared_from_this();
    if (self->closed_)
      throw PluginException(ErrorCode::cancelled, fileText(FileText::ConnectionClosed), false);
    SftpConnectOptions options = self->options_;
    // Works on a copy of the options, so an edited or newly recorded key takes effect at the next
    // connect. An empty answer means first use.
    options.knownHostKey = co_await self->keys_->known(self->instanceId_, self->endpoint());
    std::shared_ptr<SftpConnection> connection;
    std::exception_ptr error;
    // Through a relay every attempt is admitted by the lease first (its managed session checked:
    // "session_expired" is not retried), and a failed one gets the lease's further attempts.
    for (int attempt = 0;; ++attempt) {
      if (auto remote = self->remote_) {
        QCoro::Task<int> admitting = remote->admit();
        const int loopback = co_await std::move(admitting);
        // close() may have run during any suspension, so the flag is asked again after the waits
        // of this loop.
        if (self->closed_)
          throw PluginException(ErrorCode::cancelled, fileText(FileText::ConnectionClosed), false);
        options.host = QStringLiteral("127.0.0.1");
        options.port = loopback;
      }
      error = nullptr;
      QCoro::Task<std::shared_ptr<SftpConnection>> opening = SftpConnection::open(options);
      try {
        connection = co_await std::move(opening);  // g++ 12: see docs/ARCHITECTURE.md
      } catch (...) {
        // co_await is not allowed inside a catch handler, so the error is stored and dealt with
        // after it. The same pattern returns throughout the code below.
        error = std::current_exception();
      }
      // A direct source gets a single attempt. With reconnectAttempts() at 3, attempts 0 to 3 run,
      // so a relay is tried four times at most.
      if (!error || !self->remote_ || attempt >= self->remote_->reconnectAttempts() ||
          !sftpReconnectable(error))
        break;
      QCoro::Task<> pausing =
          QCoro::sleepFor(std::chrono::milliseconds(self->remote_->reconnectDelayMs()));
      co_await std::move(pausing);
      if (self->closed_)
        throw PluginException(ErrorCode::cancelled, fileText(FileText::ConnectionClosed), false);
    }
    if (error) rethrowConnectFailure(error);
    ++self->opened_;
    // Reached only after the whole set-up succeeded, sign-in included, so a failed first connect
    // records no key.
    if (options.knownHostKey.isEmpty()) {
      co_await self->keys_->remember(self->instanceId_, self->endpoint(), connection->hostKey());
    }
    co_return connection;
  }

  // The shared connection, made at the first call; a broken one is replaced.
  QCoro::Task<std::shared_ptr<SftpConnection>> shared() {
    auto self = shared_from_this();
    if (self->closed_)
      throw PluginException(ErrorCode::cancelled, fileText(FileText::ConnectionClosed), false);
    if (self->current_ && self->current_->broken()) {
      // Closed in the background, so the caller does not wait for the dead connection before
      // getting a new one.
      closeQuietly(std::move(self->current_));
      self->current_.reset();
    }
    // A copy: QCoro moves from a non-const lvalue given to co_return.
    if (self->current_) co_return std::shared_ptr<SftpConnection>(self->current_);
    // Callers that come while it connects share the one connect (and its failure).
    const Connecting::Start start = [self]() { return self->connectShared(); };
    // There is one shared connection, so the key is constant; close() looks up the same 0 to find
    // a connect under way.
    auto connecting = self->connecting_.run(0, start);
    co_return co_await std::move(connecting);
  }

  // fn on the shared connection; when the connection turns out to be dead, once more on a new one.
  // fn must outlive the call (a named callable of the caller).
  template <typename F>
  QCoro::Task<std::invoke_result_t<const F&, SftpClient&>> run(const F& fn) {
    auto self = shared_from_this();
    std::exception_ptr error;
    {
      // Stands outside the try: a failed connect is not repeated by this function and passes on
      // untranslated.
      auto connection = co_await self->shared();
      try {
        co_return co_await connection->run(fn);
      } catch (...) {
        error = std::current_exception();
      }
    }
    // Status answers are final and are translated at once. After a transport error the old
    // connection has marked itself broken, so the next shared() replaces it. fn may therefore run
    // twice and must bear being repeated from its start.
    if (!isTransport(error) || self->closed_) throw SftpPlugin::failure(error);
    auto fresh = co_await self->shared();
    try {
      co_return co_await fresh->run(fn);
    } catch (...) {
      error = std::current_exception();
    }
    throw SftpPlugin::failure(error);
  }

  QCoro::Task<void> close() {
    auto self = shared_from_this();
    // Set before the first wait, so that no new connect starts and one under way sees it when it
    // finishes.
    self->closed_ = true;
    if (self->remote_) self->remote_->close();
    // Waits for the connect in progress, which drops its own connection on seeing closed_, so it
    // is not still running when this call moves on.
    if (auto pending = self->connecting_.current(0)) {
      QFuture<std::shared_ptr<SftpConnection>> future = *pending;
      QFuture<void> connected(future);  // g++ 12: see docs/ARCHITECTURE.md
      FutureSettled connectedSettled(connected);
      co_await connectedSettled;  // a failed connect is ignored
    }
    if (auto connection = std::move(self->current_)) {
      self->current_.reset();
      co_await connection->close();
    }
  }

  static void closeQuietly(std::shared_ptr<SftpConnection> connection) {
    if (connection) detach(connection->close(), QStringLiteral("closing an SFTP connection"));
  }

 private:
  using Connecting = SingleFlight<int, std::shared_ptr<SftpConnection>>;

  QCoro::Task<std::shared_ptr<SftpConnection>> connectShared() {
    auto self = shared_from_this();
    auto connection = co_await self->connect();
    // close() ran while connecting: the new connection is dropped instead of becoming current_,
    // and the callers that waited for it get a cancelled error.
    if (self->closed_) {
      closeQuietly(connection);
      throw PluginException(ErrorCode::cancelled, fileText(FileText::ConnectionClosed), false);
    }
    self->current_ = connection;
    co_return connection;
  }

  // knownHostKey stays empty here; connect() fills it in its own copy.
  SftpConnectOptions options_;
  QString instanceId_;
  std::shared_ptr<SftpHostKeys> keys_;
  std::shared_ptr<RemoteTcpRoute> remote_;  // remote sources only
  std::shared_ptr<SftpConnection> current_;
  Connecting connecting_;  // the shared connection while it is made
  bool closed_ = false;
  // Counts successful connects, the private ones of writes and clean-ups included.
  int opened_ = 0;
};

namespace {

SftpConnectOptions connectOptions(const SourceConfig& config, const QString& secret) {
  const QUrl url(config.address);
  SftpConnectOptions options;
  options.host = url.host();
  // Port 22 applies when the address names none.
  options.port = url.port(22);
  options.username = config.username;
  options.password = secret;
  options.timeoutSeconds = static_cast<int>(config.requestTimeoutSeconds);
  return options;
}

// The route through which a remote source's connections go; none for other sources.
std::shared_ptr<RemoteTcpRoute> remoteRouteOf(const SourceConfig& config) {
  // Without a route, connect() dials the server itself and makes one attempt.
  if (!config.remoteAccess) return nullptr;
  const QUrl url(config.address);
  return std::make_shared<RemoteTcpRoute>(config, url.host(), url.port(22));
}

// Bytes [first, last] of a file, a piece at a time, on the object's shared connection.
class SftpRangeStream : public SourceByteStream {
 public:
  // `last` is inclusive, so first = last = 0 is one byte. A range from 0 to 599999 is asked for in
  // pieces of 262144, 262144 and 75712 bytes when no read comes back short.
  SftpRangeStream(std::shared_ptr<SftpSessions> sessions, QString path, qint64 first, qint64 last)
      : sessions_(std::move(sessions)),
        path_(std::move(path)),
        offset_(first),
        remaining_(last - first + 1) {}

  QCoro::Task<std::optional<QByteArray>> next() override {
    if (remaining_ <= 0 || cancelled_) co_return std::nullopt;
    // The job runs on the connection's thread, so it gets copies and does not touch the members.
    const QString path = path_;
    const qint64 offset = offset_;
    const qint64 length = std::min(kRangeChunk, remaining_);
    auto sessions = sessions_;
    const auto job = [path, offset, length](SftpClient& client) {
      return client.read(path, offset, length);
    };
    QByteArray bytes = co_await sessions->run(job);
    // Nothing came although bytes were due: the file is shorter than when it was opened. Ending
    // the stream avoids asking for the same offset forever.
    if (bytes.isEmpty()) co_return std::nullopt;
    // Moves by what arrived, not by what was asked for, so a short read is continued at the right
    // place.
    offset_ += bytes.size();
    remaining_ -= bytes.size();
    co_return bytes;
  }
  // Takes effect at the next piece. A read already running goes on, since interrupting it would
  // break the connection for the other readers.
  void cancel() override { cancelled_ = true; }

 private:
  std::shared_ptr<SftpSessions> sessions_;
  QString path_;
  qint64 offset_;
  qint64 remaining_;
  bool cancelled_ = false;
};

}  // namespace

// A null store means the shared one. sessions_ is built from hostKeys_, so hostKeys_ must be
// declared before it in the class.
SftpPlugin::SftpPlugin(SourceConfig config, QString secret, std::shared_ptr<SftpHostKeys> hostKeys)
    : RemoteFilePlugin(config),
      RemoteWriteFiles(config.id),
      secret_(secret),
      hostKeys_(hostKeys ? std::move(hostKeys) : SftpHostKeys::shared()),
      sessions_(std::make_shared<SftpSessions>(connectOptions(config, secret), config.id, hostKeys_,
                                               remoteRouteOf(config))) {}

// The new object has its own sessions, so playback does not queue behind this object's reads; the
// password and the host key store are handed on.
std::shared_ptr<RemoteFilePlugin> SftpPlugin::playbackObject(const SourceConfig& config) {
  return std::make_shared<SftpPlugin>(config, secret_, hostKeys_);
}

SftpPlugin::~SftpPlugin() = default;

int SftpPlugin::connectionsOpened() const { return sessions_->opened(); }

// A PluginException comes back unchanged, so translating twice does no harm. Status 2 becomes
// notFound and 3 permissionDenied; other statuses become a failed request, and the remaining
// errors a failed connection.
PluginException SftpPlugin::failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PluginException& e) {
    return e;
  } catch (const SftpStatusError& e) {
    if (e.status() == kStatusNoSuchFile) {
      return PluginException(ErrorCode::notFound, fileText(FileText::DoesNotExist), false);
    }
    if (e.status() == kStatusPermissionDenied)
      return sftpError(ErrorCode::permissionDenied, SftpS3Text::SftpNoPermission);
    return sftpError(ErrorCode::networkUnavailable, SftpS3Text::SftpRequestFailed);
  } catch (const std::exception&) {
    return sftpError(ErrorCode::networkUnavailable, SftpS3Text::SftpConnectionFailed);
  }
}

QCoro::Task<QList<RemoteFile>> SftpPlugin::list(QString path) {
  auto sessions = sessions_;
  // The listing and the look-ups of its links form one job. `out` is local to it, so a repeat
  // after a lost connection starts from an empty list and gives no duplicates.
  const auto job = [path](SftpClient& client) {
    QList<RemoteFile> out;
    for (const SftpAttributes& entry : client.listDirectory(path)) {
      const QString& name = entry.name;
      if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) continue;
      if (name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
        continue;  // not a name a server may send
      const QString child = childPath(path, name);
      SftpAttributes attributes = entry;
      // The listing describes the link itself; stat() follows it to learn whether it leads to a
      // folder or a file.
      if (entry.hasPermissions && entry.type == SftpFileType::symlink) {
        try {
          attributes = client.stat(child);
        } catch (const SftpStatusError&) {
          continue;  // dangling or unreadable link
        }
      }
      // Without permission bits the type is unknown, so the entry is left out, as are devices,
      // sockets and other special files.
      if (!attributes.hasPermissions) continue;
      if (attributes.type == SftpFileType::directory) {
        out.append(RemoteFile{child, true, std::nullopt});
      } else if (attributes.type == SftpFileType::regular) {
        out.append(RemoteFile{child, false, attributes.size});
      }
    }
    return out;
  };
  co_return co_await sessions->run(job);
}

QCoro::Task<QByteArray> SftpPlugin::read(QString path, qint64 limit) {
  auto sessions = sessions_;
  const auto stat = [path](SftpClient& client) { return client.stat(path); };
  const SftpAttributes attributes = co_await sessions->run(stat);
  // Refuses a too large file before reading any of it. A missing size counts as 0 here and is
  // settled by the check after the read.
  if (limit < attributes.size.value_or(0)) {
    throw PluginException(ErrorCode::quotaExceeded, fileText(FileText::AttachmentTooLarge), false);
  }
  // Without a reported size, read one byte past the limit to tell a too large file.
  const qint64 length = attributes.size ? *attributes.size : limit + 1;
  const auto readAll = [path, length](SftpClient& client) { return client.read(path, 0, length); };
  QByteArray bytes = co_await sessions->run(readAll);
  // Decides the case without a reported size: with a limit of 1000, 1001 bytes are asked for, and
  // getting all of them means too large.
  if (bytes.size() > limit) {
    throw PluginException(ErrorCode::quotaExceeded, fileText(FileText::AttachmentTooLarge), false);
  }
  co_return bytes;
}

QCoro::Task<std::shared_ptr<PlayableStream>> SftpPlugin::open(QString path, QString name) {
  auto sessions = sessions_;
  const auto stat = [path](SftpClient& client) { return client.stat(path); };
  const SftpAttributes attributes = co_await sessions->run(stat);
  // The gateway needs the total length to serve ranges, so a file without a reported size cannot
  // be played. stat() follows links, so a link to a regular file can.
  if (attributes.type != SftpFileType::regular || !attributes.size) {
    throw sftpError(ErrorCode::notFound, SftpS3Text::SftpCannotPlay);
  }
  // Each range gets a stream with its own position. The reader holds the sessions, not the plugin,
  // so it does not depend on the plugin's lifetime.
  StreamGateway::Reader reader =
      [sessions, path](qint64 first, qint64 last) -> std::unique_ptr<SourceByteStream> {
    return std::make_unique<SftpRangeStream>(sessions, path, first, last);
  };
  co_return co_await StreamGateway::ranged(name, *attributes.size, std::move(reader));
}

QCoro::Task<void> SftpPlugin::dispose() {
  auto sessions = sessions_;
  // A failed close is only logged, so disposing does not fail because the server is already gone.
  try {
    co_await sessions->close();
  } catch (const std::exception&) {
    CDL_DEBUG("sources") << "Closing the SFTP sessions failed:" << currentExceptionText();
  }
}

namespace {

// The connection a write uses at the moment; reconnecting replaces it, and cancelling interrupts
// whichever is current.
struct WriteConnection {
  std::shared_ptr<SftpConnection> connection;
};

// Only status 2 means that the path is free; other failures are rethrown, so "could not tell" is
// never taken for "not there". lstat() does not follow links, so a dangling link still counts as
// existing.
QCoro::Task<std::optional<SftpAttributes>> lstatIfExists(std::shared_ptr<SftpConnection> connection,
                                                         QString path) {
  std::exception_ptr error;
  try {
    const auto job = [path](SftpClient& client) { return client.lstat(path); };
    co_return co_await connection->run(job);
  } catch (...) {
    error = std::current_exception();
  }
  if (statusOf(error) == kStatusNoSuchFile) co_return std::nullopt;
  std::rethrow_exception(error);
}

QCoro::Task<void> removeQuietly(std::shared_ptr<SftpSessions> sessions,
                                std::shared_ptr<SftpConnection> connection, QString path) {
  auto job = [path](SftpClient& client) {
    // Closing comes before removing, and its failure must not keep the file from being removed.
    try {
      client.closeWrite();
    } catch (const std::exception&) {
      CDL_DEBUG("sources") << "Closing an abandoned SFTP upload failed:" << currentExceptionText();
    }
    client.remove(path);
  };
  bool done = false;
  if (connection && !connection->broken()) {
    try {
      co_await connection->run(job);
      // Set only once the remove went through; a failure of any kind leads to the second try
      // below.
      done = true;
    } catch (const std::exception&) {
      CDL_DEBUG("sources") << "Removing an abandoned SFTP upload failed; trying a new connection:"
                           << currentExceptionText();
    }
  }
  // With the sessions closed, connect() would only throw, so the second try is skipped.
  if (done || sessions->closed()) co_return;
  // The write's connection is gone (cancelled or dropped): clean up through a new one.
  try {
    auto fresh = co_await sessions->connect();
    try {
      co_await fresh->run(job);
    } catch (const std::exception&) {
      CDL_WARN("sources") << "An abandoned SFTP upload was left on the server:"
                          << currentExceptionText();
    }
    co_await fresh->close();
  } catch (const std::exception&) {
    CDL_WARN("sources") << "No connection to remove an abandoned SFTP upload:"
                        << currentExceptionText();
  }
}

}  // namespace

namespace {

// The SFTP side of a write: a connection of its own, renewed (and the write resumed) when the
// transport drops; cancelling interrupts whichever connection is current.
class SftpWriteSteps : public RemoteWriteSteps {
 public:
  explicit SftpWriteSteps(std::shared_ptr<SftpSessions> sessions)
      : sessions_(std::move(sessions)) {}

  // Call before upload(), which takes its own copy of the pointer when it starts.
  void setCancellation(std::shared_ptr<SourceWriteCancellation> cancellation) {
    cancellation_ = std::move(cancellation);
  }

  QCoro::Task<void> open() override { current_->connection = co_await sessions_->connect(); }

  // The running call then fails with a transport error; upload() finds out by asking the
  // cancellation whether to stop or to reconnect.
  void interrupt() override {
    if (current_->connection) current_->connection->interrupt();
  }

  QCoro::Task<void> makeFolder(QString path) override {
    const std::optional<SftpAttributes> existing =
        co_await lstatIfExists(current_->connection, path);
    if (!existing) {
      const auto job = [path](SftpClient& client) { client.makeDirectory(path); };
      // An existing folder needs no work, so several writes may ask for the same one. A link to a
      // folder is seen as a link by lstat() and is refused.
      co_await current_->connection->run(job);
    } else if (!existing->hasPermissions || existing->type != SftpFileType::directory) {
      throw writeError(ErrorCode::permissionDenied, WriteText::NotADirectory);
    }
  }

  QCoro::Task<void> upload(QString partPath, std::shared_ptr<CheckedWriteStream> checked) override {
    auto current = current_;
    auto sessions = sessions_;
    auto cancellation = cancellation_;
    // Exclusive, so a file of that name which is already there is never written over.
    const auto create = [partPath](SftpClient& client) { client.openWrite(partPath, true); };
    co_await current->connection->run(create);
    // Set only after the create succeeded: remove() depends on it to leave a file alone that this
    // write did not make.
    created_ = true;

    // Bytes the server has confirmed, which is also the offset of the next chunk.
    qint64 sum = 0;
    while (true) {
      std::optional<QByteArray> chunk = co_await checked->next();
      if (!chunk) break;
      // Kept for all retries of this chunk: the stream cannot be asked for it again, but the same
      // bytes can be written again at the same offset.
      const QByteArray bytes = *chunk;
      int retries = 0;
      while (true) {
        checkWriteCancelled(cancellation);
        std::exception_ptr failed;
        try {
          const auto job = [sum, bytes](SftpClient& client) { client.write(sum, bytes); };
          co_await current->connection->run(job);
        } catch (...) {
          failed = std::current_exception();
        }
        if (!failed) break;
        // Cancelling interrupts the connection and so looks like a transport error. Asking here
        // first ends the write instead of reconnecting.
        checkWriteCancelled(cancellation);
        if (!isTransport(failed) || ++retries > kMaxWriteRetries) std::rethrow_exception(failed);

        // Ends the old session before the part file is opened through a new one.
        co_await current->connection->close();
        co_await QCoro::sleepFor(kReconnectPause);
        checkWriteCancelled(cancellation);
        while (true) {
          checkWriteCancelled(cancellation);
          std::exception_ptr refused;
          try {
            // Replaces the pointer inside the shared holder, so interrupt() reaches the new
            // connection from here on.
            current->connection = co_await sessions->connect();
          } catch (...) {
            refused = std::current_exception();
          }
          if (!refused) break;
          if (++retries > kMaxWriteRetries) std::rethrow_exception(refused);
          co_await QCoro::sleepFor(kReconnectPause);
        }
        // Resume only where this write left off: the part must hold at least the bytes written so
        // far and at most this chunk more.
        const std::optional<SftpAttributes> part =
            co_await lstatIfExists(current->connection, partPath);
        // A dropped write may have stored some of its chunk. With 65536 bytes confirmed and a
        // chunk of 32768, sizes from 65536 to 98304 are accepted; another size means that the file
        // is not as this write left it.
        if (!part || part->type != SftpFileType::regular || !part->size || *part->size < sum ||
            *part->size > sum + bytes.size()) {
          throw writeError(ErrorCode::resumeConflict, WriteText::PartialChanged);
        }
        // Not exclusive this time, as the part must exist. The loop then writes the whole chunk
        // again from `sum`, over whatever had arrived of it.
        const auto reopen = [partPath](SftpClient& client) { client.openWrite(partPath, false); };
        co_await current->connection->run(reopen);
      }
      sum += bytes.size();
    }

    const auto finish = [](SftpClient& client) {
      // The size check below judges the upload, so a failed close is only logged.
      try {
        client.closeWrite();
      } catch (const std::exception&) {
        CDL_DEBUG("sources") << "Closing a finished SFTP upload failed:" << currentExceptionText();
      }
    };
    co_await current->connection->run(finish);
    const auto status = [partPath](SftpClient& client) { return client.lstat(partPath); };
    const SftpAttributes written = co_await current->connection->run(status);
    // A missing size compares unequal as well, so an upload whose length cannot be confirmed
    // fails.
    if (written.size != std::optional<qint64>(checked->consumed())) {
      throw writeError(ErrorCode::lengthMismatch, WriteText::Incomplete);
    }
  }

  QCoro::Task<bool> exists(QString path) override {
    co_return (co_await lstatIfExists(current_->connection, path)).has_value();
  }

  // Gives true when the file is in place and false when the new name is taken; other failures are
  // thrown.
  QCoro::Task<bool> renameNoReplace(QString from, QString to) override {
    auto current = current_;
    std::exception_ptr refused;
    try {
      const auto rename = [from, to](SftpClient& client) { client.rename(from, to); };
      co_await current->connection->run(rename);
    } catch (...) {
      refused = std::current_exception();
    }
    if (!refused) co_return true;
    // SFTP version 3 has no status of its own for an existing target, so the name has to be looked
    // up below. That makes no sense after a lost connection (-1) or a refused permission, which
    // are passed on.
    if (statusOf(refused) < 0 || statusOf(refused) == kStatusPermissionDenied)
      std::rethrow_exception(refused);
    // Taken meanwhile by someone else: try the next name; otherwise the rename's own failure.
    if (!co_await lstatIfExists(current->connection, to)) std::rethrow_exception(refused);
    co_return false;
  }

  QCoro::Task<void> remove(QString temporary) override {
    if (created_) co_await removeQuietly(sessions_, current_->connection, temporary);
  }

  QCoro::Task<void> close() override {
    if (current_->connection) co_await current_->connection->close();
  }

  // Only status answers are translated here; PluginExceptions and transport errors go back as they
  // are.
  std::exception_ptr translate(std::exception_ptr error) override {
    if (statusOf(error) >= 0) return std::make_exception_ptr(SftpPlugin::failure(error));
    return error;
  }

 private:
  std::shared_ptr<SftpSessions> sessions_;
  // On the heap, so the copy held by a running upload() and this object see the same replacement.
  std::shared_ptr<WriteConnection> current_ = std::make_shared<WriteConnection>();
  std::shared_ptr<SourceWriteCancellation> cancellation_;
  bool created_ = false;
};

}  // namespace

QCoro::Task<SourceEntry> SftpPlugin::writeNewStream(
    std::shared_ptr<SourceByteStream> stream, qint64 length, QString fileName, CallContext context,
    std::shared_ptr<SourceWriteCancellation> cancellation, std::optional<QString> folder) {
  checkWriteCancelled(cancellation);
  const SourceConfig& config = this->config();
  checkOwnership(config.id, std::nullopt, context);
  const QString instanceId = config.id;
  // runRemoteWrite gets the steps by reference, so this frame has to keep them until the write is
  // awaited.
  auto steps = std::make_shared<SftpWriteSteps>(sessions_);
  steps->setCancellation(cancellation);
  RemoteWriteRequest request{std::move(fileName), std::move(folder), length, 24};
  auto writing = runRemoteWrite(*steps, paths(), std::move(request), std::move(stream),
                                std::move(cancellation));
  const QString placed = co_await std::move(writing);

  SourceEntry entry;
  entry.ref = ResourceRef{instanceId, placed};
  // Taken from the final path, since the file may have been placed under another name than the one
  // asked for.
  entry.name = RemotePaths::name(placed);
  entry.isFolder = false;
  entry.size = length;
  co_return entry;
}

}  // namespace cdl::sources
