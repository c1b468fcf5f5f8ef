#pragma once

#include <QCoroTask>
#include <QString>

namespace cdl {

// Lets a task run to its end with nobody awaiting it. A failure would otherwise be lost: it is
// logged as a warning of area "async": "<context> failed: <what>".
void detach(QCoro::Task<void> task, QString context);

}  // namespace cdl
