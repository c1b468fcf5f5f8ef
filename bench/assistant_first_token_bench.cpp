// The first streamed text of an answer: from send to the coordinator's first notification that
// carries partial text, beside a bare libcurl reader's first SSE data event of the same scripted
// answer (500 ms before the first chunk, as a model's first-token time, then 400 chunks 5 ms
// apart). Goal: at most 1.1 times the bare reader; the 40 ms coalescing of notifications is most
// of the difference.
#include <curl/curl.h>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "capabilities/assistant/conversation_coordinator.h"
#include "data/assistant/assistant_store.h"
#include "data/assistant/chat_model_client.h"
#include "data/library/library_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/test_support.h"
#include "bench_stats.h"

namespace {

using namespace cdl;
using namespace cdl::assistant;
using Clock = std::chrono::steady_clock;
constexpr int kFirstTokenMs = 500;

// Shared with the resolver below, a plain function without captures; main fills it before the
// first send.
std::shared_ptr<TextModelCapability> firstTokenModel;
QCoro::Task<std::shared_ptr<TextModelCapability>> resolveFirstTokenModel() {
  std::shared_ptr<TextModelCapability> model = firstTokenModel;
  co_return model;
}

// The first text waits 500 ms and the other 399 follow at 5 ms steps, so the last comes about 2495
// ms after the request.
test::ChatAnswer scriptedAnswer() {
  QList<test::ChatEvent> events;
  for (int i = 0; i < 400; ++i)
    events.push_back(test::ChatEvent::data(test::chat_chunk::text("token "), i == 0 ? kFirstTokenMs : 5));
  events.push_back(test::ChatEvent::data(test::chat_chunk::finish("stop")));
  events.push_back(test::ChatEvent::done());
  return test::ChatAnswer::sse(events);
}

// Written on the reader's thread; the time and buffer are read elsewhere only after that thread
// has been joined.
struct CurlFirstData {
  Clock::time_point first;
  std::atomic<bool> seen{false};
  std::string buffer;
};

// libcurl may cut the stream anywhere, so the search covers all the bytes so far: "da" in one call
// and "ta: " in the next still match.
size_t onCurlData(char* data, size_t size, size_t count, void* context) {
  auto* state = static_cast<CurlFirstData*>(context);
  state->buffer.append(data, size * count);
  if (!state->seen && state->buffer.find("data: ") != std::string::npos &&
      state->buffer.find("\n\n") != std::string::npos) {
    state->first = Clock::now();
    state->seen = true;
    // A count other than the one handed in makes libcurl abort the transfer, so the remaining
    // chunks are not waited for.
    return 0;  // enough: end the transfer
  }
  return size * count;
}

// The bare reader on a thread of its own, so the fake server keeps serving on this one.
double bareFirstData(const QString& url, const QByteArray& body) {
  CurlFirstData state;
  Clock::time_point start;
  std::atomic<bool> done{false};
  QThread* worker = QThread::create([&] {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: text/event-stream");
    const QByteArray address = url.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, address.constData());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer to the body, which has to live until the transfer ends. The
    // explicit size below spares it from looking for a terminating zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onCurlData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    // Taken after the set-up, so connecting and sending are timed but preparing the handle is not.
    start = Clock::now();
    curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    done = true;
  });
  worker->start();
  test::waitUntil([&] { return done.load(); }, 30000);
  // The thread's function works on this function's locals by reference, so it has to finish before
  // they go.
  worker->wait();
  delete worker;
  return std::chrono::duration<double, std::milli>(state.first - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Done before a reader thread exists, as libcurl's global set-up is not thread-safe in every
  // build.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  QTemporaryDir dir = test::makeTempDir();
  LibraryService::OpenOptions options;
  options.directory = dir.path();
  options.watchExternalChanges = false;
  auto service = test::run(LibraryService::open(options));
  platform::MemorySecureStorage secure;
  auto store = test::run(AssistantStore::open(service->repository().library(),
                                              service->repository().configuration(),
                                              service->writer(), secure));
  test::FakeChatServer server;
  firstTokenModel = std::make_shared<ChatModelClient>(QStringLiteral("k"), server.endpoint(),
                                                      QStringLiteral("m"), 512, true);
  ToolRegistry registry;
  ToolGateway gateway(*store, registry);
  ConversationCoordinator coordinator({}, [] { return OrderedJson::object(); }, gateway, registry,
                                      resolveFirstTokenModel, *store, {});
  std::vector<double> ours, bare;
  // Both readers are timed in each round, so a slow spell of the machine touches both lists. With
  // seven rounds the median is the fourth smallest time, and one odd round does not move it.
  for (int round = 0; round < 7; ++round) {
    server.enqueue(scriptedAnswer());
    Clock::time_point first;
    bool seen = false;
    auto connection = QObject::connect(&coordinator, &ConversationCoordinator::changed, [&] {
      // The signal can come without an active turn or before any text; the flag keeps the first
      // time when later chunks notify again.
      if (!seen && coordinator.activeTurn() && !coordinator.activeTurn()->partialText.isEmpty()) {
        first = Clock::now();
        seen = true;
      }
    });
    const auto start = Clock::now();
    auto sending = coordinator.send(QStringLiteral("tell me a story"), false);
    // Runs the whole answer, not just its first text, so the turn is over before the bare reader
    // starts.
    test::run(std::move(sending));
    // The slot refers to locals of this round, so it must not outlive them.
    QObject::disconnect(connection);
    ours.push_back(std::chrono::duration<double, std::milli>(first - start).count());

    server.enqueue(scriptedAnswer());
    // The bare reader posts the same bytes the server last received from the coordinator's client,
    // so both ask for the same thing.
    const QByteArray body = server.requests().last().body;
    bare.push_back(bareFirstData(server.endpoint() + QStringLiteral("/chat/completions"), body));
  }
  const double a = cdl::bench::median(ours), b = cdl::bench::median(bare);
  std::printf("scripted first-token time: %d ms\n", kFirstTokenMs);
  std::printf("send to first notification with text: %.1f ms (median of %zu)\n", a, ours.size());
  std::printf("bare libcurl first data event: %.1f ms\n", b);
  // With a bare time of 500 ms the goal allows 550 ms, which leaves 50 ms for everything the
  // coordinator adds.
  std::printf("ratio: %.3f (goal <= 1.1)\n", a / b);
  // Drops the global's reference now; left to static destruction, it would go after the
  // application object and libcurl's clean-up.
  firstTokenModel.reset();
  curl_global_cleanup();
  return 0;
}
