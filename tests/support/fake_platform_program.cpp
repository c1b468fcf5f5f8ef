// The fake platform as a program of its own, for tests that run the real executable: serves on
// 127.0.0.1 until its standard input closes. Writes "origin" (the address to put in
// CDL_TEST_PLATFORM_ORIGIN) and "ca.pem" (for CDL_TEST_EXTRA_CA_FILE) into the folder it is given.
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <cstdio>

#include "tests/support/fake_platform.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  cdl::test::TestCa ca;
  if (!ca.error().isEmpty()) {
    std::fprintf(stderr, "%s\n", ca.error().toLocal8Bit().constData());
    return 1;
  }
  cdl::test::FakePlatform platform(ca);
  if (!platform.listen()) return 1;
  QFile::remove(folder.filePath("ca.pem"));
  if (!QFile::copy(ca.caFile(), folder.filePath("ca.pem"))) return 1;
  QFile origin(folder.filePath("origin"));
  if (!origin.open(QIODevice::WriteOnly)) return 1;
  origin.write(platform.origin().toString().toUtf8());
  origin.close();
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&app] {
    char buffer[256];
    if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) app.quit();
  });
  return app.exec();
}
