/*
 * Finds free loopback ports and waits for servers in other processes to open or close theirs. Both
 * waits repeat a short real connection attempt until it gives the wanted result or time runs out.
 */
#include "tests/support/loopback_port.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace cdl::test {

int freeLoopbackPort() {
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0)) return 0;
  const int port = server.serverPort();
  server.close();
  return port;
}

bool loopbackPortAccepts(int port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, quint16(port));
  const bool ok = socket.waitForConnected(200);
  socket.abort();
  return ok;
}

namespace {

// Polls without an event loop: the servers are other processes. The pause between tries keeps
// a refused connection from spinning.
template <typename Pred>
bool pollUntil(Pred pred, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QThread::msleep(20);
  }
  return true;
}

}  // namespace

bool waitForLoopbackPort(int port, int timeoutMs, const QProcess* server) {
  bool gone = false;
  const bool up = pollUntil(
      [&] {
        // Only Running counts as alive, so the caller must have waited for the process to start;
        // one still starting is taken as gone.
        gone = server && server->state() != QProcess::Running;
        return gone || loopbackPortAccepts(port);
      },
      timeoutMs);
  // The poll also ends successfully when the process is gone, so that case is told apart here.
  return up && !gone;
}

bool waitForLoopbackPortClosed(int port, int timeoutMs) {
  return pollUntil([port] { return !loopbackPortAccepts(port); }, timeoutMs);
}

}  // namespace cdl::test
