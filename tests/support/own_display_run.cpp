/*
 * Brings up Xvfb, then openbox on it, then this same executable with a test filter, and collects
 * its exit code and merged output. Display, window manager and home are locals that outlive the
 * child and go in reverse order. A failed step returns at once with its error and exit code -1.
 */
#include "tests/support/own_display_run.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl::test {

DisplayTestRun runTestsOnOwnDisplay(const QString& filter, const QString& displayVariable,
                                    const QList<QPair<QString, QString>>& environment,
                                    int timeoutMs, const QString& screen) {
  DisplayTestRun run;
  XvfbDisplay xvfb(screen);
  if (!xvfb.start()) {
    run.error = xvfb.error();
    return run;
  }
  WindowManager openbox(xvfb.display());
  if (!openbox.start()) {
    run.error = openbox.error();
    return run;
  }
  // Only the name of makeTempDir()'s folder is used; QTemporaryDir appends its own random part to
  // it.
  QTemporaryDir home(makeTempDir().path() + QStringLiteral("-program"));
  QProcess inner;
  auto env = xvfb.childEnvironment();
  env.insert(displayVariable, xvfb.display());
  // Later inserts win: the caller's entries can replace the display variable, but not the home,
  // artifacts and language settings below.
  for (const auto& [name, value] : environment) env.insert(name, value);
  env.insert(QStringLiteral("CDL_TEST_ARTIFACTS"), artifactsDir());
  env.insert(QStringLiteral("HOME"), home.path());
  env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
  env.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
  env.insert(QStringLiteral("CDL_CRASH_REPORT_DSN"), QString());
  env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en"));
  env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
  env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
  inner.setProcessEnvironment(env);
  inner.setProcessChannelMode(QProcess::MergedChannels);
  inner.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=") + filter});
  if (!inner.waitForStarted(10000)) {
    run.error = QStringLiteral("the test process did not start");
    return run;
  }
  if (!waitUntil([&] { return inner.state() == QProcess::NotRunning; }, timeoutMs)) {
    inner.kill();
    inner.waitForFinished(10000);
    // No return here, so the log still carries what the child printed before it was killed.
    run.error = QStringLiteral("the test process did not end in time");
  }
  run.exitCode = inner.exitCode();
  run.log = QString::fromUtf8(inner.readAll());
  return run;
}

}  // namespace cdl::test
