// The chat page under Xvfb, each measurement in a process of its own:
// - a 20,000-character Markdown answer streamed in 400 chunks over 4 s by a scripted model into
//   the chat page (through the coordinator, the controller's send, the projection and its text
//   smoother, as in the program), beside a bare QTextBrowser given setMarkdown of the growing text
//   at most once per 40 ms; the CPU time (user and system, all threads) of both runs, taken in
//   turns, and their ratio (goal: at most 1.3), and the longest time each held the UI thread
//   (goal for the page: at most 33 ms, two frames);
// - a stored conversation of 200 turns opened in the chat page: from selecting it to its last
//   screen laid out and painted at the end of the list (goal: under 300 ms).
#include <sys/resource.h>
#include <time.h>

#include <qcoro/qcorotimer.h>
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <cstdio>
#include <vector>

#include "bench_stats.h"
#include "capabilities/assistant/conversation_coordinator.h"
#include "capabilities/assistant/tool_gateway.h"
#include "capabilities/assistant/tool_registry.h"
#include "core/util/ids.h"
#include "data/assistant/assistant_store.h"
#include "data/library/library_service.h"
#include "features/assistant/chat/ai_chat_list.h"
#include "features/assistant/chat/ai_chat_view.h"
#include "features/assistant/chat/ai_message_views.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/xvfb_display.h"

namespace {

using namespace cdl;
using namespace cdl::assistant;
using namespace std::chrono_literals;

constexpr int kChunks = 400;
constexpr int kAnswerLength = 20000;
constexpr auto kChunkEvery = 10ms;  // 400 chunks over 4 s
constexpr int kStoredTurns = 200;

// Runs the event loop until pred holds or ms pass, sleeping in the loop between checks.
bool chatBenchSpin(const std::function<bool()>& pred, int ms) {
  if (pred()) return true;
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (pred()) loop.quit();
  });
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  check.start(5);
  loop.exec();
  return pred();
}

// The longest time the UI thread stayed away from its loop while it runs: a 4 ms timer's
// longest gap past its interval.
class ChatBenchStallWatch {
 public:
  ChatBenchStallWatch() {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      if (last_ >= 0) longest_ = std::max(longest_, double(now - last_) / 1e6 - kEveryMs);
      last_ = now;
    });
    clock_.start();
    timer_.start(kEveryMs);
  }
  double longestMs() const { return std::max(0.0, longest_); }

 private:
  static constexpr int kEveryMs = 4;
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = -1;
  double longest_ = 0;
};

// CPU time of the calling thread, in milliseconds: the machine's other load does not count.
double chatBenchThreadMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double chatBenchCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Headings, paragraphs with bold, italics and code, lists and a link, cut to the length.
QString chatBenchMarkdown() {
  QString text;
  for (int n = 1; text.size() < kAnswerLength; ++n) {
    text += QStringLiteral("## Pick %1: a film for tonight\n\n").arg(n);
    text += QStringLiteral(
        "This one is **well worth a look**: a *slow-burning* story with a score that carries it, "
        "shot on location with `35 mm` film and a cast that mostly came from the stage.\n\n");
    text += QStringLiteral(
        "- Runtime: about two hours\n- Audio: **5.1**, English and French\n"
        "- Subtitles: English, Traditional Chinese\n\n");
    text += QStringLiteral("1. Start with the first act\n2. Stay for the ending\n\n");
    text += QStringLiteral("See [the notes](https://example.com/notes/%1) for more.\n\n").arg(n);
  }
  text.truncate(kAnswerLength);
  return text;
}

QList<QString> chatBenchChunks() {
  const QString text = chatBenchMarkdown();
  QList<QString> chunks;
  const int size = kAnswerLength / kChunks;
  for (int at = 0; at < text.size(); at += size) chunks << text.mid(at, size);
  return chunks;
}

// The answer's chunks, one every 10 ms from the first.
QCoro::AsyncGenerator<ModelDelta> chatBenchStream(QList<QString> chunks) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < chunks.size(); ++i) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        start + i * kChunkEvery - std::chrono::steady_clock::now());
    if (wait.count() > 0) co_await QCoro::sleepFor(wait);
    ModelDelta delta = ModelTextDelta{chunks[i]};
    co_yield delta;
  }
  ModelDelta done = ModelCompleted{};
  co_yield done;
}

class ChatBenchModel : public TextModelCapability {
 public:
  QCoro::AsyncGenerator<ModelDelta> infer(ModelInferenceRequest) override {
    return chatBenchStream(chatBenchChunks());
  }
};

std::shared_ptr<TextModelCapability> chatBenchModel;
QCoro::Task<std::shared_ptr<TextModelCapability>> chatBenchResolve() {
  std::shared_ptr<TextModelCapability> model = chatBenchModel;
  co_return model;
}

// A library, its assistant store and a coordinator over the scripted model.
struct ChatBenchAssistant {
  QTemporaryDir dir;
  std::unique_ptr<LibraryService> library;
  platform::MemorySecureStorage secure;
  std::unique_ptr<AssistantStore> store;
  ToolRegistry registry;
  std::unique_ptr<ToolGateway> gateway;
  std::unique_ptr<ConversationCoordinator> coordinator;

