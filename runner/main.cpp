#include <QApplication>
#include <clocale>

#include "app/app_entry.h"
#include "runner/engine_window.h"
#include "runner/picture_in_picture_channel.h"
#include "runner/screen_awake_channel.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // libmpv refuses other numeric locales.
  std::setlocale(LC_NUMERIC, "C");

  cdl::runner::EngineProject project;
  project.entrypointArguments = cdl::runner::commandLineArguments(argc, argv);
  project.entrypoint = [](cdl::platform::Engine* engine) {
    cdl::startApplication(engine->arguments());
  };

  int code = 1;
  {
    cdl::runner::EngineWindow window(std::move(project));
    if (window.openWindow(QStringLiteral("Cinderlux"), QPoint(10, 10), QSize(1280, 720))) {
      window.setQuitOnClose(true);
      code = QApplication::exec();
    }
    cdl::runner::ScreenAwakeTable::instance().clear();
    cdl::runner::PictureInPictureTable::instance().clear();
  }
  return code;
}
