// 200 calls of server-everything's echo tool through McpClient on one session, beside the same 200
// POSTs by a bare libcurl loop on one connection with the same headers and bodies, taking turns
// in the same run. Goals: at most 1.2 times the bare loop, and at most 3 times its processor
// time. A bare QNetworkAccessManager loop of the same POSTs shows what Qt's network stack (which
// the client no longer sends through unless its owner hands it an HttpClient) would cost.
#include <curl/curl.h>

#include <strings.h>
#include <sys/resource.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <chrono>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "capabilities/assistant/external/mcp_client.h"
#include "tests/support/mcp_everything_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace cdl;
using Clock = std::chrono::steady_clock;
constexpr int kCalls = 200;
constexpr int kRounds = 5;
constexpr const char* kBenchToken = "bench-token";

// CPU time of this process (every thread) so far, in milliseconds.
double processCpuMs() {
  // RUSAGE_SELF adds up all threads of this process but not its child processes. User and system
  // time are summed: 1 s and 250000 us make 1000 + 250 = 1250 ms. Only the difference between two
  // readings means anything here.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// libcurl may hand over one response in several pieces, so each is appended. Returning fewer bytes
// than were offered would make libcurl abort the transfer.
size_t appendCurlBody(char* data, size_t size, size_t count, void* context) {
  static_cast<std::string*>(context)->append(data, size * count);
  return size * count;
}

// Runs once for each response header line. The data has no terminating zero, so it is copied into
// a string before the comparison, which ignores case because header names do. "Mcp-Session-Id:
// abc\r\n" loses its first 15 characters, then the leading space and the line end, and leaves
// "abc" in the context string. Other lines leave that string as it was.
size_t readCurlSession(char* data, size_t size, size_t count, void* context) {
  const std::string line(data, size * count);
  const std::string name = "mcp-session-id:";
  if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
    std::string value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    *static_cast<std::string*>(context) = value;
  }
  // Lines that don't match must be reported as consumed too, or libcurl would fail the transfer.
  return size * count;
}

// One libcurl handle, kept alive over every POST as a plain client would.
class BareMcpLoop {
 public:
  // The handle keeps raw pointers to body_ and session_, so the object has to stay at one address
  // for as long as it posts.
  explicit BareMcpLoop(const std::string& url) : curl_(curl_easy_init()), url_(url) {
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, appendCurlBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, readCurlSession);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &session_);
  }
  ~BareMcpLoop() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }

  // Blocks until the response is complete. True means only that the transfer worked: an HTTP error
  // status also gives CURLE_OK, so the caller has to look at body() to know whether the call
  // succeeded.
  bool post(const std::string& body) {
    curl_slist_free_all(headers_);
    headers_ = nullptr;
    const std::string bearer = std::string("Authorization: Bearer ") + kBenchToken;
    headers_ = curl_slist_append(headers_, bearer.c_str());
    headers_ = curl_slist_append(headers_, "Accept: application/json, text/event-stream");
    headers_ = curl_slist_append(headers_, "Content-Type: application/json; charset=utf-8");
    // Empty until a response has named a session, so the initialize POST goes out without these
    // two headers and the later ones carry them.
    if (!session_.empty()) {
      const std::string session = "Mcp-Session-Id: " + session_;
      headers_ = curl_slist_append(headers_, session.c_str());
      headers_ = curl_slist_append(headers_, "MCP-Protocol-Version: 2025-11-25");
    }
    // libcurl keeps the pointer and does not copy the list, which is why the list is a member and
    // is freed only at the next post or in the destructor.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    // The body is not copied either; the caller's string outlives the blocking perform below.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, long(body.size()));
    // The write callback only appends, so without this the previous reply would still be found in
    // body().
    body_.clear();
    return curl_easy_perform(curl_) == CURLE_OK;
  }
  const std::string& body() const { return body_; }

 private:
  CURL* curl_;
  std::string url_;
  std::string body_;
  std::string session_;
  curl_slist* headers_ = nullptr;
};

std::string callBody(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":"bench"}}})";
}

// Awaits each call before starting the next, as the two other loops do, and returns how many
// results had a "content" member. The client must outlive the task.
QCoro::Task<int> ourCalls(assistant::McpClient* client) {
  int ok = 0;
  for (int i = 0; i < kCalls; ++i) {
    OrderedJson arguments = {{"message", "bench"}};
    QCoro::Task<OrderedJson> calling =
        client->callTool(QStringLiteral("echo"), std::move(arguments));
    OrderedJson result = co_await std::move(calling);
    if (result.contains("content")) ++ok;
  }
  co_return ok;
}

