#pragma once

namespace cdl::test {

// A TCP port of 127.0.0.1 that nothing listens on right now (the system picks it).
int freeLoopbackPort();
// Whether 127.0.0.1:port accepts within the time (polled every 20 ms).
bool waitForLoopbackPort(int port, int timeoutMs = 5000);

}  // namespace cdl::test
