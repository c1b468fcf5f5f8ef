// A full library scan of a generated 100 000-file local tree against `find` over the same tree.
// Prints files per second and the ratio of the scan's time to find's; the goal is at most 10x.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <exception>

#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_service.h"
#include "platform/secure_store/secure_storage.h"

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

void makeTree(const QString& root) {
  for (int folder = 0; folder < kFolders; ++folder) {
    const QString path = QStringLiteral("%1/Show %2/Season %3")
                             .arg(root)
                             .arg(folder / 10, 3, 10, QLatin1Char('0'))
                             .arg(folder % 10);
    QDir().mkpath(path);
    const QByteArray base = QFile::encodeName(path);
    for (int file = 0; file < kFilesPerFolder; ++file) {
      char name[64];
      std::snprintf(name, sizeof name, "/Episode %03d.mkv", file);
      const int fd = ::open((base + name).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
}

double findSeconds(const QString& root) {
  QElapsedTimer timer;
  timer.start();
  QProcess find;
  find.start(QStringLiteral("find"), {root, QStringLiteral("-type"), QStringLiteral("f")});
  find.waitForFinished(-1);
  const qsizetype lines = find.readAllStandardOutput().count('\n');
  const double seconds = timer.nsecsElapsed() / 1e9;
  std::printf("find: %lld files in %.3f s\n", static_cast<long long>(lines), seconds);
  return seconds;
}

QCoro::Task<void> scanOnce(QString directory, QString root, double* seconds, int* files,
                           std::exception_ptr* error) {
  try {
    cdl::LibraryService::OpenOptions options;
    options.directory = directory;
    options.watchExternalChanges = false;
    auto service = co_await cdl::LibraryService::open(options);
    auto* scanner = new cdl::LibraryScanner(*service);
    cdl::SourceManagerOptions managerOptions;
    managerOptions.openConfiguration = [directory]() {
      return std::make_unique<cdl::SourceConfigurationService>(
          cdl::ConfigurationDatabase::openAt(directory));
    };
    managerOptions.secureStorage = std::make_shared<cdl::platform::MemorySecureStorage>();
    cdl::SourceManager manager(managerOptions);
    cdl::SourceConfig config;
    config.id = QStringLiteral("bench");
    config.kind = cdl::SourceKind::local;
    config.name = QStringLiteral("Bench");
    config.address = root;
    co_await manager.save(config, QString());
    const QString id =
        co_await scanner->addFileSourceAsync(config.id, QStringLiteral("Bench"), std::nullopt);
    QObject::connect(scanner, &cdl::LibraryScanner::scanProgress,
                     [files](const QString&, int count) { *files = count; });
    QElapsedTimer timer;
    timer.start();
    co_await scanner->scan(id, &manager);
    *seconds = timer.nsecsElapsed() / 1e9;
    co_await manager.dispose();
    service->close();
  } catch (...) {
    *error = std::current_exception();
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  dir.setAutoRemove(qEnvironmentVariableIsEmpty("CDL_BENCH_KEEP"));
  const QString root = dir.path() + QStringLiteral("/media");
  if (!dir.autoRemove()) std::printf("kept in %s\n", qPrintable(dir.path()));
  std::printf("generating %d files in %d folders...\n", kFolders * kFilesPerFolder, kFolders);
  makeTree(root);
  const double find = findSeconds(root);

  double seconds = 0;
  int files = 0;
  std::exception_ptr error;
  QCoro::waitFor(scanOnce(dir.path(), root, &seconds, &files, &error));
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "scan failed: %s\n", e.what());
    }
    return 1;
  }
  const double again = findSeconds(root);
  const double reference = std::min(find, again);
  std::printf("scan: %d files in %.3f s = %.0f files/s\n", files, seconds, files / seconds);
  std::printf("ratio scan/find: %.1fx (goal <= 10x)\n", seconds / reference);
  return 0;
}
