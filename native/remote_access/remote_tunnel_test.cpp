// The tunnel library, loaded by path as the application loads it, against a real v2ray relay.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <QUuid>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cinderlux_remote.h"
#include "peer_owner.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/private_lan.h"
#include "tests/support/test_support.h"
#include "tests/support/v2ray_relay.h"

namespace cdl {
namespace {

using Clock = std::chrono::steady_clock;

// Holds the four entry points as typed pointers. Each type is taken from the declaration in
// cinderlux_remote.h, so a changed signature there shows up at the calls below when the test is
// built.
struct TunnelLibrary {
  decltype(&::cdl_remote_start) start = nullptr;
  decltype(&::cdl_remote_stop) stop = nullptr;
  decltype(&::cdl_remote_alloc) alloc = nullptr;
  decltype(&::cdl_remote_free) free = nullptr;

  // The local static loads the library on the first call and hands out the same table afterwards.
  // The handle is not closed again, so the pointers stay valid until the process ends. If load()
  // throws, the static stays uninitialized and the next call tries again.
  static const TunnelLibrary& get() {
    static const TunnelLibrary library = load();
    return library;
  }

  // The request in a buffer of the library, zero-terminated, freed after the start.
  int startWith(const std::string& request) const {
    char* buffer = static_cast<char*>(alloc(static_cast<int>(request.size() + 1)));
    // -2 keeps a failed allocation apart from the -1 that the tests expect for a refused request,
    // so a missing buffer cannot pass for a refusal.
    if (!buffer) return -2;
    std::copy(request.begin(), request.end(), buffer);
    buffer[request.size()] = '\0';
    const int port = start(buffer);
    // The buffer came from the library's alloc and goes back through its free, whatever the start
    // answered. The session runs on after this, so nothing in it may still point into the request
    // text.
    free(buffer);
    return port;
  }

 private:
  static TunnelLibrary load() {
    // RTLD_NOW resolves undefined functions at load time, so a missing dependency fails here with
    // a message and not in the middle of a test. RTLD_LOCAL keeps the library's symbols from
    // serving objects loaded later.
    void* handle = dlopen(CDL_BINARY_DIR "/bin/cinderlux_remote.so", RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(dlerror());
    TunnelLibrary l;
    l.start = reinterpret_cast<decltype(l.start)>(dlsym(handle, "cdl_remote_start"));
    l.stop = reinterpret_cast<decltype(l.stop)>(dlsym(handle, "cdl_remote_stop"));
    l.alloc = reinterpret_cast<decltype(l.alloc)>(dlsym(handle, "cdl_remote_alloc"));
    l.free = reinterpret_cast<decltype(l.free)>(dlsym(handle, "cdl_remote_free"));
    if (!l.start || !l.stop || !l.alloc || !l.free) throw std::runtime_error("missing export");
    return l;
  }
};

// A blocking client of 127.0.0.1:port; -1 when refused.
int connectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes a loopback connection as soon as a listener has room in its backlog. A
  // descriptor from here therefore shows that the port listens, not that the forwarder accepted
  // the client or reached the relay; tests that need this exchange bytes as well.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process, and several tests write to connections the library is
    // about to close. send may take part of the data, hence the loop.
    const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `want` bytes came, the stream ended or the time is up.
std::string readUpTo(int fd, size_t want, int timeoutMs = 30000) {
  std::string got;
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[16384];
  while (got.size() < want) {
    // The wait is recomputed from one fixed deadline, so a peer that trickles bytes cannot stretch
    // the total time.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    // A whole read is appended, so the result can be longer than `want`: asked for 4 bytes, with
    // "pingX" arriving together, it returns all 5. Comparisons with the expected text thus catch
    // surplus bytes that came along.
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Whether the peer closes the connection (end of stream or reset) within the time; bytes that
// arrive first are counted in *received.
bool closedWithin(int fd, int timeoutMs, size_t* received = nullptr) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll that timed out or was interrupted is no verdict; the loop goes round and the deadline
    // check above decides.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly end and a negative result a reset, and both count as closed. Data does
    // not end the wait. *received is added to, so the caller sets it to 0 first.
    if (n <= 0) return true;
    if (received) *received += static_cast<size_t>(n);
  }
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated. The low byte of
// each random number is kept, which lets zero bytes and line ends occur in the data.
std::string noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// The braces have to go: the request parser takes 36 or 32 characters, and the braced form has 38.
std::string newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// One CA, one relay, one echo server and one accepted uuid serve the whole suite, while the tests
// start and stop sessions of their own against them. When the relay is unavailable the pointers
// stay null, and SetUp skips each test before it can use them.
class RemoteTunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const QString why = test::V2rayRelay::unavailableReason(); !why.isEmpty()) {
      skipReason_ = why.toStdString();
      return;
    }
    ca_ = new test::TestCa({QStringLiteral("relay.test")});
    // The CA and the uuid come first because the relay's start takes both.
    uuid_ = newUuid();
    relay_ = new test::V2rayRelay;
    echo_ = new test::SocatEcho;
    ASSERT_TRUE(ca_->error().isEmpty()) << ca_->error().toStdString();
    ASSERT_TRUE(relay_->start(*ca_, QString::fromStdString(uuid_)))
        << relay_->error().toStdString();
    ASSERT_TRUE(echo_->start()) << echo_->error().toStdString();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation. After a skipped setup the pointers are null, and deleting null
    // does nothing.
    delete echo_;
    delete relay_;
    delete ca_;
    echo_ = nullptr;
    relay_ = nullptr;
    ca_ = nullptr;
  }
  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  }

