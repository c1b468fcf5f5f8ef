/*
 * Serves an SMB share as a source that can be browsed, read, played and written to. Requests are
 * checked for ownership, wait for a remote route that is not yet admitted, and have their paths
 * confined to the configured root and scope. A background plugin hands browsing and attachments to
 * workers, while others run them here through SmbAccess. Playback and writes work on shared
 * objects or copies, because the plugin may be disposed while they wait. Connections and workers
 * are created on first use and closed by dispose().
 */
#include "data/sources/smb/smb_plugin.h"

#include <QUrl>

#include <algorithm>
#include <cerrno>

#include "data/sources/common/directory_worker.h"
#include "data/sources/common/file_source_texts.h"
#include "data/sources/common/source_writes.h"
#include "data/sources/gateway/stream_gateway.h"
#include "data/sources/smb/smb_random_access.h"
#include "data/sources/smb/smb_write.h"

namespace cdl::sources {
namespace {

[[noreturn]] void denySmb(FileText text) {
  throw PluginException(ErrorCode::permissionDenied, fileText(text), false);
}

}  // namespace

QString smbRootOf(const QString& address) {
  const QStringList segments = QUrl(address).path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
  return QLatin1Char('/') + segments.join(QLatin1Char('/'));
}

SmbPlugin::SmbPlugin(SourceConfig config, QString secret, bool background, SmbAccessOptions options)
    : config_(std::move(config)),
      secret_(std::move(secret)),
      background_(background),
      options_(std::move(options)),
      root_(smbRootOf(config_.address)) {
  // The route of a copy made on a worker comes with its options.
  if (config_.remoteAccess && !options_.remote) {
    options_.remote = std::make_shared<RemoteTcpRoute>(config_, QUrl(config_.address).host(),
                                                       SmbConnection::kDefaultPort);
    // Only the plugin that created the route closes it; one received through the options belongs
    // to someone else.
    ownsRemote_ = true;
  }
}

SmbPlugin::~SmbPlugin() {
  if (ownsRemote_) options_.remote->close();
}

SmbAccess& SmbPlugin::access() {
  if (!access_) access_ = std::make_unique<SmbAccess>(config_, secret_, options_);
  return *access_;
}

// The configured request count is held between 1 and 8: 0 gives one worker and 20 gives eight. The
// workers get options_ with the remote route in it, so they share this one.
DirectoryWorkers& SmbPlugin::workers() {
  if (!workers_)
    workers_ = std::make_unique<DirectoryWorkers>(
        int(std::clamp<qint64>(config_.maxConcurrentRequests, 1, 8)), config_, secret_,
        DirectoryWorker::kReplyTimeout, options_);
  return *workers_;
}

// Without a route there is nothing to wait for.
bool SmbPlugin::remoteNeedsAdmission() const {
  return options_.remote && !options_.remote->admitted();
}

QCoro::Task<void> SmbPlugin::admitRemote() {
  if (!options_.remote) co_return;
  // The local copy keeps the route alive through the wait, even if the plugin goes away meanwhile.
  std::shared_ptr<RemoteTcpRoute> remote = options_.remote;
  QCoro::Task<int> admitting = remote->admit();
  co_await std::move(admitting);
}

// Returns the checked absolute path or throws. It is a free function on plain arguments so that a
// write job can call it with its own copies, without the plugin.
QString admitSmbPath(const SourceConfig& config, const QString& root,
                     const std::optional<QString>& id, bool directory) {
  QString p = id ? *id : root;
  // An id without a leading slash is read from the server root: "media/a" becomes "/media/a".
  if (!p.startsWith(QLatin1Char('/'))) p.prepend(QLatin1Char('/'));
  const QStringList segments = p.split(QLatin1Char('/'));
  // Dot segments are refused, not resolved, because the root test below compares text only:
  // "/media/../other" would pass as lying under "/media".
  const bool dotted = std::any_of(segments.begin(), segments.end(), [](const QString& s) {
    return s == QLatin1String(".") || s == QLatin1String("..");
  });
  // The slash after the root matters: root "/media" admits "/media/a" but not "/media2".
  const bool inside =
      root == QLatin1String("/") || p == root || p.startsWith(root + QLatin1Char('/'));
  // SMB treats a backslash as a separator, which the split at "/" would miss, and a NUL would end
  // the path early in the C library.
  if (p.contains(QLatin1Char('\\')) || p.contains(QChar(0)) || dotted || !inside)
    denySmb(FileText::OutsideSmbShare);
  // The scope is checked on the path below the root: with root "/media", "/media/a/b" becomes
  // "a/b"; with root "/", "/media" becomes "media"; the root itself becomes empty.
  const QString relative = p == root                    ? QString()
                           : root == QLatin1String("/") ? p.mid(1)
                                                        : p.mid(root.size() + 1);
  if (!config.allows(relative, directory)) denySmb(FileText::OutsideScope);
  return p;
}

QString SmbPlugin::admit(const std::optional<QString>& id, bool directory) const {
  return admitSmbPath(config_, root_, id, directory);
}

QCoro::Task<BrowseResult> SmbPlugin::browse(BrowseRequest request, CallContext context) {
  checkOwnership(config_.id, request.parent, context);
  if (remoteNeedsAdmission()) {
    QCoro::Task<void> admitting = admitRemote();  // g++ 12: see docs/ARCHITECTURE.md
    co_await std::move(admitting);
  }
  // The worker call carries no context, so ownership has to be settled before this point.
  if (!background_) co_return browseHere(request, context);
  co_return co_await workers().browse(std::move(request));
}

QCoro::Task<QByteArray> SmbPlugin::readAttachment(ResourceRef ref, CallContext context,
                                                  qint64 limit) {
  checkOwnership(config_.id, ref, context);
  validateAttachment(ref, limit);
  if (remoteNeedsAdmission()) {
    QCoro::Task<void> admitting = admitRemote();  // g++ 12: see docs/ARCHITECTURE.md
    co_await std::move(admitting);
  }
  if (!background_) co_return readAttachmentHere(ref, context, limit);
  // Attachments go through the first worker only, whatever the number of workers.
  co_return co_await workers().first().readAttachment(std::move(ref), limit);
}

// Shared by all streams of this plugin. Each stream holds its own reference, so dispose() can drop
// this one without cutting them off.
std::shared_ptr<SmbRandomAccess> SmbPlugin::playback() {
  if (!playback_) playback_ = SmbRandomAccess::create(config_, secret_, options_);
  return playback_;
}

QCoro::Task<std::shared_ptr<PlayableStream>> SmbPlugin::resolve(ResolveRequest request,
                                                                CallContext context) {
  checkOwnership(config_.id, request.ref, context);
  const QString path = admit(request.ref.id, false);
  const auto& route = config_.remoteAccess;
  // A managed session without a playbackKey is not used for playback itself. A temporary
  // foreground plugin with a playback session in its configuration resolves the request instead,
  // and is handed to openOwning along with the pending result.
  if (route && route->managedSession &&
      !route->managedSession->contains(QStringLiteral("playbackKey"))) {
    SourceConfigChanges changes;
    changes.remoteAccess = route->forPlaybackSession();
    auto temporary =
        std::make_shared<SmbPlugin>(config_.copyWith(changes), secret_, false, options_);
    auto resolving = temporary->resolve(request, context);
    auto owning = openOwning(temporary, std::move(resolving));
    std::shared_ptr<PlayableStream> stream = co_await std::move(owning);
    co_return stream;
  }
  // Only locals after a wait: the plugin may be disposed meanwhile, the access lives on with the
  // stream (and holds the remote route with it).
  std::shared_ptr<SmbRandomAccess> access = playback();
  if (remoteNeedsAdmission()) {
    QCoro::Task<void> admitting = admitRemote();  // g++ 12: see docs/ARCHITECTURE.md
    co_await std::move(admitting);
  }
  auto looking = access->lookup(path);
  const SmbFileInfo info = co_await std::move(looking);
  // Checked before a stream is set up, so a missing file or a folder ends in notFound here. The
  // same lookup supplies the size the gateway is given.
  if (!info.exists || info.directory) {
    throw PluginException(ErrorCode::notFound, fileText(FileText::CannotPlaySmb), false);
  }
  auto serving = StreamGateway::randomAccess(info.name, info.size, access->opener(path));
  co_return co_await std::move(serving);
}

QCoro::Task<SourceEntry> SmbPlugin::writeNewFile(
    ResourceRef target, QString fileName, QString localFile, CallContext context,
    std::optional<QString> folder, std::shared_ptr<SourceWriteCancellation> cancellation) {
  checkOwnership(config_.id, target, context);
  // admit() has already refused paths outside the root, so no segments means that the server root
  // itself was chosen, which names no share.
  const QStringList segments = admit(target.id, false).split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (segments.isEmpty()) throw writeError(ErrorCode::invalidInput, WriteText::SelectSmbShare);
  // With root "/" the share of the target is the base: "/media/a/b" gives "/media". With any other
  // root, the root is the base and the target's deeper folders play no part.
  const QString base = root_ == QLatin1String("/") ? QLatin1Char('/') + segments.first() : root_;
  auto stream = std::make_shared<LocalFileByteStream>(localFile);
  const qint64 length = stream->length();
  // The last argument marks the stream as replayable, since a local file can be read again;
  // writeNewStream passes false.
  auto writing = write(stream, length, std::move(fileName), std::move(context), base,
                       folder.value_or(QStringLiteral("Cinderlux")), std::move(cancellation), true);
  co_return co_await std::move(writing);
}

QCoro::Task<SourceEntry> SmbPlugin::writeNewStream(
    std::shared_ptr<SourceByteStream> stream, qint64 length, QString fileName, CallContext context,
    std::shared_ptr<SourceWriteCancellation> cancellation, std::optional<QString> folder) {
  // The base is the root as configured, so a source set to the whole server is refused by write().
  auto writing = write(std::move(stream), length, std::move(fileName), std::move(context), root_,
                       folder.value_or(QString::fromLatin1(kDefaultWriteFolder)),
                       std::move(cancellation), false);
  co_return co_await std::move(writing);
}

QCoro::Task<SourceEntry> SmbPlugin::write(std::shared_ptr<SourceByteStream> stream, qint64 length,
                                          QString name, CallContext context, QString base,
                                          QString folder,
                                          std::shared_ptr<SourceWriteCancellation> cancellation,
                                          bool replayable) {
  checkWriteCancelled(cancellation);
  // writeNewStream makes no check of its own, so this one covers it.
  checkOwnership(config_.id, std::nullopt, context);
  // At the server root there are only shares, and a file cannot be created beside them.
  if (base == QLatin1String("/"))
    throw writeError(ErrorCode::invalidInput, WriteText::ConfigureSmbShare);
  if (remoteNeedsAdmission()) {
    QCoro::Task<void> admitting = admitRemote();  // g++ 12: see docs/ARCHITECTURE.md
    co_await std::move(admitting);
  }
  SmbWriteJob job;
  job.config = config_;
  job.secret = secret_;
  job.options = options_;
  // Only the job's own copies are used from here on: the plugin may be disposed meanwhile.
  job.place.base = base;
  // Captures copies of the configuration and root, not this, so the job can still check paths
  // after the plugin is gone.
  job.place.admit = [config = config_, root = root_](const QString& path, bool folder) {
    return admitSmbPath(config, root, path, folder);
  };
  job.name = std::move(name);
  job.folder = std::move(folder);
  job.length = length;
  job.replayable = replayable;
  auto writing = writeToSmb(std::move(job), std::move(stream), std::move(cancellation));
  co_return co_await std::move(writing);
}

// The order matters: workers and the local access run over the remote route, so they are closed
// before it.
QCoro::Task<void> SmbPlugin::dispose() {
  if (workers_) co_await workers_->close();
  disposeHere();
  // The lease ends with the source object, its open streams with it.
  if (ownsRemote_) options_.remote->close();
}

// Closes only what this object holds itself; workers and the route are left to dispose().
void SmbPlugin::disposeHere() {
  pages_.clear();
  playback_.reset();  // open streams keep their own reference
  if (access_) access_->close();
}

BrowseResult SmbPlugin::browseHere(const BrowseRequest& request, const CallContext& context) {
  checkOwnership(config_.id, request.parent, context);
  // A request without a parent starts at the root, and it is admitted as a folder.
  const QString path =
      admit(request.parent ? std::optional<QString>(request.parent->id) : std::nullopt, true);
  // A cached page is returned without contacting the server.
  if (auto page = pages_.cached(path, request)) return std::move(*page);
  QList<SourceEntry> entries;
  // "/" stands for the server, whose children are shares; any other path is listed as a folder.
  if (path == QLatin1String("/")) {
    QList<SmbShare> shares;
    try {
      shares = access().run([](SmbConnection& conn) { return conn.listShares(); });
    } catch (const PluginException&) {
      // Caught first so that it keeps its own error code; any other exception becomes a denied
      // share list.
      throw;
    } catch (const std::exception&) {
      denySmb(FileText::ShareListUnreadable);
    }
    for (const SmbShare& share : shares) {
      if (share.name.endsWith(QLatin1Char('$'))) continue;  // administrative and hidden shares
      // The scope expects a path without the leading slash: "/media" is tested as "media".
      if (!config_.allows(share.path.mid(1), true)) continue;
      SourceEntry entry;
      entry.ref = ResourceRef{config_.id, share.path};
      entry.name = share.name;
      entry.isFolder = true;
      entries.append(std::move(entry));
    }
  } else {
    // run() returns the list itself, so capturing path by reference is enough.
    const QList<SmbFileInfo> children = access().run([&path](SmbConnection& conn) {
      // The listing itself tells a file or a missing path from a folder: no lookup first, which
      // would cost a round trip and the client library's credential set-up on every folder.
      try {
        return conn.listDirectory(path);
      } catch (const SmbError& error) {
        if (error.error() == ENOTDIR || error.error() == ENOENT || error.error() == ENODEV)
          throw PluginException(ErrorCode::invalidInput, fileText(FileText::ChooseFolder), false);
        // Other SMB errors go back to run() unchanged.
        throw;
      }
    });
    for (const SmbFileInfo& child : children) {
      if (child.name == QLatin1String(".") || child.name == QLatin1String("..")) continue;
      // A name with a slash in it would give a path that is no direct child of this folder.
      if (child.name.isEmpty() || child.name.contains(QLatin1Char('/'))) continue;
      // With root "/media", "/media/a" leaves "/a" and then "a"; with root "/", the cut already
      // gives "media/a".
      QString rel = child.path.mid(root_.size());
      while (rel.startsWith(QLatin1Char('/'))) rel.remove(0, 1);
      if (!config_.allows(rel, child.directory)) continue;
      SourceEntry entry;
      entry.ref = ResourceRef{config_.id, child.path};
      entry.name = child.name;
      entry.isFolder = child.directory;
      // A folder keeps its size unset, so the 0 from the listing is not shown as a real size.
      if (!child.directory) entry.size = child.size;
      entries.append(std::move(entry));
    }
  }
  // Stores the whole listing under its path, so later pages of it can come from the cache.
  return pages_.store(path, std::move(entries), request);
}

QByteArray SmbPlugin::readAttachmentHere(const ResourceRef& ref, const CallContext& context,
                                         qint64 limit) {
  checkOwnership(config_.id, ref, context);
  validateAttachment(ref, limit);
  const QString path = admit(ref.id, false);
  // Lookup and read share one run(), and so one connection.
  return access().run([&path, limit](SmbConnection& conn) {
    const SmbFileInfo info = conn.lookup(path);
    if (!info.exists || info.directory) {
      throw PluginException(ErrorCode::notFound, fileText(FileText::AttachmentNotFound), false);
    }
    // Refuses a large file before any content is transferred.
    if (info.size > limit) {
      throw PluginException(ErrorCode::quotaExceeded, fileText(FileText::AttachmentTooLarge),
                            false);
    }
    QByteArray bytes;
    conn.read(path,
              [&bytes, limit](const QByteArray& chunk) { appendCapped(bytes, chunk, limit); });
    return bytes;
  });
}

}  // namespace cdl::sources
