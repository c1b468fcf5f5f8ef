#pragma once

#include <QList>
#include <QPair>
#include <QString>

namespace cdl::test {

// What a test process run on its own display printed, and how it ended.
struct DisplayTestRun {
  QString error;  // why the display, window manager or process could not start
  int exitCode = -1;
  QString log;
};
// Runs this test binary's tests matching `filter` in a child on a fresh Xvfb display with openbox,
// with a home of its own, in English, without crash reports. The child finds the display's name
// in `displayVariable` and gets the other `environment` entries as they are. `screen` is Xvfb's
// screen (width x height x depth).
DisplayTestRun runTestsOnOwnDisplay(const QString& filter, const QString& displayVariable,
                                    const QList<QPair<QString, QString>>& environment,
                                    int timeoutMs = 540000,
                                    const QString& screen = QStringLiteral("1600x1000x24"));

}  // namespace cdl::test