  static std::string caPem() {
    QFile file(ca_->caFile());
    file.open(QIODevice::ReadOnly);
    return file.readAll().toStdString();
  }

  // The outbound the application hands over: VLESS over TLS to the relay, the test CA trusted.
  static nlohmann::json outbound(bool websocket = false, const std::string& uuid = uuid_) {
    // The node is dialled by address, but its certificate is checked against "relay.test", the
    // name the test CA was made for. The certificate member carries the PEM text itself, not a
    // path to it.
    nlohmann::json ob = {
        {"type", "vless"},
        {"server", "127.0.0.1"},
        {"server_port", websocket ? relay_->wsPort() : relay_->tlsPort()},
        {"uuid", uuid},
        {"tls", {{"enabled", true}, {"server_name", "relay.test"}, {"certificate", caPem()}}}};
    if (websocket)
      ob["transport"] = {{"type", "ws"}, {"path", test::V2rayRelay::wsPath().toStdString()}};
    return ob;
  }
  // A negative targetPort selects the echo server, so this helper cannot produce a request with a
  // negative port. Tests that want one change the JSON afterwards.
  static std::string request(const nlohmann::json& ob, int targetPort = -1) {
    return nlohmann::json{{"outbound", ob}, {"targetPort", targetPort < 0 ? echo_->port() : targetPort}}
        .dump();
  }

  const TunnelLibrary& lib() const { return TunnelLibrary::get(); }

  // Sends data, half-closes, and gives what came back before the end.
  static std::string echoWithHalfClose(int port, const std::string& data) {
    const int fd = connectLoopback(port);
    if (fd < 0) return "refused";
    std::string got;
    // Closing the write side sends the end of stream while the read side stays open, so the reply
    // has to cross a connection that is already half closed. A failed send or shutdown leaves the
    // result empty, which differs from the data the tests pass.
    if (sendAll(fd, data) && shutdown(fd, SHUT_WR) == 0) got = readUpTo(fd, data.size());
    close(fd);
    return got;
  }

  static inline std::string skipReason_;
  static inline test::TestCa* ca_ = nullptr;
  static inline test::V2rayRelay* relay_ = nullptr;
  static inline test::SocatEcho* echo_ = nullptr;
  static inline std::string uuid_;
};