// The same POSTs through a bare QNetworkAccessManager, to tell Qt's share from ours.
double qtLoop(const QUrl& url, const QByteArray& session, int* id) {
  // A new manager for each round, so opening its connection falls within the timed span, while the
  // bare libcurl handle lives on across rounds.
  QNetworkAccessManager manager;
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    QNetworkRequest request(url);
    request.setRawHeader("authorization", QByteArray("Bearer ") + kBenchToken);
    request.setRawHeader("accept", "application/json, text/event-stream");
    request.setRawHeader("content-type", "application/json; charset=utf-8");
    request.setRawHeader("Mcp-Session-Id", session);
    request.setRawHeader("MCP-Protocol-Version", "2025-11-25");
    // Keeps Qt on HTTP/1.1.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QNetworkReply* reply = manager.post(request, QByteArray::fromStdString(callBody(++*id)));
    QEventLoop loop;
    // finished is emitted for a failed request as well, so the wait ends either way.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    reply->readAll();
    reply->deleteLater();
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  test::McpEverythingServer server;
  if (!server.start()) {
    std::fprintf(stderr, "%s\n", qPrintable(server.error()));
    return 1;
  }
  const std::string url = server.url().toString().toStdString();

  assistant::McpClient client(server.url(), QString::fromLatin1(kBenchToken));
  test::run(client.initialize());
  BareMcpLoop bare(url);
  // The response to this POST supplies the session id that every later POST of this handle sends.
  // Both handshakes happen before any timing starts.
  bare.post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
            R"("2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  bare.post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // Id 1 went to initialize, so the echo calls use 2 to 201 in the first round and end at 1001
  // after five.
  int bareId = 1;

  std::vector<double> ours, plain, qt, oursCpu, plainCpu, qtCpu;
  // The Qt POSTs travel on McpClient's session and take ids from 100001 up.
  int qtId = 100000;
  bench::StallMeter stalls;
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    {
      // The block ends the probe before the bare loop, whose blocking calls would otherwise hold
      // up this thread while it was being watched.
      bench::LoopStallProbe probe(&stalls);
      const auto start = Clock::now();
      const double cpu = processCpuMs();
      const int ok = test::run(ourCalls(&client));
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      oursCpu.push_back(processCpuMs() - cpu);
      failures += kCalls - ok;
    }
    const auto start = Clock::now();
    const double cpu = processCpuMs();
    for (int i = 0; i < kCalls; ++i) {
      // Looks for the echoed text, since a transfer that worked can still carry an error reply.
      if (!bare.post(callBody(++bareId)) || bare.body().find("Echo: bench") == std::string::npos)
        ++failures;
    }
    plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    plainCpu.push_back(processCpuMs() - cpu);
    // Read outside qtLoop, so this CPU time includes creating and destroying the manager, which
    // the returned wall time leaves out.
    const double qtStart = processCpuMs();
    qt.push_back(qtLoop(server.url(), client.sessionId()->toUtf8(), &qtId));
    qtCpu.push_back(processCpuMs() - qtStart);
  }
  const double a = bench::median(ours), b = bench::median(plain);
  std::printf("%d echo calls through McpClient on one session: %.1f ms (median of %d rounds)\n",
              kCalls, a, kRounds);
  std::printf("%d POSTs by a bare libcurl loop on one connection: %.1f ms\n", kCalls, b);
  std::printf("%d POSTs by a bare QNetworkAccessManager loop: %.1f ms\n", kCalls,
              bench::median(qt));
  // A ratio of two medians, not a median of per-round ratios: 230 ms against 200 ms prints 1.150.
  std::printf("ratio: %.3f (goal <= 1.2)\n", a / b);
  std::printf("client CPU time: %.1f ms ours, %.1f ms bare libcurl, %.1f ms bare Qt\n",
              bench::median(oursCpu), bench::median(plainCpu), bench::median(qtCpu));
  std::printf("client CPU ratio: %.2f (goal <= 3)\n",
              bench::median(oursCpu) / bench::median(plainCpu));
  std::printf("longest UI-thread stall during our calls: %.1f ms\n", stalls.longestMs());
  if (failures) std::printf("failed calls: %d\n", failures);
  curl_global_cleanup();
  // Only failed calls change the exit code; a missed goal shows just in the printed ratios.
  return failures ? 1 : 0;
}
