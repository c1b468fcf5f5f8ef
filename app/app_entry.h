#pragma once

#include <QCoroTask>
#include <QStringList>

#include <functional>

#include "data/diagnostics/diagnostics.h"

namespace cdl {

// The role of an engine: player for a player window (first argument exactly "multi_window"),
// main for everything else.
DiagnosticRole engineRoleFor(const QStringList& arguments);

// The application's entry for one engine: decides the role from the arguments and runs the
// start-up inside crash reporting. Failures of the directory, environment and player-window
// steps are passed on, and no root view is shown then.
QCoro::Task<void> appMain(QStringList arguments);

// Starts appMain without waiting; a failure is logged, never thrown.
void startApplication(QStringList arguments);

// The main window's preparation before its root view: experience flag, appearance preferences,
// analytics and the analytics bridge for player windows. Never fails the start-up.
QCoro::Task<void> prepareMainWindow();

// Replaces prepareMainWindow for tests (empty restores it).
void setPrepareMainWindowForTesting(std::function<QCoro::Task<void>()> steps);

}  // namespace cdl
