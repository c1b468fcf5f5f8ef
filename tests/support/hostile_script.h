#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace cdl::test {

// A hostile peer from tests/support/hostile/ run as its own process (python3), so that the bytes
// it sends or holds never count against this process's memory.
class HostileScript {
 public:
  // script: "hostile_client" or "hostile_server"; arguments follow the script's usage text.
  HostileScript(const QString& script, const QStringList& arguments);
  ~HostileScript();
  HostileScript(const HostileScript&) = delete;
  HostileScript& operator=(const HostileScript&) = delete;

  // The next output line that starts with prefix, waiting with the event loop turning; nullopt
  // when the script ended or the time ran out first.
  std::optional<QByteArray> line(const QByteArray& prefix, int timeoutMs = 120000);
  // For servers: the port of their first line "PORT n" (0 when it never came).
  quint16 port();
  // Closes the script's stdin (scripts that hold something let go then) and waits for its end.
  void finish();
  QByteArray errors();

 private:
  std::unique_ptr<QProcess> process_;
  QByteArray pending_;
  quint16 port_ = 0;
};

// The peak resident size of this process so far (VmHWM), in bytes.
qint64 peakResidentBytes();
// The resident size of this process now (VmRSS), in bytes.
qint64 residentBytes();
// Whether this build runs under a sanitizer (whose shadow memory makes sizes meaningless).
bool sanitizedBuild();

}  // namespace cdl::test