  ChatBenchAssistant() {
    LibraryService::OpenOptions options;
    options.directory = dir.path();
    options.watchExternalChanges = false;
    library = QCoro::waitFor(LibraryService::open(options));
    store = QCoro::waitFor(AssistantStore::open(library->repository().library(),
                                                library->repository().configuration(),
                                                library->writer(), secure));
    chatBenchModel = std::make_shared<ChatBenchModel>();
    gateway = std::make_unique<ToolGateway>(*store, registry);
    coordinator = std::make_unique<ConversationCoordinator>(
        [](const QString&, const OrderedJson&) { return std::optional<QString>(); },
        [] {
          return OrderedJson{{"page", "plugins"}};
        },
        *gateway, registry, chatBenchResolve, *store, [](const QString&, const OrderedJson&) {});
  }
  ~ChatBenchAssistant() {
    coordinator->dispose();
    QCoro::waitFor(store->flush());
    coordinator.reset();
    chatBenchModel.reset();
  }
};

AiChatViewOptions chatBenchOptions(ConversationCoordinator& coordinator) {
  AiChatViewOptions options;
  options.coordinator = &coordinator;
  options.toolsEnabled = [] { return false; };
  options.onModelSettings = [] {};
  options.onOpenMedia = [](OrderedJson) -> QCoro::Task<void> { co_return; };
  return options;
}

// The answer streamed into the chat page; prints the CPU seconds from the send until the whole
// answer is shown.
int chatBenchRunChat() {
  ChatBenchAssistant assistant;
  AiChatView view(chatBenchOptions(*assistant.coordinator));
  view.resize(960, 720);
  view.show();
  chatBenchSpin([] { return false; }, 300);
  const double start = chatBenchCpuSeconds();
  view.controller().input().setText(QStringLiteral("Tell me about tonight's films, at length."));
  QCoro::Task<void> sending = view.controller().send(false);
  std::optional<ChatBenchStallWatch> stalls(std::in_place);
  const bool ended = chatBenchSpin(
      [&] { return !assistant.coordinator->activeTurn() && !view.adapter().smoother().ticking(); },
      30000);
  const double stall = stalls->longestMs();
  stalls.reset();
  const double cpu = chatBenchCpuSeconds() - start;
  QCoro::waitFor(std::move(sending));
  const auto& turns = assistant.coordinator->turns();
  if (!ended || turns.isEmpty() || turns.back()->status != QLatin1String("completed")) {
    std::fprintf(stderr, "the answer did not complete\n");
    return 1;
  }
  // The whole answer is what the page shows in the end.
  bool whole = false;
  for (const AiTextMessage* message : view.findChildren<AiTextMessage*>())
    whole =
        whole || (!message->mine() && message->text() == chatBenchMarkdown() && !message->live());
  if (!whole) {
    std::fprintf(stderr, "the page does not show the whole answer\n");
    return 1;
  }
  std::printf("%.3f %.3f\n", cpu, stall);
  return 0;
}

// The same text at the same pace set as Markdown on a bare browser, at most once per 40 ms.
int chatBenchRunBare() {
  QTextBrowser browser;
  browser.resize(960, 720);
  browser.show();
  chatBenchSpin([] { return false; }, 300);
  const QList<QString> chunks = chatBenchChunks();
  const double start = chatBenchCpuSeconds();
  QString shown;
  int next = 0;
  QElapsedTimer clock;
  clock.start();
  qint64 lastSet = -1000;
  qsizetype setSize = 0;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    while (next < chunks.size() && clock.elapsed() >= next * 10) shown += chunks[next++];
    if (shown.size() == setSize || (clock.elapsed() - lastSet < 40 && next < chunks.size())) return;
    browser.setMarkdown(shown);
    setSize = shown.size();
    lastSet = clock.elapsed();
  });
  std::optional<ChatBenchStallWatch> stalls(std::in_place);
  timer.start(1);
  chatBenchSpin([&] { return next == chunks.size() && setSize == shown.size(); }, 30000);
  timer.stop();
  chatBenchSpin([] { return false; }, 50);
  const double stall = stalls->longestMs();
  std::printf("%.3f %.3f\n", chatBenchCpuSeconds() - start, stall);
  return 0;
}

QList<ModelMessage> chatBenchStoredTurn(int n) {
  ModelMessage user;
  user.id = newRowId();
  user.role = QStringLiteral("user");
  user.text = QStringLiteral("What should I watch after film %1?").arg(n);
  ModelMessage answer = ModelMessage::assistant(
      QStringLiteral("Try **Film %1**. It is:\n\n- quiet and well shot\n- under two hours\n\n"
                     "Its sequel is in your library as well.")
          .arg(n + 1));
  answer.id = QStringLiteral("t%1:response:0").arg(n);
  return {user, answer};
}

