#include "runner/host_window.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace cdl::runner {
namespace {

// The window as the user last left it, then the same window opened again after a restart.
bool reopensMaximized(const QString& dir, bool maximise) {
  {
    HostWindow window;
    window.keepPlacement(WindowPlacement(dir));
    EXPECT_TRUE(window.openWindow(QStringLiteral("Cinderlux"), QPoint(10, 10), QSize(400, 300)));
    window.revealWindow();
    if (maximise)
      window.showMaximized();
    else
      window.showNormal();
    // Minimised last: it comes back as it was before.
    window.showMinimized();
  }
  HostWindow again;
  again.keepPlacement(WindowPlacement(dir));
  EXPECT_TRUE(again.openWindow(QStringLiteral("Cinderlux"), QPoint(10, 10), QSize(400, 300)));
  again.revealWindow();
  return again.isMaximized();
}

TEST(HostWindowPlacement, TheWindowComesBackMaximisedOnlyWhenItWasLeftSo) {
  QTemporaryDir dir;
  EXPECT_TRUE(reopensMaximized(dir.path(), true));
  EXPECT_FALSE(reopensMaximized(dir.path(), false));
  EXPECT_TRUE(reopensMaximized(dir.path(), true));

  // A file that does not read is a window never kept.
  QFile file(dir.filePath("window_state.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("{\"maximized\": tru");
  file.close();
  EXPECT_FALSE(WindowPlacement(dir.path()).maximized());
  HostWindow window;
  window.keepPlacement(WindowPlacement(dir.path()));
  ASSERT_TRUE(window.openWindow(QStringLiteral("Cinderlux"), QPoint(10, 10), QSize(400, 300)));
  window.revealWindow();
  EXPECT_FALSE(window.isMaximized());
}

}  // namespace
}  // namespace cdl::runner
