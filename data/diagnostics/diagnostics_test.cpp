#include "data/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "core/capabilities/plugin_exception.h"
#include "data/diagnostics/crash_report_client.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

using test::run;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

// A loopback HTTP listener that keeps every request and answers 200 (or nothing, when silent).
class ReportListener {
 public:
  struct Request {
    QByteArray head;
    Json body;
  };

  explicit ReportListener(bool silent = false) : silent_(silent) {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (auto* socket = server_.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
          buffer->append(socket->readAll());
          const int end = buffer->indexOf("\r\n\r\n");
          if (end < 0) return;
          const QByteArray head = buffer->left(end);
          qsizetype length = 0;
          for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
              length = line.mid(15).trimmed().toLongLong();
          }
          if (buffer->size() < end + 4 + length) return;
          requests.push_back({head, Json::parse(buffer->mid(end + 4, length).toStdString())});
          buffer->clear();
          if (!silent_)
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
        });
      }
    });
  }

  QString endpoint() const {
    return QStringLiteral("http://%1@127.0.0.1:%2/42").arg(kKey).arg(server_.serverPort());
  }

  std::vector<Request> requests;

 private:
  bool silent_;
  QTcpServer server_;
};

// Sets the endpoint and crash-record place for one test and forgets the engine afterwards.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diagnostics::resetForTesting();
    qputenv("CDL_CRASH_STATE_DIR", dir_.path().toUtf8());
    setDiagnosticsAnalyticsSink([this](QString event, QVariantMap properties) {
      events.push_back({event, properties});
    });
  }
  void TearDown() override {
    diagnostics::resetForTesting();
    setDiagnosticsAnalyticsSink({});
    qunsetenv("CDL_CRASH_REPORT_DSN");
    qunsetenv("CDL_CRASH_STATE_DIR");
  }
  void useEndpoint(const QString& endpoint) { qputenv("CDL_CRASH_REPORT_DSN", endpoint.toUtf8()); }

  QTemporaryDir dir_ = test::makeTempDir();
  std::vector<std::pair<QString, QVariantMap>> events;
};

const Json* findCrumb(const Json& report, const std::string& category, const std::string& message) {
  for (const auto& crumb : report["breadcrumbs"]["values"]) {
    if (crumb["category"] == category && crumb["message"] == message) return &crumb;
  }
  return nullptr;
}

QCoro::Task<void> playerBody() {
  recordDiagnosticBreadcrumb("player_view", "disposing", {{"active", true}, {"status", "playing"}});
  recordDiagnosticBreadcrumb("playback", "open", {{"engine_role", "custom"}, {"media_epoch", 3}});
  // Engine texts can quote a stream address with its credentials and token.
  co_await reportDiagnostic(
      std::make_exception_ptr(std::runtime_error(
          "decoder lost: http://u:pw@127.0.0.1:4711/0123456789abcdef0123456789abcdef/a.mkv?k=1")),
      DiagnosticRole::background, "inner()\nouter()");
}

TEST_F(DiagnosticsTest, ReportCarriesBreadcrumbsRoleTagAndGoesToTheStoreEndpoint) {
  ReportListener listener;
  useEndpoint(listener.endpoint());
  run(runWithDiagnostics(DiagnosticRole::player, &playerBody));
  EXPECT_EQ(engineDiagnosticRole(), DiagnosticRole::player);
  ASSERT_EQ(listener.requests.size(), 1u);
  const auto& request = listener.requests[0];
  EXPECT_TRUE(request.head.startsWith("POST /api/42/store/ HTTP/1.1"));
  EXPECT_TRUE(request.head.contains(QByteArray("key=") + kKey));
  const Json& report = request.body;

  // The role given to reportDiagnostic wins over the engine's.
  EXPECT_EQ(report["tags"]["engine_role"], "background");
  EXPECT_EQ(report["environment"], "production");
  EXPECT_FALSE(report.contains("release"));
  EXPECT_FALSE(report.contains("dist"));
  const Json& exception = report["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "std::runtime_error");
  EXPECT_EQ(exception["value"], "decoder lost: http://127.0.0.1:4711/<token>/a.mkv");
  EXPECT_EQ(exception["stacktrace"]["frames"][0]["function"], "outer()");

  const auto& crumbs = report["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 3u);
  EXPECT_EQ(crumbs[0]["category"], "cinderlux.engine");
  const Json* view = findCrumb(report, "cinderlux.player_view", "disposing");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ((*view)["data"],
            (Json{{"engine_role", "player"}, {"active", true}, {"status", "playing"}}));
  EXPECT_EQ((*view)["level"], "info");
  const Json* open = findCrumb(report, "cinderlux.playback", "open");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ((*open)["data"]["engine_role"], "custom");

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "$exception");
  EXPECT_EQ(events[0].second.value("error_type"), "std::runtime_error");
  EXPECT_EQ(events[0].second.value("engine_role"), "player");
}

TEST_F(DiagnosticsTest, HookNamesReportsWithoutExceptionsException) {
  diagnostics::resetForTesting();
  const Json reports[] = {Json::object(), Json{{"exception", {{"values", Json::array()}}}},
                          Json{{"exception", nullptr}}};
  for (const auto& report : reports) {
    SCOPED_TRACE(report.dump());
    events.clear();
    auto kept = diagnostics::beforeSend(report);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, report);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second.value("error_type"), "Exception");
  }
}

struct LogCapture {
  LogCapture() {
    messages().clear();
    previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& m) { messages().push_back(m); });
  }
  ~LogCapture() { qInstallMessageHandler(previous); }
  static QStringList& messages() {
    static QStringList list;
    return list;
  }
  qsizetype count(const QString& text) const { return messages().count(text); }
  QtMessageHandler previous;
};

