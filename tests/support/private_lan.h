#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace cdl::test {

// The addresses of the namespace made by runInPrivateLan: the first is the one servers bind.
inline constexpr const char* kLanAddress = "192.168.77.2";
inline constexpr int kLanPeers = 8;  // 192.168.77.2 to 192.168.77.9, all on the interface cdl0

// Whether this process runs in the namespace of runInPrivateLan.
bool inPrivateLan();

// Runs the current test of this executable again inside `unshare -n`, with loopback up and a
// veth pair whose end cdl0 holds 192.168.77.2-9/24, so nothing bound there is seen outside.
// Gives the exit code; output goes to *out.
int runInPrivateLan(QByteArray* out);

// Runs the current test of this executable again as `unshare <unshareArgs> sh -c '<setup> && exec
// the test'` with the variable `marker` set to 1 (tell the inside by it). Gives the exit code;
// output goes to *out.
int runTestInNamespace(const QStringList& unshareArgs, const QString& setup, const char* marker,
                       QByteArray* out);

}  // namespace cdl::test

// At the top of a test body: the rest of the body runs only inside the namespace.
#define CDL_RUN_IN_PRIVATE_LAN()                                    \
  do {                                                              \
    if (!::cdl::test::inPrivateLan()) {                             \
      QByteArray lanOutput;                                         \
      const int lanExit = ::cdl::test::runInPrivateLan(&lanOutput); \
      EXPECT_EQ(lanExit, 0) << lanOutput.toStdString();             \
      return;                                                       \
    }                                                               \
  } while (false)
