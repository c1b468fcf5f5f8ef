#include "data/sources/local/local_folder_plugin.h"

#include <fcntl.h>
#include <unistd.h>
#include <QFile>

#include <cerrno>

#include "core/util/logging.h"
#include "data/sources/common/directory_worker.h"
#include "data/sources/common/file_source_texts.h"
#include "data/sources/common/source_paths.h"
#include "data/sources/local/local_file_system.h"

namespace cdl::sources {
namespace {

[[noreturn]] void deny(FileText text) {
  throw PluginException(ErrorCode::permissionDenied, fileText(text), false);
}

bool isFile(const QString& path) { return fs::typeOf(path, false) == fs::Type::File; }
bool isDir(const QString& path) { return fs::typeOf(path, false) == fs::Type::Directory; }

// A file URI of the folder with the scheme replaced ("bluray:///movies/Film").
QString discAddress(const char* scheme, const QString& folder) {
  const QString file = QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded);
  return QLatin1String(scheme) + file.mid(4);
}

QString parentFolder(const QString& path) {
  const QChar sep = pathSeparator(nativePathGrammar());
  QString trimmed = path;
  while (trimmed.size() > 1 && trimmed.endsWith(sep)) trimmed.chop(1);
  const qsizetype at = trimmed.lastIndexOf(sep);
  if (at <= 0) return QString(sep);
  return trimmed.left(at);
}

}  // namespace

std::optional<QString> discDirectoryUri(const QString& path) {
  if (!isDir(path)) return std::nullopt;
  const QString last = lastPathSegment(path);
  // "/" joins on every system, as the disc layouts are named.
  const QString bd = last == QLatin1String("BDMV") ? path : path + QStringLiteral("/BDMV");
  const QString dvd = last == QLatin1String("VIDEO_TS") ? path : path + QStringLiteral("/VIDEO_TS");
  if (isFile(bd + QStringLiteral("/index.bdmv")) &&
      isFile(bd + QStringLiteral("/MovieObject.bdmv")) && isDir(bd + QStringLiteral("/PLAYLIST")) &&
      isDir(bd + QStringLiteral("/CLIPINF")) && isDir(bd + QStringLiteral("/STREAM"))) {
    return discAddress("bluray", parentFolder(bd));
  }
  if (isFile(dvd + QStringLiteral("/VIDEO_TS.IFO")) &&
      isFile(dvd + QStringLiteral("/VIDEO_TS.BUP")) &&
      isFile(dvd + QStringLiteral("/VTS_01_0.IFO")) &&
      isFile(dvd + QStringLiteral("/VTS_01_1.VOB"))) {
    return discAddress("dvd", parentFolder(dvd));
  }
  return std::nullopt;
}

LocalFolderPlugin::LocalFolderPlugin(SourceConfig config, bool background,
                                     LocalListingCache::Clock clock)
    : config_(std::move(config)),
      background_(background),
      workers_(std::make_unique<DirectoryWorkers>(kListingWorkers, config_, QString())),
      listings_(std::move(clock)) {}

LocalFolderPlugin::~LocalFolderPlugin() = default;

QCoro::Task<BrowseResult> LocalFolderPlugin::browse(BrowseRequest request, CallContext context) {
  checkOwnership(config_.id, request.parent, context);
  if (!background_) co_return browseHere(request, context);
  co_return co_await workers_->browse(std::move(request));
}

QCoro::Task<QList<std::optional<BrowseResult>>> LocalFolderPlugin::browseAhead(
    QList<BrowseRequest> requests, CallContext context) {
  checkOwnership(config_.id, std::nullopt, context);
  if (!background_) co_return browseAheadHere(requests, context);
  co_return co_await workers_->browseAhead(std::move(requests));
}

QList<std::optional<BrowseResult>> LocalFolderPlugin::browseAheadHere(
    const QList<BrowseRequest>& requests, const CallContext& context) {
  QList<std::optional<BrowseResult>> pages;
  pages.reserve(requests.size());
  for (const BrowseRequest& request : requests) {
    try {
      pages.append(browseHere(request, context));
    } catch (const std::exception& error) {
      // Any failure: the walk lists that folder again through browse(), which reports it.
      CDL_DEBUG("sources") << "A folder was not listed ahead:" << error.what();
      pages.append(std::nullopt);
    }
  }
  return pages;
}

