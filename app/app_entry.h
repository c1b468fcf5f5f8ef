#pragma once

#include <QCoroTask>
#include <QStringList>

#include <functional>
#include <optional>

#include "data/diagnostics/diagnostics.h"
#include "data/storage/server_environment.h"

namespace cdl {

// The role of an engine: player for a player window (first argument exactly "multi_window"),
// main for everything else.
DiagnosticRole engineRoleFor(const QStringList& arguments);

// The application's entry for one engine: decides the role from the arguments and runs the
// start-up inside crash reporting. Failures of the directory, environment and player-window
// steps are passed on, and no root view is shown then.
QCoro::Task<void> appMain(QStringList arguments);

// What every engine of the program settles before anything else: the server environment (the
// target given, else the saved one), the sync engine of every library it opens, and the test
// runs' extra certificate authority. Helper programs of the tests start the same way.
QCoro::Task<void> prepareEngineServices(std::optional<ServerTarget> target = std::nullopt);

// Starts appMain without waiting; a failure is logged, never thrown.
void startApplication(QStringList arguments);

// The main window's preparation before its root view: experience flag, appearance preferences,
// analytics and the analytics bridge for player windows. Never fails the start-up.
QCoro::Task<void> prepareMainWindow();

// Replaces prepareMainWindow for tests (empty restores it).
void setPrepareMainWindowForTesting(std::function<QCoro::Task<void>()> steps);

}  // namespace cdl
