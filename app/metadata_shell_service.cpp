/*
 * Keeps one MetadataRuntime behind the shell's service interface and hands its disposal to a
 * detached coroutine, so closing does not wait for it. The factory refuses to build without a
 * library or a source manager, and reads test overrides from the environment when it runs. The
 * certificate function stands apart from the class and changes the process-wide TLS default.
 */
#include "app/metadata_shell_service.h"

#include <QSslConfiguration>
#include <QUrl>

#include "core/async/detach.h"
#include "core/util/logging.h"

namespace cdl {

namespace {

// Takes the runtime by value so that the coroutine frame owns it until its dispose() has finished,
// even after the service itself is destroyed.
QCoro::Task<void> metadataShellDisposal(std::unique_ptr<MetadataRuntime> runtime) {
  QCoro::Task<void> disposing = runtime->dispose();
  co_await std::move(disposing);  // g++ 12: see docs/ARCHITECTURE.md
}

}  // namespace

MetadataShellService::MetadataShellService(LibraryService& library, SourceManager& sources,
                                           MetadataRuntime::Options options)
    : runtime_(std::make_unique<MetadataRuntime>(library, sources, std::move(options))) {}

MetadataShellService::~MetadataShellService() { dispose(); }

QCoro::Task<void> MetadataShellService::start() {
  if (!runtime_) co_return;
  QCoro::Task<void> starting = runtime_->start();
  co_await std::move(starting);  // g++ 12: see docs/ARCHITECTURE.md
}

// Moving runtime_ out leaves it null, which makes a second call, such as the destructor's after an
// explicit dispose(), do nothing, and a later start() return at once.
void MetadataShellService::dispose() {
  if (!runtime_) return;
  detach(metadataShellDisposal(std::move(runtime_)), QStringLiteral("metadata runtime disposal"));
}

AppShellFactories::Service MetadataShellService::factory() {
  return [](const ShellContext& context) -> std::unique_ptr<ShellService> {
    if (!context.library || !context.sources) return nullptr;
    MetadataRuntime::Options options;
    const QString origin = qEnvironmentVariable("CDL_TEST_TMDB_ORIGIN");
    if (!origin.isEmpty()) {
      LibraryService* library = context.library;
      SourceManager* sources = context.sources;
      // Captures copies of the two pointers and the origin, since the context reference and the
      // locals end with the factory call while this may run later.
      options.createRunner = [library, sources, origin] {
        MetadataQueueRunnerOptions runner;
        runner.tmdb.apiOrigin = QUrl(origin);
        runner.tmdb.cloudOrigin = QUrl(origin);
        return std::make_unique<MetadataQueueRunner>(*library, *sources, std::move(runner));
      };
      // A test's TMDB may come up within seconds: it need not wait a minute for the next probe.
      bool probeSet = false;
      const int probe = qEnvironmentVariableIntValue("CDL_TEST_NETWORK_PROBE_MS", &probeSet);
      // Unset, non-numeric, zero or negative values keep the default probe interval; "500" gives
      // 500 ms.
      if (probeSet && probe > 0) options.networkProbe = std::chrono::milliseconds(probe);
    }
    return std::make_unique<MetadataShellService>(*context.library, *context.sources,
                                                  std::move(options));
  };
}

void trustTestCertificateAuthority() {
  const QString file = qEnvironmentVariable("CDL_TEST_EXTRA_CA_FILE");
  if (file.isEmpty()) return;
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  if (!configuration.addCaCertificates(file, QSsl::Pem)) {
    CDL_WARN("shell") << "No certificate authority in" << file;
    return;
  }
  // The certificates were added to a copy, so they take effect only once it is installed as the
  // default. Connections that already took their configuration keep the old one.
  QSslConfiguration::setDefaultConfiguration(configuration);
  CDL_WARN("shell") << "Test run: also trusting the certificate authority in" << file;
}

}  // namespace cdl
