#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace cdl::test {

// Whether this process runs in a network namespace of its own (set by runInNetworkNamespace).
bool inNetworkNamespace();

// Runs one test of this executable again inside `unshare -n`, with loopback up and a multicast
// route on it, so SSDP never leaves the namespace. Gives the exit code; output goes to *out.
int runInNetworkNamespace(const QString& gtestFilter, QByteArray* out);

// A real minidlna serving one media folder on 127.0.0.1:8200. Only inside a network namespace:
// its HTTP server binds every interface.
class MinidlnaServer {
 public:
  static constexpr const char* kFriendlyName = "Cinderlux Test Media";
  MinidlnaServer();
  ~MinidlnaServer();
  QString mediaDir() const;
  // Starts it and waits until its scan has finished; false with error() on failure.
  bool start();
  const QString& error() const { return error_; }

 private:
  QTemporaryDir dir_;
  std::unique_ptr<QProcess> process_;
  QString error_;
};

}  // namespace cdl::test