TEST_F(RemoteTunnel, BytesEchoThroughTlsAndWebSocketAndStillArriveAfterTheClientHalfCloses) {
  for (const bool websocket : {false, true}) {
    SCOPED_TRACE(websocket ? "ws" : "tcp");
    const int port = lib().startWith(request(outbound(websocket)));
    ASSERT_GE(port, 1);
    // Larger than a copy buffer and a WebSocket frame, so several of each carry it.
    const std::string data = noise(300000, websocket ? 2 : 1);
    // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes of noise, as
    // EXPECT_EQ would.
    EXPECT_TRUE(echoWithHalfClose(port, data) == data);
    // A short exchange on a second connection of the same session.
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(sendAll(fd, "ping"));
    EXPECT_EQ(readUpTo(fd, 4), "ping");
    close(fd);
    lib().stop(port);
  }
}

TEST_F(RemoteTunnel, AWrongUuidClosesTheConnection) {
  // The uuid is well formed, so the start succeeds and returns a port. The relay can turn it down
  // only once a connection presents it, which is why the failure is looked for on the client's
  // side.
  const int port = lib().startWith(request(outbound(false, newUuid())));
  ASSERT_GE(port, 1);
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  // The result is ignored because the tunnel may close the connection before or during the write,
  // and either is fine here.
  sendAll(fd, "hello");
  size_t received = 0;
  EXPECT_TRUE(closedWithin(fd, 60000, &received));
  EXPECT_EQ(received, 0u);
  close(fd);
  lib().stop(port);
}

TEST_F(RemoteTunnel, ARelayWhoseCertificateFailsVerificationIsNeverSpokenTo) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json& outbound)> change;
  };
  const std::vector<Case> cases{
      // the system store alone does not know the test CA
      {"untrusted", [](nlohmann::json& ob) { ob["tls"].erase("certificate"); }},
      {"another name", [](nlohmann::json& ob) { ob["tls"]["server_name"] = "other.test"; }},
  };
  for (const Case& c : cases) {
    // A fresh outbound for each case, so the changes do not add up. Both requests are valid in
    // form and get a port; the certificate is judged when a client connects, and the failure shows
    // as a close without one byte returned.
    nlohmann::json ob = outbound();
    c.change(ob);
    const int port = lib().startWith(request(ob));
    ASSERT_GE(port, 1) << c.name;
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, "hello");
    size_t received = 0;
    EXPECT_TRUE(closedWithin(fd, 60000, &received)) << c.name;
    EXPECT_EQ(received, 0u) << c.name;
    close(fd);
    lib().stop(port);
  }
}

