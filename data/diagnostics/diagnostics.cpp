#include "data/diagnostics/diagnostics.h"

#include <QApplication>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cxxabi.h>
#include <cstdio>
#include <memory>
#include <typeinfo>

#include "core/util/logging.h"
#include "data/diagnostics/crash_report_client.h"

#ifndef CDL_CRASH_REPORT_DSN
#define CDL_CRASH_REPORT_DSN ""
#endif

namespace cdl {

namespace {

constexpr int kReportWaitMs = 2000;

struct EngineDiagnostics {
  std::optional<DiagnosticRole> role;
  // Shared so a send in flight keeps the client alive.
  std::shared_ptr<diagnostics::CrashReportClient> client;
  DiagnosticsAnalyticsSink analyticsSink;
};

EngineDiagnostics& engine() {
  static EngineDiagnostics state;
  return state;
}

QString demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                              std::free);
  return QString::fromUtf8(status == 0 && text ? text.get() : name);
}

// Type name and message of an exception.
std::pair<QString, QString> describe(std::exception_ptr error) {
  if (!error) return {QStringLiteral("Exception"), QString()};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return {demangled(typeid(e).name()), redactAddresses(QString::fromUtf8(e.what()))};
  } catch (...) {  // describes any exception, by its type when it is no std::exception
    const std::type_info* type = abi::__cxa_current_exception_type();
    return {type ? demangled(type->name()) : QStringLiteral("Exception"), QString()};
  }
}

QCoro::Task<void> sendReport(Json report) {
  auto client = engine().client;
  if (!client) co_return;
  co_await client->send(std::move(report), kReportWaitMs);
}

QCoro::Task<void> startEngine(std::function<QCoro::Task<void>()> body) {
  recordDiagnosticBreadcrumb(QStringLiteral("engine"), QStringLiteral("Code entry point started"));
  co_await body();
}

// Sets the client up and then runs the body, like a client that is handed an application runner.
QCoro::Task<void> startClientAndRun(DiagnosticRole role, QString endpointText,
                                    std::function<QCoro::Task<void>()> body, bool* bodyStarted) {
  auto endpoint = diagnostics::CrashReportEndpoint::parse(endpointText);
  auto client = std::make_shared<diagnostics::CrashReportClient>(std::move(endpoint),
                                                                 diagnostics::beforeSend);
  client->setTag(QStringLiteral("engine_role"), diagnosticRoleName(role));
  engine().client = std::move(client);

  if (role == DiagnosticRole::main) {
    // A crash of the last run is reported now; the handler then guards this run.
    const QString recordFile = diagnostics::nativeCrashRecordFile();
    if (auto crash = diagnostics::takePendingNativeCrash(recordFile)) {
      sendReport(engine().client->makeErrorReport(QStringLiteral("NativeCrash"), *crash, {}));
    }
    diagnostics::installNativeCrashHandler(recordFile);
  }

  *bodyStarted = true;
  std::exception_ptr failure;
  try {
    co_await startEngine(std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // An unhandled start-up failure is reported, then passed on unchanged.
    const auto described = describe(failure);
    if (auto client = engine().client) {
      Json report = client->makeErrorReport(described.first, described.second, {});
      co_await client->send(std::move(report), kReportWaitMs);
    }
    std::rethrow_exception(failure);
  }
}

}  // namespace

QString redactAddresses(const QString& text) {
  static const QRegularExpression address(QStringLiteral("[A-Za-z][A-Za-z0-9+.-]*://[^\\s\"'<>]+"));
  static const QRegularExpression token(QStringLiteral("^[0-9A-Fa-f]{32,}$"));
  QString out;
  qsizetype from = 0;
  for (auto it = address.globalMatch(text); it.hasNext();) {
    const auto match = it.next();
    out += text.mid(from, match.capturedStart() - from);
    from = match.capturedEnd();
    const QString found = match.captured();
    const qsizetype schemeEnd = found.indexOf(QStringLiteral("://")) + 3;
    QString rest = found.mid(schemeEnd);
    // Cut query and fragment, then the user info before the host.
    if (const qsizetype cut = rest.indexOf(QRegularExpression(QStringLiteral("[?#]"))); cut >= 0) {
      rest.truncate(cut);
    }
    const qsizetype slash = rest.indexOf(u'/');
    QString authority = slash < 0 ? rest : rest.left(slash);
    QString path = slash < 0 ? QString() : rest.mid(slash);
    if (const qsizetype at = authority.lastIndexOf(u'@'); at >= 0)
      authority = authority.mid(at + 1);
    QStringList segments = path.split(u'/');
    for (QString& segment : segments) {
      if (token.match(segment).hasMatch()) segment = QStringLiteral("<token>");
    }
    out += found.left(schemeEnd) + authority + segments.join(u'/');
  }
  out += text.mid(from);
  return out;
}