int gBodyRuns = 0;
QCoro::Task<void> countingBody() {
  ++gBodyRuns;
  recordDiagnosticBreadcrumb("engine", "ignored");
  co_await reportDiagnostic(std::make_exception_ptr(std::runtime_error("x")), DiagnosticRole::main);
}

TEST_F(DiagnosticsTest, UnavailableClientLetsStartUpContinueAndSaysSoOnce) {
  const char* broken[] = {"not a url",
                          "https://host/42",
                          "https://short@host/42",
                          "ftp://0123456789abcdef0123456789abcdef@host/42",
                          "http://0123456789abcdef0123456789abcdef@example.org/42",
                          "https://0123456789abcdef0123456789abcdef@host/project"};
  for (const char* endpoint : broken) {
    SCOPED_TRACE(endpoint);
    diagnostics::resetForTesting();
    useEndpoint(QString::fromUtf8(endpoint));
    gBodyRuns = 0;
    LogCapture log;
    run(runWithDiagnostics(DiagnosticRole::main, &countingBody));
    EXPECT_EQ(gBodyRuns, 1);
    EXPECT_EQ(log.count("Diagnostics unavailable; continuing startup."), 1);
    EXPECT_FALSE(diagnosticsClientRunning());
  }
}

TEST_F(DiagnosticsTest, NoEndpointMeansNoClientAndNoMessage) {
  useEndpoint(QString());
  gBodyRuns = 0;
  LogCapture log;
  run(runWithDiagnostics(DiagnosticRole::main, &countingBody));
  EXPECT_EQ(gBodyRuns, 1);
  EXPECT_FALSE(diagnosticsClientRunning());
  EXPECT_EQ(log.count("Diagnostics unavailable; continuing startup."), 0);
}

QCoro::Task<void> failingBody() {
  throw PluginException(ErrorCode::notFound, "No support directory.", false);
  co_return;
}

TEST_F(DiagnosticsTest, BodyFailurePassesThroughUnchanged) {
  ReportListener listener;
  for (bool withClient : {true, false}) {
    SCOPED_TRACE(withClient);
    diagnostics::resetForTesting();
    useEndpoint(withClient ? listener.endpoint() : QString());
    LogCapture log;
    EXPECT_EQ(
        test::pluginFailure([&] { run(runWithDiagnostics(DiagnosticRole::main, &failingBody)); }),
        (std::pair<QString, QString>{"notFound", "No support directory."}));
    EXPECT_EQ(log.count("Diagnostics unavailable; continuing startup."), 0);
  }
  // With the client, the unhandled failure was reported before it went on.
  ASSERT_EQ(listener.requests.size(), 1u);
  EXPECT_EQ(listener.requests[0].body["exception"]["values"][0]["type"], "cdl::PluginException");
  EXPECT_EQ(listener.requests[0].body["tags"]["engine_role"], "main");
}

QCoro::Task<void> quickReport() {
  co_await reportDiagnostic(std::make_exception_ptr(std::logic_error("late")),
                            DiagnosticRole::main);
}

TEST_F(DiagnosticsTest, ReportGivesUpWaitingOnASilentServer) {
  ReportListener listener(/*silent=*/true);
  useEndpoint(listener.endpoint());
  QElapsedTimer timer;
  timer.start();
  run(runWithDiagnostics(DiagnosticRole::background, &quickReport));
  EXPECT_GE(timer.elapsed(), 1500);
  EXPECT_LT(timer.elapsed(), 15000);
  EXPECT_EQ(listener.requests.size(), 1u);
}

QCoro::Task<void> emptyBody() { co_return; }

TEST_F(DiagnosticsTest, NativeCrashIsRecordedAndReportedAtTheNextStart) {
  const QString record = diagnostics::nativeCrashRecordFile();
  // Forked, so the child writes where this test looks.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        // A handler that was there before and ends the process with abort(), as a sanitizer's
        // or a library's does: the record still names the crash, not the abort.
        struct sigaction aborting;
        std::memset(&aborting, 0, sizeof(aborting));
        aborting.sa_handler = [](int) { std::abort(); };
        ::sigaction(SIGSEGV, &aborting, nullptr);
        diagnostics::installNativeCrashHandler(record);
        std::raise(SIGSEGV);
      },
      "");
  QFile file(record);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "signal 11 SIGSEGV\n");
  file.close();

  ReportListener listener;
  useEndpoint(listener.endpoint());
  run(runWithDiagnostics(DiagnosticRole::main, &emptyBody));
  ASSERT_TRUE(test::waitUntil([&] { return listener.requests.size() == 1; }));
  const Json& exception = listener.requests[0].body["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "NativeCrash");
  EXPECT_EQ(exception["value"], "signal 11 SIGSEGV");
  EXPECT_EQ(diagnostics::takePendingNativeCrash(record), std::nullopt);
}

TEST(RedactAddresses, KeepsOnlyWhatIsSafeToReport) {
  const std::pair<const char*, const char*> cases[] = {
      {"open failed: http://127.0.0.1:4711/0123456789abcdef0123456789abcdef0123456789abcdef"
       "0123456789abcdef/Movie%20One.mkv (403)",
       "open failed: http://127.0.0.1:4711/<token>/Movie%20One.mkv (403)"},
      {"smb://alice:secret@nas/share/a.mkv", "smb://nas/share/a.mkv"},
      {"https://cdn.example/v.mp4?X-Amz-Signature=abc&k=1#t=3 and ftp://u@h/x",
       "https://cdn.example/v.mp4 and ftp://h/x"},
      {"no address here", "no address here"},
      {"file:///home/me/a.mkv", "file:///home/me/a.mkv"}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(redactAddresses(QString::fromUtf8(text)).toStdString(), expected);
  }
}

}  // namespace
}  // namespace cdl