TEST_F(RemoteTunnel, RequestsThisBuildCannotCarryOrThatAreMalformedAnswerMinusOne) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json& request)> change;
  };
  const std::vector<Case> cases{
      {"targetPort 0", [](nlohmann::json& r) { r["targetPort"] = 0; }},
      {"targetPort -1", [](nlohmann::json& r) { r["targetPort"] = -1; }},
      {"targetPort 70000", [](nlohmann::json& r) { r["targetPort"] = 70000; }},
      {"targetPort 1.5", [](nlohmann::json& r) { r["targetPort"] = 1.5; }},
      {"no targetPort", [](nlohmann::json& r) { r.erase("targetPort"); }},
      {"type VLESS", [](nlohmann::json& r) { r["outbound"]["type"] = "VLESS"; }},
      {"no tls", [](nlohmann::json& r) { r["outbound"].erase("tls"); }},
      {"tls disabled", [](nlohmann::json& r) { r["outbound"]["tls"]["enabled"] = false; }},
      {"tls insecure", [](nlohmann::json& r) { r["outbound"]["tls"]["insecure"] = true; }},
      {"reality", [](nlohmann::json& r) {
         // Apart from this member the request is valid. cdlOutbound refuses it for the enabled
         // flag and does not look at the key or the id.
         r["outbound"]["tls"]["reality"] = {{"enabled", true}, {"public_key", "k"}, {"short_id", "1"}};
       }},
      {"flow", [](nlohmann::json& r) { r["outbound"]["flow"] = "xtls-rprx-vision"; }},
      {"grpc transport", [](nlohmann::json& r) { r["outbound"]["transport"] = {{"type", "grpc"}}; }},
      {"bad uuid", [](nlohmann::json& r) { r["outbound"]["uuid"] = "not-a-uuid"; }},
      {"bad certificate", [](nlohmann::json& r) { r["outbound"]["tls"]["certificate"] = "junk"; }},
      {"bad tls version", [](nlohmann::json& r) { r["outbound"]["tls"]["min_version"] = "1.4"; }},
      {"header injection", [](nlohmann::json& r) {
         // Written out as it stands, this value would end the Host line after "a" and begin a
         // header "X: y" of its own. The carriage return is below 0x20, so cdlCleanText refuses
         // it.
         r["outbound"]["transport"] = {{"type", "ws"}, {"headers", {{"Host", "a\r\nX: y"}}}};
       }},
  };
  for (const Case& c : cases) {
    // Each case begins with a valid request and changes one thing, so -1 can be put down to that
    // change. A buffer that could not be allocated would give -2 and fail the comparison.
    nlohmann::json r = nlohmann::json::parse(request(outbound()));
    c.change(r);
    EXPECT_EQ(lib().startWith(r.dump()), -1) << c.name;
  }
  EXPECT_EQ(lib().startWith("{\"outbound\": {\"type\": \"vless\""), -1) << "malformed JSON";
  // Called directly because startWith passes a buffer it has filled and so cannot hand over null.
  EXPECT_EQ(lib().start(nullptr), -1);

  // Keys of any case are the request's; a client-hello fingerprint gets OpenSSL's own hello.
  nlohmann::json accepted = nlohmann::json::parse(request(outbound()));
  accepted["TargetPort"] = accepted["targetPort"];
  // With the original spelling removed, the port can be found only by a lookup that disregards
  // case.
  accepted.erase("targetPort");
  accepted["outbound"]["tls"]["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
  accepted["outbound"]["tls"]["alpn"] = {"http/1.1"};
  accepted["outbound"]["tls"]["min_version"] = "1.2";
  accepted["outbound"]["tls"]["max_version"] = "1.3";
  const int port = lib().startWith(accepted.dump());
  ASSERT_GE(port, 1);
  // The echo shows that these options lead to a working connection and are not merely tolerated by
  // the parser.
  EXPECT_TRUE(echoWithHalfClose(port, "fingerprinted") == "fingerprinted");
  lib().stop(port);
}

TEST_F(RemoteTunnel, AfterStopNewConnectionsAreRefusedAndOpenOnesClosedAndASecondStopDoesNothing) {
  const int port = lib().startWith(request(outbound()));
  ASSERT_GE(port, 1);
  const int open = connectLoopback(port);
  ASSERT_GE(open, 0);
  ASSERT_TRUE(sendAll(open, "before"));
  // The reply proves that the connection is up all the way to the echo server, so the stop below
  // has to end an established stream and not one still being dialled.
  ASSERT_EQ(readUpTo(open, 6), "before");
  lib().stop(port);
  EXPECT_TRUE(closedWithin(open, 30000));
  close(open);
  EXPECT_EQ(connectLoopback(port), -1);
  // A port already stopped, then two numbers that are no session. There is no result to check; the
  // calls just have to return without harm.
  lib().stop(port);
  lib().stop(0);
  lib().stop(-5);
}

TEST_F(RemoteTunnel, TwoStartsOfOneRequestAreTwoIndependentSessions) {
  const std::string r = request(outbound(true));
  const int first = lib().startWith(r);
  const int second = lib().startWith(r);
  ASSERT_GE(first, 1);
  ASSERT_GE(second, 1);
  EXPECT_NE(first, second);
  // Ending the first session must leave the second one's listener and connections alone, although
  // both came from the same text.
  lib().stop(first);
  EXPECT_EQ(connectLoopback(first), -1);
  EXPECT_TRUE(echoWithHalfClose(second, "still here") == "still here");
  lib().stop(second);
}

