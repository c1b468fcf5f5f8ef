// A small HTTP/1.1 file server of the tests on 127.0.0.1 (a thread per connection): answers GET
// with the file (single byte ranges), after an optional delay, or never answers at all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cdl::media_test {

// The constructor loads the whole file and starts one accepting thread, which starts a worker for
// each connection. open_ and workers_ are shared between threads: lock_ guards both while
// connections can still arrive, and the destructor reads workers_ without it only after the
// accepting thread has ended.
class LoopbackHttpServer {
 public:
  enum class Mode { serve, never_answer };

  LoopbackHttpServer(const QString& file, int delayMs = 0, Mode mode = Mode::serve)
      : delayMs_(delayMs), mode_(mode) {
    QFile f(file);
    if (f.open(QIODevice::ReadOnly)) body_ = f.readAll();
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the system choose a free one, and getsockname reads back which. If a step fails,
    // port_ stays 0 and no thread starts, so callers can test port() before use.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackHttpServer() {
    stopping_ = true;
    // Wakes the accept call that the accepting thread blocks in; its negative result ends the
    // loop. Joining that thread first means no connection can be added while the rest are shut
    // down.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    // Joined without lock_, since each worker takes it in finish() and would otherwise wait for
    // ever.
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_.load(); }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> hold(lock_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { answer(fd); });
    }
  }
  void answer(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, size_t(n));
    }
    // Counted once the head has been read and before any delay or reply, so a test can wait on
    // requests() to know that a client is now waiting.
    ++requests_;
    if (mode_ == Mode::never_answer) {
      // Holds the connection open until the client leaves or the destructor shuts the socket down.
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }
      finish(fd);
      return;
    }
    if (delayMs_) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    long long first = 0, last = body_.size() - 1;
    bool ranged = false;
    const auto range = head.find("Range: bytes=");
    if (range != std::string::npos) {
      ranged = true;
      // The 13 is the length of "Range: bytes=". For "bytes=100-199" first is 100 and last 199, or
      // the file's last byte if that is lower. For "bytes=100-" no digit follows the dash, so last
      // stays at the end of the file.
      first = std::atoll(head.c_str() + range + 13);
      const auto dash = head.find('-', range + 13);
      if (dash != std::string::npos && std::isdigit(static_cast<unsigned char>(head[dash + 1])))
        last = std::min(last, std::atoll(head.c_str() + dash + 1));
    }
    std::string reply;
    if (ranged && first >= body_.size()) {
      reply =
          "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    } else {
      const long long length = last - first + 1;
      reply = std::string(ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
              "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n" +
              "Content-Length: " + std::to_string(length) + "\r\n";
      if (ranged)
        reply += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                 "/" + std::to_string(body_.size()) + "\r\n";
      reply += "Connection: close\r\n\r\n";
      send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (head.rfind("HEAD", 0) != 0)
        send(fd, body_.constData() + first, size_t(length), MSG_NOSIGNAL);
    }
    // Ends the reply but keeps reading until the client closes: closing a socket with unread input
    // can reset the connection and lose reply bytes still on their way.
    shutdown(fd, SHUT_WR);
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    finish(fd);
  }
  void finish(int fd) {
    std::lock_guard<std::mutex> hold(lock_);
    // Removed before the close and under the same lock, because the system may reuse the number at
    // once and the destructor would then shut down a different descriptor.
    std::erase(open_, fd);
    close(fd);
  }

  QByteArray body_;
  int delayMs_;
  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace cdl::media_test
