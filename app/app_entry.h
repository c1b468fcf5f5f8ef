#pragma once

#include <QCoroTask>
#include <QStringList>

namespace cdl {

// The application's entry for one engine: decides the role from the arguments and starts up.
QCoro::Task<void> appMain(QStringList arguments);

// Starts appMain without waiting; a failure is logged, never thrown.
void startApplication(QStringList arguments);

}  // namespace cdl
