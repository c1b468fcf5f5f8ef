#include "data/sources/local/local_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/util/logging.h"

namespace cdl::sources {

FileSystemError::FileSystemError(const QString& operation, const QString& path, int error)
    : std::runtime_error((operation + QStringLiteral(" failed for ") + path + QStringLiteral(": ") +
                          QString::fromLocal8Bit(std::strerror(error)))
                             .toStdString()),
      error_(error) {}

namespace fs {
namespace {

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
  if (path.isEmpty() || path.contains(QChar(0))) return Type::Missing;
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  const int rc = followLinks ? ::stat(native.constData(), &st) : ::lstat(native.constData(), &st);
  if (rc != 0) {
    if (missingError(errno)) return Type::Missing;
    throw FileSystemError(QStringLiteral("stat"), path, errno);
  }
  return typeFromMode(st.st_mode);
}

QString resolve(const QString& path) {
  if (path.isEmpty() || path.contains(QChar(0))) return {};
  char* resolved = ::realpath(QFile::encodeName(path).constData(), nullptr);
  if (!resolved) {
    if (missingError(errno)) return {};
    throw FileSystemError(QStringLiteral("realpath"), path, errno);
  }
  const QString result = QFile::decodeName(resolved);
  std::free(resolved);
  return result;
}

void listChildren(const QString& folder, const std::function<void(const Child&)>& each,
                  bool sizes) {
  const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw FileSystemError(QStringLiteral("open folder"), folder, errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    throw FileSystemError(QStringLiteral("list folder"), folder, error);
  }
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{dir};
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) throw FileSystemError(QStringLiteral("list folder"), folder, errno);
      return;
    }
    const char* raw = entry->d_name;
    if (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0) continue;
    Child child;
    const size_t length = std::strlen(raw);
    const bool ascii = std::all_of(
        raw, raw + length, [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
    child.name = QFile::decodeName(QByteArray::fromRawData(raw, qsizetype(length)));
    if (!ascii &&
        QFile::encodeName(child.name) != QByteArray::fromRawData(raw, qsizetype(length))) {
      CDL_WARN("sources") << "skipping a name that is not valid text in" << folder;
      continue;
    }
    // The entry's own type; a stat is needed only for what readdir leaves open and for sizes.
    switch (entry->d_type) {
      case DT_DIR:
        child.type = Type::Directory;
        break;
      case DT_LNK:
        child.type = Type::Link;
        break;
      case DT_REG:
        if (!sizes) {
          child.type = Type::File;
          child.size = -1;
          break;
        }
        [[fallthrough]];
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(fd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (missingError(errno)) continue;  // removed meanwhile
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
}

}  // namespace fs
}  // namespace cdl::sources
