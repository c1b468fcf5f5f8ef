#pragma once

class QProcess;

namespace cdl::test {

// A TCP port of 127.0.0.1 that nothing listens on right now (the system picks it).
int freeLoopbackPort();
// Whether 127.0.0.1:port accepts a connection now.
bool loopbackPortAccepts(int port);
// Whether 127.0.0.1:port accepts within the time (polled every 20 ms). With a server process it
// gives up as soon as that process is not running.
bool waitForLoopbackPort(int port, int timeoutMs = 5000, const QProcess* server = nullptr);
// Whether 127.0.0.1:port stops accepting within the time.
bool waitForLoopbackPortClosed(int port, int timeoutMs = 5000);

}  // namespace cdl::test