QCoro::Task<QByteArray> LocalFolderPlugin::readAttachment(ResourceRef ref, CallContext context,
                                                          qint64 limit) {
  checkOwnership(config_.id, ref, context);
  validateAttachment(ref, limit);
  if (!background_) co_return readAttachmentHere(ref, context, limit);
  co_return co_await workers_->first().readAttachment(std::move(ref), limit);
}

QCoro::Task<QString> LocalFolderPlugin::resolveAddress(ResourceRef ref, CallContext context) {
  checkOwnership(config_.id, ref, context);
  if (!background_) co_return resolveAddressHere(ref, context);
  co_return co_await workers_->first().resolveAddress(std::move(ref));
}

QCoro::Task<std::shared_ptr<PlayableStream>> LocalFolderPlugin::resolve(ResolveRequest request,
                                                                        CallContext context) {
  const QString address = co_await resolveAddress(std::move(request.ref), std::move(context));
  co_return PlayableStream::create(QUrl(address, QUrl::StrictMode));
}

QCoro::Task<void> LocalFolderPlugin::dispose() {
  co_await workers_->close();
  listings_.clear();
}

QString LocalFolderPlugin::root() const {
  const QString resolved = fs::resolve(config_.address);
  if (resolved.isEmpty())
    throw PluginException(ErrorCode::notFound, fileText(FileText::DoesNotExist), false);
  return resolved;
}

QString LocalFolderPlugin::admit(const QString& root, const std::optional<QString>& id) const {
  const QString candidate = id ? *id : root;
  const fs::Type type = fs::typeOf(candidate, true);
  if (type == fs::Type::Missing) {
    throw PluginException(ErrorCode::notFound, fileText(FileText::DoesNotExist), false);
  }
  const QString resolved = fs::resolve(candidate);
  if (resolved.isEmpty())
    throw PluginException(ErrorCode::notFound, fileText(FileText::DoesNotExist), false);
  if (!isInsideRoot(root, resolved)) deny(FileText::OutsideFolder);
  if (!config_.allows(relativeToRoot(root, resolved), type == fs::Type::Directory))
    deny(FileText::OutsideScope);
  return resolved;
}

std::optional<QString> LocalFolderPlugin::disc(const QString& root,
                                               const QString& directory) const {
  const std::optional<QString> address = discDirectoryUri(directory);
  if (!address) return std::nullopt;
  const QUrl carried(QStringLiteral("file") + address->mid(address->indexOf(QLatin1Char(':'))));
  const QString discRoot = admit(root, carried.toLocalFile());
  // Every member must be a plain file or folder inside the root and the scopes.
  std::function<void(const QString&, int)> walk = [&](const QString& folder, int depth) {
    if (depth > 64) deny(FileText::OutsideFolder);
    fs::listChildren(folder, [&](const fs::Child& child) {
      const QString path = joinPath(folder, child.name);
      if (child.type == fs::Type::Link) deny(FileText::OutsideFolder);
      admit(root, path);
      if (child.type == fs::Type::Directory) walk(path, depth + 1);
    });
  };
  walk(discRoot, 0);
  return address;
}

namespace {

// Whether path is root or below it in the form resolve() gives a link-free path: no empty, "."
// or ".." step and no separator at its end. Such a path that opens without a link on the way is
// its own resolved form, inside the root.
bool plainBelowRoot(const QString& root, const QString& path) {
  if (path == root) return true;
  if (!isInsideRoot(root, path)) return false;
  const QStringView below =
      QStringView(path).mid(root.endsWith(QLatin1Char('/')) ? root.size() : root.size() + 1);
  for (const QStringView step : below.split(QLatin1Char('/'))) {
    if (step.isEmpty() || step == QLatin1String(".") || step == QLatin1String("..")) return false;
  }
  return true;
}

}  // namespace

std::optional<QString> LocalFolderPlugin::discAt(const fs::OpenFolder& folder, const QString& root,
                                                 const QString& path, const QString& name) const {
  // Two looks relative to the open folder tell most folders from a disc; one that may be a disc
  // is checked in full as disc() checks it.
  const QString bd = name == QLatin1String("BDMV") ? name : name + QStringLiteral("/BDMV");
  const QString dvd = name == QLatin1String("VIDEO_TS") ? name : name + QStringLiteral("/VIDEO_TS");
  if (folder.typeAt(path, bd + QStringLiteral("/index.bdmv")) != fs::Type::File &&
      folder.typeAt(path, dvd + QStringLiteral("/VIDEO_TS.IFO")) != fs::Type::File) {
    return std::nullopt;
  }
  return disc(root, joinPath(path, name));
}

