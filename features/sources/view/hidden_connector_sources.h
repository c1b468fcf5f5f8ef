#pragma once

#include <QCoroTask>

class QWidget;

namespace cdl {

class SourceManager;

// The "Hidden sources" dialog: the offered sources hidden on this device, each with "Restore";
// completes when the dialog is closed. A failed restore leaves the source listed.
QCoro::Task<void> showHiddenConnectorSources(QWidget* context, SourceManager* sources);

// The height of the dialog's list for n hidden sources: min((n + 1) × 80, 400).
int hiddenSourcesBoxHeight(int hiddenCount);

}  // namespace cdl
