#pragma once

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <memory>

namespace cdl::net {

// A local file's bytes sent by the server's own thread straight from the page cache to the socket
// (sendfile), so that none of them passes through user space or another thread. The caller opens
// it after its own checks; the body owns the descriptor and closes it when dropped.
class HttpFileBody {
 public:
  // Opens a regular file for reading; throws std::runtime_error when it cannot be opened or is
  // not a regular file.
  static std::shared_ptr<HttpFileBody> open(const QString& path);
  ~HttpFileBody();
  HttpFileBody(const HttpFileBody&) = delete;
  HttpFileBody& operator=(const HttpFileBody&) = delete;

  // The file's size when it was opened.
  qint64 size() const { return size_; }
  // The bytes to send: from `first`, `length` of them. The whole file until called.
  void setRange(qint64 first, qint64 length);
  // While set, the body goes on only as long as the flag holds (a playback session still open).
  void stopWhenCleared(std::shared_ptr<const std::atomic<bool>> live) { live_ = std::move(live); }

  // For the server's thread.
  int descriptor() const { return fd_; }
  qint64 position() const { return position_; }
  qint64 length() const { return length_; }
  bool live() const { return !live_ || live_->load(); }

 private:
  HttpFileBody(int fd, qint64 size) : fd_(fd), size_(size), length_(size) {}

  int fd_;
  qint64 size_;
  qint64 position_ = 0;
  qint64 length_;
  std::shared_ptr<const std::atomic<bool>> live_;
};

}  // namespace cdl::net
