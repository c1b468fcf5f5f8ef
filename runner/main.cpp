#include <QApplication>
#include <clocale>

#include "app/app_entry.h"
#include "app/player_window/player_window_entry.h"
#include "platform/channels/window_processes.h"
#include "runner/engine_window.h"
#include "runner/picture_in_picture_channel.h"
#include "runner/player_window_channel.h"
#include "runner/screen_awake_channel.h"
#include "app/ui_stall_log.h"

int main(int argc, char** argv) {
  // A player window's libmpv is its longest step: what it needs is read while Qt starts.
  cdl::readPlayerWindowEngineAhead(cdl::runner::commandLineArguments(argc, argv));
  // The stall log (when asked for) sees each event the application delivers.
  cdl::StallWatchingApplication application(argc, argv);
  // libmpv refuses other numeric locales.
  std::setlocale(LC_NUMERIC, "C");

  cdl::runner::EngineProject project;
  project.entrypointArguments = cdl::runner::commandLineArguments(argc, argv);
  project.playerWindow = !project.entrypointArguments.isEmpty() &&
                         project.entrypointArguments.first() == cdl::kPlayerWindowArgument;
  // The main window starts player windows; a player window's facility is its link to the main
  // window, made by its entry.
  std::unique_ptr<cdl::platform::ProcessMultiWindow> windows;
  if (!project.playerWindow) {
    windows = std::make_unique<cdl::platform::ProcessMultiWindow>();
    cdl::platform::MultiWindow::setInstance(windows.get());
  }
  project.entrypoint = [](cdl::platform::Engine* engine) {
    cdl::startApplication(engine->arguments());
  };

  cdl::startUiStallLogIfAsked(project.playerWindow ? QStringLiteral("player")
                                                   : QStringLiteral("main"));
  int code = 1;
  {
    cdl::runner::EngineWindow window(std::move(project));
    if (window.openWindow(QStringLiteral("Cinderlux"), QPoint(10, 10), QSize(1280, 720))) {
      window.setQuitOnClose(true);
      code = QApplication::exec();
    }
    cdl::runner::ScreenAwakeTable::instance().clear();
    cdl::runner::PictureInPictureTable::instance().clear();
    cdl::runner::PlayerWindowTable::instance().clear();
  }
  cdl::platform::MultiWindow::setInstance(nullptr);
  return code;
}
