/*
 * Runs GoogleTest under one QApplication.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <clocale>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // Must follow QApplication, whose constructor adopts the environment's locale on Unix.
  std::setlocale(LC_NUMERIC, "C");
  return RUN_ALL_TESTS();
}