// The 2 taken off are the entries "." and "..". The library runs inside this process, so the count
// covers its sockets as well as the test's own.
int openDescriptors() { return int(QDir(QStringLiteral("/proc/self/fd")).count()) - 2; }

// More than 256 connections at once are served; past what the descriptors allow, a new one is
// closed at once and the log says why.
TEST_F(RemoteTunnel, ConnectionsAreBoundedByTheDescriptorsAndTheLimitIsLogged) {
  const int port = lib().startWith(request(outbound()));
  ASSERT_GE(port, 1);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_cur < 2048) GTEST_SKIP() << "too few descriptors for 300 connections";
  const int baseline = openDescriptors();
  std::vector<int> open;
  for (int i = 0; i < 300; ++i) {
    open.push_back(connectLoopback(port));
    ASSERT_GE(open.back(), 0) << i;
  }
  // The connect could have succeeded from the backlog alone. An echo on the last connection shows
  // that the forwarder took it up while the other 299 were open.
  ASSERT_TRUE(sendAll(open.back(), "the 300th"));
  EXPECT_EQ(readUpTo(open.back(), 9), "the 300th");
  for (const int fd : open) close(fd);
  open.clear();
  // The library's ends of them go as each pair finishes.
  const auto until = Clock::now() + std::chrono::seconds(60);
  // The limit is lowered only after the first batch is gone, because leftovers would use up the
  // room that the second half counts on. The 8 allow for descriptors opened meanwhile for other
  // reasons.
  while (openDescriptors() > baseline + 8 && Clock::now() < until) {
    pollfd none{-1, 0, 0};
    // A negative descriptor is ignored by poll, so this is a 10 ms pause.
    poll(&none, 1, 10);
  }
  ASSERT_LE(openDescriptors(), baseline + 8);

  // 384 descriptors leave room for 64 connections, beyond the 256 the host keeps for itself.
  char logPath[] = "/tmp/cdl-remote-limit-XXXXXX";
  const int log = mkstemp(logPath);
  ASSERT_GE(log, 0);
  // The library's log goes to descriptor 2, which is pointed at the temporary file for a while.
  // The copy made here is what puts the real stderr back later.
  const int savedErr = dup(2);
  dup2(log, 2);
  rlimit lowered = saved;
  // Only the soft limit changes, so it can be raised again without privilege. (384 - 256) / 2
  // gives the 64 connections, two descriptors each. The test's own 96 client ends count against
  // the same limit: 96 + 128 = 224, which stays below 384.
  lowered.rlim_cur = 384;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // 96 connections: the first are served; those past the limit are closed without a byte, and
  // the log says why.
  for (int i = 0; i < 96; ++i) open.push_back(connectLoopback(port));
  const bool fits = sendAll(open.front(), "1st") && readUpTo(open.front(), 3) == "1st";
  QFile logged(QString::fromLatin1(logPath));
  const bool said = test::waitUntil([&] {
    return logged.open(QIODevice::ReadOnly) &&
           logged.readAll().contains("reach the limit the descriptors allow");
  });
  // Ended by the library, not by the test: end of stream (or a reset) at once.
  int closedAtOnce = 0;
  test::waitUntil([&] {
    // Indexes 64 to 95 are the connections beyond the room for 64. The zero poll timeout and
    // MSG_DONTWAIT make each look immediate, so one quiet connection does not hold up the others.
    for (size_t i = 64; i < open.size(); ++i) {
      pollfd p{open[i], POLLIN, 0};
      char byte;
      if (open[i] >= 0 && poll(&p, 1, 0) == 1 && recv(open[i], &byte, 1, MSG_DONTWAIT) <= 0) {
        ++closedAtOnce;
        close(open[i]);
        // Marks the entry as done, so that later rounds do not count it twice and the cleanup at
        // the end does not close a number that may since belong to something else.
        open[i] = -1;
      }
    }
    return closedAtOnce > 0;
  });
  // The limit and stderr are restored before the expectations are checked. Until then a failure
  // message would end up in the temporary file, which is why the findings were kept in variables.
  setrlimit(RLIMIT_NOFILE, &saved);
  dup2(savedErr, 2);
  close(savedErr);
  EXPECT_TRUE(fits);
  EXPECT_TRUE(said);
  EXPECT_GT(closedAtOnce, 0);
  close(log);
  unlink(logPath);
  for (const int fd : open)
    if (fd >= 0) close(fd);
  lib().stop(port);
}