BrowseResult LocalFolderPlugin::browseHere(const BrowseRequest& request,
                                           const CallContext& context) {
  checkOwnership(config_.id, request.parent, context);
  const QString rootPath = root();
  // A folder as a listing named it opens in one call that refuses any link on the way; any other
  // goes through admit(), which names what is wrong with it.
  const QString asked = request.parent ? request.parent->id : rootPath;
  fs::OpenFolder folder(plainBelowRoot(rootPath, asked) ? asked : QString());
  const bool opened = folder.isOpen() && config_.allows(relativeToRoot(rootPath, asked), true);
  QString path = asked;
  if (!opened) {
    path =
        admit(rootPath, request.parent ? std::optional<QString>(request.parent->id) : std::nullopt);
    if (fs::typeOf(path, false) != fs::Type::Directory) {
      throw PluginException(ErrorCode::invalidInput, fileText(FileText::ChooseFolder), false);
    }
  }
  if (auto page = listings_.cached(path, request)) return std::move(*page);
  // Children are kept as names and kinds only; entries are built for the returned page alone.
  LocalListing listing(config_.id, path);
  const auto take = [&](const fs::Child& child) {
    const bool directory = child.type == fs::Type::Directory;
    if (!directory && child.type != fs::Type::File) return;  // links and special files
    const QString childPath = joinPath(path, child.name);
    if (!config_.allows(relativeToRoot(rootPath, childPath), directory)) return;
    if (!directory) return listing.add(child.name, LocalListing::Kind::file, child.size);
    std::optional<QString> address;
    try {
      address = opened ? discAt(folder, rootPath, path, child.name) : disc(rootPath, childPath);
    } catch (const PluginException&) {
      return;  // a disc folder that fails its checks is left out
    }
    const auto kind = address ? LocalListing::Kind::disc : LocalListing::Kind::folder;
    listing.add(child.name, kind, 0, std::move(address));
  };
  if (opened) {
    folder.list(path, take, false);
    return listings_.store(path, std::move(listing), request, folder.fd());
  }
  fs::listChildren(path, take, false);
  return listings_.store(path, std::move(listing), request);
}

QByteArray LocalFolderPlugin::readAttachmentHere(const ResourceRef& ref, const CallContext& context,
                                                 qint64 limit) {
  checkOwnership(config_.id, ref, context);
  validateAttachment(ref, limit);
  // Links are never opened: the side file's name was checked, not what the link points at (a
  // poster.jpg linked to the film would hand out the film).
  if (fs::typeOf(ref.id, false) == fs::Type::Link)
    throw FileSystemError(QStringLiteral("open"), ref.id, ELOOP);
  const QString path = admit(root(), ref.id);
  // Only regular files: a folder, a device or a pipe named like a side file is no attachment (a
  // pipe would hold the reader forever).
  if (fs::typeOf(path, false) != fs::Type::File)
    throw FileSystemError(QStringLiteral("read"), path, EINVAL);
  // O_NOFOLLOW: a link put in its place after the checks is not followed either.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw FileSystemError(QStringLiteral("open"), path, errno);
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    throw FileSystemError(QStringLiteral("open"), path, EACCES);
  }
  if (file.size() > limit) {
    throw PluginException(ErrorCode::quotaExceeded, fileText(FileText::AttachmentTooLarge), false);
  }
  return readCapped(
      [&file, &path]() {
        QByteArray chunk = file.read(64 * 1024);
        if (file.error() != QFileDevice::NoError)
          throw FileSystemError(QStringLiteral("read"), path, EIO);
        return chunk;
      },
      limit);
}

QString LocalFolderPlugin::resolveAddressHere(const ResourceRef& ref, const CallContext& context) {
  checkOwnership(config_.id, ref, context);
  const QString rootPath = root();
  const QString path = admit(rootPath, ref.id);
  if (auto address = disc(rootPath, path)) return *address;
  if (fs::typeOf(path, false) != fs::Type::File) {
    throw PluginException(ErrorCode::invalidInput, fileText(FileText::ChooseFile), false);
  }
  return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
}

}  // namespace cdl::sources
