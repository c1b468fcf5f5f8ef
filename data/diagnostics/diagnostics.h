#pragma once

#include <QString>
#include <QVariantMap>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <optional>

#include "core/util/json.h"

namespace cdl {

// The role of an engine, or of a piece of work, in crash reports.
enum class DiagnosticRole { main, player, background };

// "main", "player", "background".
QString diagnosticRoleName(DiagnosticRole role);

// The role given to runWithDiagnostics in this engine; nullopt before.
std::optional<DiagnosticRole> engineDiagnosticRole();

// Runs an engine's start-up body inside crash reporting: stores the role, starts the crash-report
// client once (when an endpoint is configured) and awaits the body. If the client cannot start,
// the body still runs without it. A failure of the body reaches the caller unchanged.
QCoro::Task<void> runWithDiagnostics(DiagnosticRole role, std::function<QCoro::Task<void>()> body);

// Sends a caught error with its stack text, tagged with `role` (not the engine's role). Does
// nothing without a running client; waits at most 2 s; never throws. Callers need not await it.
QCoro::Task<void> reportDiagnostic(std::exception_ptr error, DiagnosticRole role,
                                   QString stack = {});

// Leaves a breadcrumb (category "cinderlux.<area>") that later reports carry; its data starts
// with engine_role unless `data` gives its own. Never throws.
void recordDiagnosticBreadcrumb(const QString& area, const QString& message,
                                const QVariantMap& data = {});

// Where the "$exception" event of every crash report goes (the analytics service sets it).
using DiagnosticsAnalyticsSink = std::function<void(QString event, QVariantMap properties)>;
void setDiagnosticsAnalyticsSink(DiagnosticsAnalyticsSink sink);

// The text with every address in it reduced to what is safe to report: user info, query and
// fragment removed, and long hexadecimal path segments (stream-gateway tokens) replaced by
// "<token>". Crash reports pass their message through it; so must every log line that quotes
// engine or source text.
QString redactAddresses(const QString& text);

// Whether the crash-report client runs in this engine.
bool diagnosticsClientRunning();
// Sends the user's written feedback through the running client (waits at most 15 s); false when
// no client runs or the service did not accept it. Never throws.
QCoro::Task<bool> sendUserFeedback(QString message, QString name, QString email);

namespace diagnostics {
// The endpoint setting: the CDL_CRASH_REPORT_DSN environment variable when set, else the build's
// value. Empty means no client: nothing leaves the machine.
QString configuredEndpoint();

// The hook every report passes before it is sent: mirrors it as the "$exception" analytics event.
std::optional<Json> beforeSend(Json report);

// File where the native crash handler records a fatal signal (the CDL_CRASH_STATE_DIR environment
// variable moves it).
QString nativeCrashRecordFile();

// Starts a client for an endpoint without running an engine body (tests only).
void startClientForTesting(const QString& endpoint);
// Forgets the engine role and stops the client (tests only).
void resetForTesting();
}  // namespace diagnostics

}  // namespace cdl