// Prints the milliseconds from selecting the stored conversation to its last screen.
int chatBenchRunHistory() {
  ChatBenchAssistant assistant;
  for (int n = 0; n < kStoredTurns; ++n)
    QCoro::waitFor(assistant.store->saveTurn(QStringLiteral("t%1").arg(n, 3, 10, QLatin1Char('0')),
                                             QStringLiteral("completed"), chatBenchStoredTurn(n),
                                             std::nullopt, 100));
  const QString conversation = assistant.store->conversationId();
  assistant.store->createConversation();
  assistant.coordinator->selectConversation(assistant.store->conversationId());
  AiChatView view(chatBenchOptions(*assistant.coordinator));
  view.resize(960, 720);
  view.show();
  chatBenchSpin([] { return false; }, 300);
  QElapsedTimer clock;
  clock.start();
  const double cpuStart = chatBenchThreadMs();
  assistant.coordinator->selectConversation(conversation);
  const QString last = QStringLiteral("t%1:response:0").arg(kStoredTurns - 1);
  const bool shown = chatBenchSpin(
      [&] {
        QWidget* entry = view.list()->entry(last);
        return entry && entry->isVisible() && view.list()->distanceToEnd() == 0;
      },
      10000);
  // The frame the user sees.
  view.repaint();
  const double ms = double(clock.nsecsElapsed()) / 1e6;
  const double cpu = chatBenchThreadMs() - cpuStart;
  if (!shown) {
    std::fprintf(stderr, "the last turn was not shown\n");
    return 1;
  }
  std::printf("%.3f %.3f\n", ms, cpu);
  return 0;
}

// The numbers a child printed on its last line (none when it failed).
QList<double> chatBenchChildFigures(const QString& mode, const test::XvfbDisplay& xvfb) {
  QProcess child;
  child.setProcessEnvironment(xvfb.childEnvironment());
  child.start(QCoreApplication::applicationFilePath(), {mode});
  if (!child.waitForFinished(120000) || child.exitCode() != 0) {
    child.kill();
    child.waitForFinished(5000);
    std::fprintf(stderr, "%s run failed: %s\n", qPrintable(mode),
                 child.readAllStandardError().constData());
    return {};
  }
  const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
  QList<double> figures;
  if (!lines.isEmpty())
    for (const QByteArray& field : lines.last().split(' ')) figures << field.toDouble();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    QApplication app(argc, argv);
    const QString mode = QString::fromLocal8Bit(argv[1]);
    if (mode == QLatin1String("chat")) return chatBenchRunChat();
    if (mode == QLatin1String("bare")) return chatBenchRunBare();
    return chatBenchRunHistory();
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication app(argc, argv);
  const QString reason = test::XvfbDisplay::unavailableReason();
  if (!reason.isEmpty()) {
    std::printf("skipped: %s\n", qPrintable(reason));
    return 0;
  }
  test::XvfbDisplay xvfb(QStringLiteral("1280x800x24"));
  if (!xvfb.start()) {
    std::fprintf(stderr, "Xvfb: %s\n", qPrintable(xvfb.error()));
    return 1;
  }
  std::vector<double> bare, chat, bareStall, chatStall, history, historyCpu;
  for (int round = 0; round < 3; ++round) {
    const QList<double> b = chatBenchChildFigures(QStringLiteral("bare"), xvfb);
    bare.push_back(b.size() == 2 ? b[0] : -1);
    bareStall.push_back(b.size() == 2 ? b[1] : -1);
    const QList<double> c = chatBenchChildFigures(QStringLiteral("chat"), xvfb);
    chat.push_back(c.size() == 2 ? c[0] : -1);
    chatStall.push_back(c.size() == 2 ? c[1] : -1);
    const QList<double> opened = chatBenchChildFigures(QStringLiteral("history"), xvfb);
    history.push_back(opened.size() == 2 ? opened[0] : -1);
    historyCpu.push_back(opened.size() == 2 ? opened[1] : -1);
  }
  for (const auto* runs : {&bare, &chat, &history, &historyCpu})
    for (double value : *runs)
      if (value <= 0) return 1;
  const double b = bench::median(bare), c = bench::median(chat), h = bench::median(history);
  std::printf(
      "CPU for a %d-character answer in %d chunks over 4 s: bare QTextBrowser %.3f s, "
      "chat page %.3f s (medians of %zu)\n",
      kAnswerLength, kChunks, b, c, chat.size());
  std::printf("ratio chat/bare: %.2f (goal: at most 1.30)\n", c / b);
  std::printf(
      "longest UI stall while it streams: chat page %.1f ms (goal: at most 33 ms), bare "
      "QTextBrowser coalesced to one setMarkdown per 40 ms %.1f ms (medians of %zu)\n",
      bench::median(chatStall), bench::median(bareStall), chatStall.size());
  std::printf(
      "a stored %d-turn conversation to its last screen: %.1f ms (goal: under 300 ms), "
      "of which %.1f ms CPU on the UI thread\n",
      kStoredTurns, h, bench::median(historyCpu));
  return 0;
}
