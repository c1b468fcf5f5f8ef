/*
 * Serves browsing, side-file reads and playback for remote file sources, leaving the protocol
 * itself to the list, read and open overrides of a derived class. A request passes the ownership
 * check first, then RemotePaths::check, and only an admitted path reaches the protocol. browse
 * stores listings stamped with clock_, so later pages can be cut from the listing the first page
 * fetched. webDavSignIn stands apart from the plugin and decides whether a server's challenge may
 * be answered.
 */
#include "data/sources/common/remote_file_plugin.h"

#include <algorithm>

#include "data/sources/common/file_source_texts.h"
#include "data/sources/common/file_sources.h"

namespace cdl::sources {
namespace {

// A steady clock is not moved by changes to the system time, so these cannot alter the age of a
// cached listing.
qint64 steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

QString rootOf(const SourceConfig& config) { return config.rootPath(); }

}  // namespace

RemotePaths::RemotePaths(const SourceConfig& config) : config_(config), root_(rootOf(config)) {}

QString RemotePaths::check(const std::optional<QString>& path, bool directory) const {
  const QString p = path ? *path : root_;
  const QStringList segments = p.split(QLatin1Char('/'));
  const bool dotted = std::any_of(segments.begin(), segments.end(), [](const QString& s) {
    return s == QLatin1String(".") || s == QLatin1String("..");
  });
  // The slash after the root keeps "/mediax" out when the root is "/media". Root "/" needs its own
  // case, because adding a slash to it would give "//".
  const bool inside =
      root_ == QLatin1String("/") || p == root_ || p.startsWith(root_ + QLatin1Char('/'));
  // The leading slash is tested separately because with root "/" the inside test accepts anything,
  // even "media/a".
  if (!p.startsWith(QLatin1Char('/')) || p.contains(QLatin1Char('\\')) || p.contains(QChar(0)) ||
      dotted || !inside) {
    throw PluginException(ErrorCode::permissionDenied, fileText(FileText::OutsideRoot), false);
  }
  // Must follow the inside check: relative() cuts by length and does not compare the prefix.
  if (!config_.allows(relative(p), directory)) {
    throw PluginException(ErrorCode::permissionDenied, fileText(FileText::OutsideScope), false);
  }
  return p;
}

// With root "/media", "/media/a/b" is cut at 6 + 1 characters and gives "a/b"; the root itself
// gives an empty path.
QString RemotePaths::relative(const QString& path) const {
  if (path == root_) return {};
  return root_ == QLatin1String("/") ? path.mid(1) : path.mid(root_.size() + 1);
}

bool RemotePaths::visible(const QString& path, bool folder) const {
  return config_.allows(relative(path), folder);
}

QString RemotePaths::name(const QString& path) {
  // Skipping empty parts lets "/a/b/" give "b"; "/" has no parts left and is returned as it is.
  const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  return segments.isEmpty() ? path : segments.last();
}

QString RemotePaths::join(const QString& folder, const QString& name) {
  if (folder == QLatin1String("/")) return QLatin1Char('/') + name;
  return folder + QLatin1Char('/') + name;
}

RemoteFilePlugin::RemoteFilePlugin(SourceConfig config, Clock clock)
    : config_(std::move(config)),
      paths_(config_),
      clock_(std::move(clock)),
      alive_(std::make_shared<bool>(true)) {
  // Calling an empty std::function throws, so a missing clock is replaced here once and browse can
  // call it unchecked.
  if (!clock_) clock_ = steadyMs;
}

// A browse still waiting for its listing holds its own reference to this flag, so it can read it
// after the object is gone.
RemoteFilePlugin::~RemoteFilePlugin() { *alive_ = false; }

QCoro::Task<std::shared_ptr<PlayableStream>> RemoteFilePlugin::open(QString, QString) {
  throw PluginException(ErrorCode::unsupported,
                        QStringLiteral("Playing from this source is not available."), false);
  // Not reached, but it makes the function a coroutine, so the refusal comes out when the task is
  // awaited.
  co_return std::shared_ptr<PlayableStream>();
}

std::shared_ptr<RemoteFilePlugin> RemoteFilePlugin::playbackObject(const SourceConfig&) {
  return nullptr;
}

QCoro::Task<std::shared_ptr<PlayableStream>> RemoteFilePlugin::resolve(ResolveRequest request,
                                                                       CallContext context) {
  checkOwnership(config_.id, request.ref, context);
  const QString path = paths_.check(request.ref.id, false);
  const QString name = RemotePaths::name(path);
  std::shared_ptr<RemoteFilePlugin> temporary;
  if (config_.remoteAccess && config_.remoteAccess->managedSession) {
    SourceConfigChanges changes;
    changes.remoteAccess = config_.remoteAccess->forPlaybackSession();
    temporary = playbackObject(config_.copyWith(changes));
  }
  // Reached with null both for routes without a managed session and for kinds that return no
  // playback object; this object then opens the file itself.
  if (!temporary) {
    auto opening = open(path, name);
    co_return co_await std::move(opening);
  }
  auto opening = temporary->open(path, name);
  // The temporary object is handed over along with its task because it has to last as long as the
  // stream, not just this call.
  auto owning = openOwning(temporary, std::move(opening));
  std::shared_ptr<PlayableStream> stream = co_await std::move(owning);
  co_return stream;
}

QList<RemoteFile>* RemoteFilePlugin::cachedListing(const QString& path, qint64 now) {
  for (auto& [key, value] : listings_) {
    // Paths are unique in the list, so a stale match ends the search. An age of 59,999 ms is still
    // usable, 60,000 is not. The pointer holds only until remember() changes the list.
    if (key == path) return now - value.first < kListingMaxAgeMs ? &value.second : nullptr;
  }
  return nullptr;
}

void RemoteFilePlugin::remember(const QString& path, qint64 now, QList<RemoteFile> items) {
  for (auto& [key, value] : listings_) {
    if (key == path) {
      value = {now, std::move(items)};  // replaced in place, keeps its age in the order
      return;
    }
  }
  listings_.emplace_back(path, std::make_pair(now, std::move(items)));
  // The entry inserted first goes, whether or not it was read or refreshed since; the 33rd
  // directory pushes out the first.
  if (int(listings_.size()) > kMaxCachedDirectories) listings_.erase(listings_.begin());
}

QCoro::Task<BrowseResult> RemoteFilePlugin::browse(BrowseRequest request, CallContext context) {
  checkOwnership(config_.id, request.parent, context);
  const QString path = paths_.check(
      request.parent ? std::optional<QString>(request.parent->id) : std::nullopt, true);
  QList<RemoteFile> items;
  const qint64 now = clock_();
  // Offset 0 lists afresh, so reopening a folder shows the server's current state; only later
  // pages may use the cache.
  QList<RemoteFile>* cached = request.offset > 0 ? cachedListing(path, now) : nullptr;
  if (cached) {
    items = *cached;
  } else {
    // Copied into the coroutine before it suspends: the plugin may be destroyed during the await,
    // and no member may be touched until the flag has been checked.
    const auto alive = alive_;
    items = co_await list(path);
    if (!*alive)
      throw PluginException(ErrorCode::cancelled, fileText(FileText::ConnectionClosed), false);
    // Stamped with the time taken before the request, so a slow listing has already aged when it
    // arrives.
    remember(path, now, items);
  }
  QList<SourceEntry> entries;
  for (const RemoteFile& item : items) {
    const QString name = RemotePaths::name(item.path);
    if (name == QLatin1String(".") || name == QLatin1String("..") || item.path == path) continue;
    // Filtering comes before paging, so offsets count only the entries the user may see.
    if (!paths_.visible(item.path, item.folder)) continue;
    SourceEntry entry;
    entry.ref = ResourceRef{config_.id, item.path};
    entry.name = name;
    entry.isFolder = item.folder;
    if (!item.folder) entry.size = item.size;
    entries.append(std::move(entry));
  }
  co_return pageEntries(entries, request);
}

QCoro::Task<QByteArray> RemoteFilePlugin::readAttachment(ResourceRef ref, CallContext context,
                                                         qint64 limit) {
  checkOwnership(config_.id, ref, context);
  validateAttachment(ref, limit);
  co_return co_await read(paths_.check(ref.id), limit);
}

std::optional<WebDavSignIn> webDavSignIn(const QUrl& challenged, const QString& scheme,
                                         const QString& realm, const QUrl& base,
                                         const QString& username) {
  if (username.isEmpty()) return std::nullopt;
  const auto defaultPort = [](const QUrl& url) {
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
  };
  if (challenged.scheme().compare(base.scheme(), Qt::CaseInsensitive) != 0 ||
      challenged.host().compare(base.host(), Qt::CaseInsensitive) != 0 ||
      challenged.port(defaultPort(challenged)) != base.port(defaultPort(base))) {
    return std::nullopt;  // never offered to another origin
  }
  WebDavSignIn signIn;
  signIn.digest = scheme.compare(QLatin1String("digest"), Qt::CaseInsensitive) == 0;
  signIn.origin = base.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                                QUrl::RemoveUserInfo);
  signIn.origin.setPath(QStringLiteral("/"));
  signIn.realm = realm;
  return signIn;
}

}  // namespace cdl::sources