TEST_F(RemoteTunnel, AllocationsOutsideTheBoundsGiveNull) {
  EXPECT_EQ(lib().alloc(0), nullptr);
  EXPECT_EQ(lib().alloc(-1), nullptr);
  EXPECT_EQ(lib().alloc(1048577), nullptr);
  void* largest = lib().alloc(1048576);
  ASSERT_NE(largest, nullptr);
  // Writing the last byte, index 1048575, shows that the largest size granted is usable to its
  // end.
  static_cast<char*>(largest)[1048575] = 1;
  lib().free(largest);
  lib().free(nullptr);
}

TEST_F(RemoteTunnel, AClientWhoseUpstreamDialNeverFinishesIsClosedAfterFifteenSeconds) {
  // A peer whose TCP connection completes (in the kernel's backlog) but who never answers the
  // TLS client hello.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  // The bind left the port at 0, so the kernel chose one; it has to be read back before the
  // outbound can name it.
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  nlohmann::json ob = outbound();
  ob["server_port"] = ntohs(addr.sin_port);
  const int port = lib().startWith(request(ob));
  ASSERT_GE(port, 1);
  const auto connected = Clock::now();
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(closedWithin(fd, 120000));
  const double seconds = std::chrono::duration<double>(Clock::now() - connected).count();
  // The clock started before the connect, so the measured time is not shorter than the dial. 14.5
  // s leaves a margin under the fifteen, and the wide upper bound allows for a slow machine.
  EXPECT_GE(seconds, 14.5);
  EXPECT_LE(seconds, 60.0);
  close(fd);
  lib().stop(port);
  // Closed last. Closing the listener earlier would reset the connection waiting in its backlog
  // and end the dial before its time limit.
  close(silent);
}

TEST_F(RemoteTunnel, AStopDuringAnUpstreamDialEndsTheDialAtOnce) {
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  nlohmann::json ob = outbound();
  ob["server_port"] = ntohs(addr.sin_port);
  const int port = lib().startWith(request(ob));
  ASSERT_GE(port, 1);
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  // The library's upstream connection is waiting in the silent peer's backlog: its dial is on.
  pollfd pending{silent, POLLIN, 0};
  // A listening socket becomes readable when a connection waits to be accepted. Without this wait
  // the stop might come before the dial had begun, and the test would prove nothing.
  ASSERT_EQ(poll(&pending, 1, 30000), 1);
  const auto stopping = Clock::now();
  lib().stop(port);
  const double seconds = std::chrono::duration<double>(Clock::now() - stopping).count();
  EXPECT_LT(seconds, 10.0);  // a dial left to run would take 15 s
  EXPECT_TRUE(closedWithin(fd, 10000));
  close(fd);
  close(silent);
}

