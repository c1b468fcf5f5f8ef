#include "data/net/http_file_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace cdl::net {

std::shared_ptr<HttpFileBody> HttpFileBody::open(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error(std::string("the file cannot be opened: ") + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw std::runtime_error("not a regular file");
  }
  return std::shared_ptr<HttpFileBody>(new HttpFileBody(fd, qint64(info.st_size)));
}

HttpFileBody::~HttpFileBody() { ::close(fd_); }

void HttpFileBody::setRange(qint64 first, qint64 length) {
  position_ = std::max<qint64>(0, first);
  length_ = std::max<qint64>(0, length);
}

}  // namespace cdl::net
