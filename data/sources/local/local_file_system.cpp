/*
 * Wraps the POSIX calls behind the local source. Looking up or resolving a single path turns a
 * missing path into a value and throws FileSystemError for other failures, while listing a missing
 * folder by its path throws too. Both ways of listing, by path and through an open OpenFolder,
 * pass their raw entries through takeChild, which filters and types them before the caller's
 * callback sees them. On Linux a folder can be held open by its descriptor, so that looks relative
 * to it need not walk its path again.
 */
#include "data/sources/local/local_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/util/logging.h"
#include "data/sources/common/source_paths.h"

namespace cdl::sources {

// strerror gives bytes in the locale's encoding, so they are decoded before the whole message is
// stored as UTF-8.
FileSystemError::FileSystemError(const QString& operation, const QString& path, int error)
    : std::runtime_error((operation + QStringLiteral(" failed for ") + path + QStringLiteral(": ") +
                          QString::fromLocal8Bit(std::strerror(error)))
                             .toStdString()),
      error_(error) {}

namespace fs {
namespace {

// Pipes, sockets and devices fall to Other. Link can come up only for a mode read without
// following links.
Type typeFromMode(mode_t mode) {
  if (S_ISREG(mode)) return Type::File;
  if (S_ISDIR(mode)) return Type::Directory;
  if (S_ISLNK(mode)) return Type::Link;
  return Type::Other;
}

// A path too long to exist is reported like a missing one.
bool missingError(int error) {
  return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG;
}

}  // namespace

Type typeOf(const QString& path, bool followLinks) {
  // The native call would stop at a NUL and test a shorter path: "/a", NUL, "/b" would be looked
  // up as "/a".
  if (path.isEmpty() || path.contains(QChar(0))) return Type::Missing;
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  // A dangling link is Missing when links are followed (ENOENT) and Link when they are not.
  const int rc = followLinks ? ::stat(native.constData(), &st) : ::lstat(native.constData(), &st);
  if (rc != 0) {
    if (missingError(errno)) return Type::Missing;
    throw FileSystemError(QStringLiteral("stat"), path, errno);
  }
  return typeFromMode(st.st_mode);
}

QString resolve(const QString& path) {
  if (path.isEmpty() || path.contains(QChar(0))) return {};
  // Given no buffer, realpath allocates the result, which is freed below once it is copied.
  char* resolved = ::realpath(QFile::encodeName(path).constData(), nullptr);
  if (!resolved) {
    if (missingError(errno)) return {};
    throw FileSystemError(QStringLiteral("realpath"), path, errno);
  }
  const QString result = QFile::decodeName(resolved);
  std::free(resolved);
  return result;
}

namespace {

// One entry of a folder as readdir or getdents64 gives it, handed on unless it is left out.
void takeChild(int fd, const QString& folder, const char* raw, unsigned char type, bool sizes,
               const std::function<void(const Child&)>& each) {
  if (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0) return;
  Child child;
  const size_t length = std::strlen(raw);
  // ASCII bytes decode and encode to themselves, so the round trip below is spared for such names.
  const bool ascii = std::all_of(
      raw, raw + length, [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
  child.name = QFile::decodeName(QByteArray::fromRawData(raw, qsizetype(length)));
  if (!ascii && QFile::encodeName(child.name) != QByteArray::fromRawData(raw, qsizetype(length))) {
    CDL_WARN("sources") << "skipping a name that is not valid text in" << folder;
    return;
  }
  // The entry's own type; a stat is needed only for what readdir leaves open and for sizes.
  switch (type) {
    case DT_DIR:
      child.type = Type::Directory;
      break;
    case DT_LNK:
      child.type = Type::Link;
      break;
    // With sizes wanted, a regular file takes the same fstatat that settles an unknown type.
    case DT_REG:
      if (!sizes) {
        child.type = Type::File;
        child.size = -1;
        break;
      }
      [[fallthrough]];
    case DT_UNKNOWN: {
      struct stat st {};
      // Looked up relative to fd, so it is found in the folder being read even if that was renamed
      // meanwhile.
      if (::fstatat(fd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (missingError(errno)) return;  // removed meanwhile
        throw FileSystemError(QStringLiteral("stat"), folder + QLatin1Char('/') + child.name,
                              errno);
      }
      child.type = typeFromMode(st.st_mode);
      child.size = st.st_size;
      break;
    }
    default:
      child.type = Type::Other;
      break;
  }
  each(child);
}

#ifdef __linux__
// The entries of an open folder read straight into a buffer: fdopendir would check the folder
// again with two calls of its own, for every folder a scan lists.
void readChildren(int fd, const QString& folder, const std::function<void(const Child&)>& each,
                  bool sizes) {
  // Aligned because the records are read in place through the cast below.
  alignas(struct dirent64) char buffer[32 * 1024];
  for (;;) {
    // One call gives as many whole records as fit, so a large folder takes several rounds until 0
    // marks its end.
    const ssize_t read = ::getdents64(fd, buffer, sizeof buffer);
    if (read < 0) throw FileSystemError(QStringLiteral("list folder"), folder, errno);
    if (read == 0) return;
    for (ssize_t at = 0; at < read;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      takeChild(fd, folder, entry->d_name, entry->d_type, sizes, each);
    }
  }
}
#endif

}  // namespace

void listChildren(const QString& folder, const std::function<void(const Child&)>& each,
                  bool sizes) {
  // O_DIRECTORY makes anything but a folder fail at once; a pipe opened for reading could block
  // here.
  const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw FileSystemError(QStringLiteral("open folder"), folder, errno);
#ifdef __linux__
  // Closes the folder on a throw from the callback as well.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  readChildren(fd, folder, each, sizes);
#else
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Kept first, as close may change errno.
    const int error = errno;
    ::close(fd);
    throw FileSystemError(QStringLiteral("list folder"), folder, error);
  }
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{dir};
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart; the
    // callback may have changed it since the last pass.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) throw FileSystemError(QStringLiteral("list folder"), folder, errno);
      return;
    }
    takeChild(fd, folder, entry->d_name, entry->d_type, sizes, each);
  }
#endif
}

// Failure shows only as fd_ staying -1, so callers must ask isOpen() before using the folder.
OpenFolder::OpenFolder(const QString& linkFreePath) {
#ifdef __linux__
  if (linkFreePath.isEmpty() || linkFreePath.contains(QChar(0))) return;
  // Refused by kernels before 5.6; nothing is tried again after that.
  static std::atomic<bool> unsupported{false};
  // Relaxed order is enough, since the flag guards no other data; a thread that misses it makes
  // one more refused call.
  if (unsupported.load(std::memory_order_relaxed)) return;
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // O_NOFOLLOW would check the last step alone; this refuses a link in any step of the path.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, QFile::encodeName(linkFreePath).constData(),
                            &how, sizeof how);
  if (fd >= 0) {
    fd_ = int(fd);
  } else if (errno == ENOSYS) {
    unsupported.store(true, std::memory_order_relaxed);
  }
#else
  Q_UNUSED(linkFreePath);
#endif
}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

void OpenFolder::list(const QString& folder, const std::function<void(const Child&)>& each,
                      bool sizes) {
#ifdef __linux__
  // Reading moves the descriptor's position to the end, so an OpenFolder can be listed once.
  readChildren(fd_, folder, each, sizes);
#else
  Q_UNUSED(folder);
  Q_UNUSED(each);
  Q_UNUSED(sizes);
#endif
}

// Needs an open folder: with fd_ at -1 a relative path fails with EBADF, which throws instead of
// giving Missing.
Type OpenFolder::typeAt(const QString& folder, const QString& relative) const {
  struct stat st {};
  if (::fstatat(fd_, QFile::encodeName(relative).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (missingError(errno)) return Type::Missing;
    throw FileSystemError(QStringLiteral("stat"), joinPath(folder, relative), errno);
  }
  return typeFromMode(st.st_mode);
}

}  // namespace fs
}  // namespace cdl::sources