QString diagnosticRoleName(DiagnosticRole role) {
  switch (role) {
    case DiagnosticRole::main:
      return QStringLiteral("main");
    case DiagnosticRole::player:
      return QStringLiteral("player");
    case DiagnosticRole::background:
      return QStringLiteral("background");
  }
  return QStringLiteral("main");
}

std::optional<DiagnosticRole> engineDiagnosticRole() { return engine().role; }

bool diagnosticsClientRunning() { return engine().client != nullptr; }

QCoro::Task<bool> sendUserFeedback(QString message, QString name, QString email) {
  // Shared: the client stays alive while the feedback is in flight.
  std::shared_ptr<diagnostics::CrashReportClient> client = engine().client;
  if (!client) co_return false;
  QCoro::Task<bool> sending =
      client->sendFeedback(std::move(message), std::move(name), std::move(email), 15000);
  co_return co_await std::move(sending);
}

void diagnostics::startClientForTesting(const QString& endpoint) {
  engine().client = std::make_shared<CrashReportClient>(CrashReportEndpoint::parse(endpoint));
}

void setDiagnosticsAnalyticsSink(DiagnosticsAnalyticsSink sink) {
  engine().analyticsSink = std::move(sink);
}

QCoro::Task<void> runWithDiagnostics(DiagnosticRole role, std::function<QCoro::Task<void>()> body) {
  // The toolkit is up before any engine body runs (the runner or the test main made it).
  Q_ASSERT(QCoreApplication::instance());
  engine().role = role;
  if (engine().client) {
    co_await startEngine(std::move(body));
    co_return;
  }
  const QString endpoint = diagnostics::configuredEndpoint();
  if (endpoint.trimmed().isEmpty()) {
    co_await startEngine(std::move(body));
    co_return;
  }

  bool bodyStarted = false;
  std::exception_ptr failure;
  try {
    co_await startClientAndRun(role, endpoint, body, &bodyStarted);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (bodyStarted) std::rethrow_exception(failure);

  engine().client.reset();
  CDL_DEBUG("diagnostics") << "Diagnostics unavailable; continuing startup.";
  co_await startEngine(std::move(body));
}

QCoro::Task<void> reportDiagnostic(std::exception_ptr error, DiagnosticRole role, QString stack) {
  try {
    auto client = engine().client;
    if (!client) co_return;
    const auto described = describe(error);
    Json report =
        client->makeErrorReport(described.first, described.second, stack,
                                {{QStringLiteral("engine_role"), diagnosticRoleName(role)}});
    co_await client->send(std::move(report), kReportWaitMs);
  } catch (const std::exception& e) {
    CDL_WARN("diagnostics") << "Diagnostic report failed:" << e.what();
  }
}

void recordDiagnosticBreadcrumb(const QString& area, const QString& message,
                                const QVariantMap& data) {
  try {
    auto* client = engine().client.get();
    if (!client) return;
    OrderedJson map = OrderedJson::object();
    if (engine().role) map["engine_role"] = toStd(diagnosticRoleName(*engine().role));
    for (auto it = data.begin(); it != data.end(); ++it)
      map[toStd(it.key())] = OrderedJson::parse(variantToJson(it.value()).dump());
    client->addBreadcrumb(QStringLiteral("cinderlux.") + area, message, map);
  } catch (const std::exception& e) {
    CDL_WARN("diagnostics") << "Breadcrumb not recorded:" << e.what();
  }
}

namespace diagnostics {

QString configuredEndpoint() {
  if (qEnvironmentVariableIsSet("CDL_CRASH_REPORT_DSN"))
    return qEnvironmentVariable("CDL_CRASH_REPORT_DSN");
  return QStringLiteral(CDL_CRASH_REPORT_DSN);
}

std::optional<Json> beforeSend(Json report) {
  QString type = QStringLiteral("Exception");
  auto exception = report.find("exception");
  if (exception != report.end() && exception->is_object()) {
    auto values = exception->find("values");
    if (values != exception->end() && values->is_array() && !values->empty()) {
      if (auto name = jsonString(values->front(), "type"); name && !name->isEmpty()) type = *name;
    }
  }
  QVariantMap properties{{QStringLiteral("error_type"), type}};
  if (engine().role) properties[QStringLiteral("engine_role")] = diagnosticRoleName(*engine().role);
  if (engine().analyticsSink) {
    try {
      engine().analyticsSink(QStringLiteral("$exception"), properties);
    } catch (const std::exception& e) {
      CDL_WARN("diagnostics") << "Exception event not captured:" << e.what();
    }
  }
  return report;
}

QString nativeCrashRecordFile() {
  QString dir = qEnvironmentVariable("CDL_CRASH_STATE_DIR");
  if (dir.isEmpty())
    dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
          QStringLiteral("/crash-reports");
  return dir + QStringLiteral("/native-crash.txt");
}

void resetForTesting() {
  uninstallNativeCrashHandler();
  engine().client.reset();
  engine().role.reset();
}

}  // namespace diagnostics

}  // namespace cdl