TEST_F(RemoteTunnel, ConnectionsOfOtherUsersAreClosedWithoutReachingTheRelay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const int port = lib().startWith(request(outbound()));
  ASSERT_GE(port, 1);
  // The child is only a client; the session belongs to the parent. Assertions made in the child
  // would not reach the parent's results, so it reports through its exit code.
  const pid_t child = fork();
  if (child == 0) {
    // As "nobody": the forwarder must close the connection before any byte comes back.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const int fd = connectLoopback(port);
    if (fd < 0) _exit(4);
    sendAll(fd, "intruder");
    size_t received = 0;
    const bool closed = closedWithin(fd, 30000, &received);
    // _exit skips the exit handlers and the suite's teardown, which are the parent's business.
    // Code 3 means the user could not be changed, 4 that the port refused, and 5 that a byte came
    // back or the connection stayed open.
    _exit(closed && received == 0 ? 0 : 5);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // On failure the raw wait status is printed, which holds the exit code in its second byte: code
  // 5 appears as 1280.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // This user's own connection is served.
  EXPECT_TRUE(echoWithHalfClose(port, "owner") == "owner");
  lib().stop(port);
}

// A DNS server on 127.0.0.1:53 that reads queries and never answers, with the resolver of this
// process pointed at it and told to wait 30 s: the relay node's name never resolves.
class SilentResolver {
 public:
  SilentResolver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor cannot carry an ASSERT, so the outcome is kept for the test to check. Port 53
    // needs privilege and must be free on this loopback.
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SilentResolver() { close(fd_); }
  bool bound() const { return bound_; }
  // Whether a query arrives within the time (it is read and dropped).
  bool queried(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    char buf[1500];
    // Empties the whole queue, since one lookup can send several queries. A query left behind
    // would make the next call report a lookup that has not begun.
    while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(RemoteTunnelResolver, ANameThatNeverResolvesEndsTheDialAtFifteenSecondsAndNeverHoldsAStop) {
  // The test runs twice. The outer run lacks the variable; it prepares a namespace, runs this same
  // test inside it with the variable set, and judges the exit code. The inner run goes on to the
  // checks below.
  if (!qEnvironmentVariableIsSet("CDL_SILENT_RESOLVER")) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network and mount namespace";
    const QString conf = QString::fromLocal8Bit(qgetenv("CDL_TEST_ARTIFACTS").isEmpty()
                                                    ? QByteArray("/tmp")
                                                    : qgetenv("CDL_TEST_ARTIFACTS")) +
                         QStringLiteral("/silent-resolv-%1.conf").arg(getpid());
    QFile file(conf);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // One attempt of 30 s lasts longer than the library's limit of fifteen, so an end at about 15
    // s cannot come from the resolver giving up.
    file.write("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    file.close();
    QByteArray output;
    // A new network namespace has a loopback of its own, initially down, on which port 53 is free.
    // Private propagation keeps the mount over /etc/resolv.conf from showing outside the
    // namespace.
    const int exit = test::runTestInNamespace(
        {"-n", "-m", "--propagation", "private"},
        "ip link set lo up && mount --bind '" + conf + "' /etc/resolv.conf", "CDL_SILENT_RESOLVER",
        &output);
    QFile::remove(conf);
    EXPECT_EQ(exit, 0) << output.toStdString();
    return;
  }
  SilentResolver resolver;
  ASSERT_TRUE(resolver.bound());
  // The node's name is what matters. The remaining values only have to get past the parser,
  // because the lookup does not finish and no connection follows it.
  const nlohmann::json request = {{"outbound",
                                   {{"type", "vless"},
                                    {"server", "relay.test"},
                                    {"server_port", 443},
                                    {"uuid", newUuid()},
                                    {"tls", {{"enabled", true}, {"server_name", "relay.test"}}}}},
                                  {"targetPort", 8096}};
  const TunnelLibrary& lib = TunnelLibrary::get();
  const int port = lib.startWith(request.dump());
  ASSERT_GE(port, 1);

  const auto connected = Clock::now();
  const int first = connectLoopback(port);
  ASSERT_GE(first, 0);
  // The arriving query proves that the dial has reached the name lookup, the phase whose time
  // limit is being measured.
  ASSERT_TRUE(resolver.queried(30000));
  EXPECT_TRUE(closedWithin(first, 120000));
  const double seconds = std::chrono::duration<double>(Clock::now() - connected).count();
  EXPECT_GE(seconds, 14.5);
  EXPECT_LE(seconds, 25.0);  // the resolver alone would hold it for 30 s
  close(first);

  // A stop while a name is being looked up returns at once and closes the client.
  resolver.queried(0);  // what the first lookup sent
  const int second = connectLoopback(port);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(resolver.queried(30000));
  const auto stopping = Clock::now();
  lib.stop(port);
  const double stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopping).count();
  // The lookup could still have close to 30 s to run, so a stop this quick cannot have waited for
  // it.
  EXPECT_LT(stopMs, 100.0);
  EXPECT_TRUE(closedWithin(second, 10000));
  close(second);
  EXPECT_EQ(connectLoopback(port), -1);
}

// Rows of /proc/net/tcp and tcp6 as this (little-endian) machine prints them.
TEST(RemoteTunnelPeerOwner, TheClientRowOfTheConnectionGivesItsOwner) {
  sockaddr_in peer{}, local{};
  peer.sin_family = local.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
  peer.sin_port = htons(0xC350);  // 50000, the client's
  local.sin_port = htons(0x2328); // 9000, the forwarder's
  const char* header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode";
  struct Row {
    const char* line;
    // The uid expected from the row, or -1 when the row is not the client's or cannot be read.
    long owner;
  };
  const std::vector<Row> rows{
      {header, -1},
      // the client's row
      {"   3: 0100007F:C350 0100007F:2328 01 00000000:00000000 00:00000000 00000000  1000        "
       "0 4711 1 0000000000000000 20 4 30 10 -1",
       1000},
      // the forwarder's own side of the same connection: local and remote swapped
      {"   4: 0100007F:2328 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        "
       "0 4712 1 0000000000000000 20 4 30 10 -1",
       -1},
      // the listener
      {"   0: 0100007F:2328 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
       "0 4700 1 0000000000000000 100 0 0 10 0",
       -1},
      // another client port, and another address
      {"   5: 0100007F:C351 0100007F:2328 01 00000000:00000000 00:00000000 00000000  1000        "
       "0 4713 1",
       -1},
      {"   6: 0200007F:C350 0100007F:2328 01 00000000:00000000 00:00000000 00000000  1000        "
       "0 4714 1",
       -1},
      // a v4-mapped IPv6 client in tcp6
      {"   0: 0000000000000000FFFF00000100007F:C350 0000000000000000FFFF00000100007F:2328 01 "
       "00000000:00000000 00:00000000 00000000  1001        0 4715 1",
       1001},
      // a real IPv6 row never matches an IPv4 connection
      {"   1: 00000000000000000000000001000000:C350 00000000000000000000000001000000:2328 01 "
       "00000000:00000000 00:00000000 00000000  1002        0 4716 1",
       -1},
      // cut short or malformed
      {"   3: 0100007F:C350 0100007F:2328 01 00000000:00000000", -1},
      {"   3: 0100007F:C350 0100007F:2328 01 00000000:00000000 00:00000000 00000000  x1000", -1},
      {"   3: 0100007G:C350 0100007F:2328 01 00000000:00000000 00:00000000 00000000  1000", -1},
      {"", -1},
  };
  for (const Row& row : rows) EXPECT_EQ(cdl_tcp_row_owner(row.line, &peer, &local), row.owner) << row.line;

  // A whole table: the matching row wins wherever it is.
  std::string table;
  for (const Row& row : rows) table += std::string(row.line) + "\n";
  // The stream reads the string's own storage, so the table must stay unchanged until fclose.
  FILE* f = fmemopen(table.data(), table.size(), "r");
  ASSERT_NE(f, nullptr);
  // Two rows of this table match, the IPv4 one with 1000 and the v4-mapped one with 1001. The
  // earlier one decides.
  EXPECT_EQ(cdl_tcp_table_owner(f, &peer, &local), 1000);
  fclose(f);
}

TEST(RemoteTunnelPeerOwner, ALiveConnectionOfOurOwnIsOurs) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The backlog completes the handshake without an accept, so a single thread can open both ends,
  // one after the other.
  const int client = connectLoopback(ntohs(addr.sin_port));
  ASSERT_GE(client, 0);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // The accepted end is handed over, as a forwarder would hold it. The client end stays open
  // across the call, so its socket still belongs to this process and user.
  EXPECT_EQ(cdl_peer_is_own(accepted), 1);
  close(accepted);
  close(client);
  close(listener);
}

}  // namespace
}  // namespace cdl
