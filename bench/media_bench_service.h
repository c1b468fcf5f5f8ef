#pragma once

// The media processing service as the program runs it, for the media benchmarks: over a new
// library and storage root in a temporary folder, with the program's writer thread and a source
// manager, both started before anything is measured. Header only, like bench_stats.h.

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/sources/source_manager.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_write_worker.h"
#include "data/library/library_writer.h"
#include "data/sources/config/source_configuration_service.h"
#include "packages/media_binding/media_processor.h"
#include "platform/secure_store/secure_storage.h"

namespace cdl::bench {

inline const QString kMediaBenchLibrary = QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so");

inline QCoro::Task<std::optional<QString>> mediaBenchRoot(QString root) { co_return root; }

// Spins the main loop until done() holds.
template <typename Done>
void spinUntil(Done done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

struct MediaBenchService {
  QTemporaryDir dir;
  std::shared_ptr<LibraryWriteWorker> writer;
  MediaProcessor processor{kMediaBenchLibrary};
  std::unique_ptr<SourceManager> sources;
  std::unique_ptr<MediaProcessingService> service;

  ~MediaBenchService() {
    service.reset();
    writer->close();
    // The writer thread closes its connections after this; the folder goes once they are closed.
    sources.reset();
    QElapsedTimer closing;
    closing.start();
    while (closing.elapsed() < 10000 &&
           !QDir(dir.path()).entryList({"*-wal", "*-shm"}, QDir::Files | QDir::Hidden).isEmpty())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  MediaBenchService() {
    const QString path = dir.filePath("library.sqlite3");
    auto db = LibraryDatabase::openPath(path);
    LibraryDatabase::initialize(db, false);
    // The program's own writer thread: its commits wait on the disk, not the main thread.
    writer = std::make_shared<LibraryWriteWorker>(path, dir.filePath("configuration.sqlite3"));
    SourceManagerOptions options;
    const QString folder = dir.path();
    options.openConfiguration = [folder] {
      return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(folder));
    };
    options.openLibrary = [folder] { return LibraryDatabase::openIn(folder); };
    options.secureStorage = std::make_shared<platform::MemorySecureStorage>();
    sources = std::make_unique<SourceManager>(options);
    // A new storage root each time: caches start empty.
    const QString root = dir.filePath("media_processing");
    service = std::make_unique<MediaProcessingService>(
        LibraryDatabase::openPath(path), [root] { return mediaBenchRoot(root); }, sources.get(),
        nullptr, writer.get(), &processor);
    // The writer thread and the source manager start outside the measured runs, as they have
    // long started in the program by the time media is processed.
    auto nothing = [](LibraryWriteScope&) {};
    QCoro::waitFor(writer->write(nothing, false));
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
};

}  // namespace cdl::bench
