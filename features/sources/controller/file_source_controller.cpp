/*
 * Runs file-source changes against the library as coroutines and tells listeners when its own
 * state moves. Adding leads into the same path as a direct scan: scan() sets scanning_ and starts
 * a repeating timer whose ticks go through notify(), and stopScanning() ends both. The library is
 * held as a QPointer and tested before use, so a call made after it is destroyed does nothing or
 * returns a default.
 */
#include "features/sources/controller/file_source_controller.h"

#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "core/util/logging.h"

namespace cdl {

FileSourceController::FileSourceController(LibraryScanner* library, SourceManager* sources,
                                           QObject* parent)
    : QObject(parent), library_(library), sources_(sources) {}

FileSourceController::~FileSourceController() { dispose(); }

void FileSourceController::notify() {
  if (!disposed_) Q_EMIT changed();
}

void FileSourceController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // The ticking ends here, while a running scan keeps walking through its remaining ids.
  if (refresh_) refresh_->stop();
}

QCoro::Task<void> FileSourceController::add(QString connectionId, SourceEntry entry, QString name) {
  // The controller can be destroyed while the insert is awaited, so self is tested before a member
  // is touched again.
  QPointer<FileSourceController> self(this);
  if (!library_) co_return;
  std::optional<QString> root;
  if (!entry.ref.id.isEmpty()) root = entry.ref.id;
  QString id;
  bool added = false;
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<QString> adding = library_->addFileSourceAsync(connectionId, name, root, entry);
  try {
    id = co_await std::move(adding);
    added = true;
  } catch (const std::exception& e) {
    CDL_WARN("file-sources") << "Adding a file source failed:" << e.what();
  }
  if (!self) co_return;
  if (!added) {
    failure_ = FileSourceFailure::bind;
    notify();
    co_return;
  }
  // scan() drops the request while another scan runs; the new source is then stored but not
  // scanned.
  const QStringList ids{id};
  co_await scan(ids);
}

void FileSourceController::stopScanning() {
  if (refresh_) refresh_->stop();
  scanning_ = false;
  notify();
}

QCoro::Task<void> FileSourceController::scan(QStringList ids) {
  if (scanning_ || ids.isEmpty() || disposed_) co_return;
  QPointer<FileSourceController> self(this);
  scanning_ = true;
  failure_.reset();
  notify();
  // Created on the first scan and reused, so the timeout is connected once; connecting again per
  // scan would multiply the ticks.
  if (!refresh_) {
    refresh_ = new QTimer(this);
    refresh_->setInterval(kRefreshMs);
    connect(refresh_, &QTimer::timeout, this, &FileSourceController::notify);
  }
  refresh_->start();
  for (const QString& id : ids) {
    // If the library goes away between two ids the loop ends early, and stopScanning() still
    // clears scanning_.
    if (!self || !self->library_) break;
    // g++ 12: see docs/ARCHITECTURE.md
    QCoro::Task<void> scanning = self->library_->scan(id, self->sources_.data());
    bool failed = false;
    try {
      co_await std::move(scanning);
    } catch (const std::exception& e) {
      failed = true;
      CDL_WARN("file-sources") << "A scan failed:" << e.what();
    }
    if (!self) co_return;
    if (failed) failure_ = FileSourceFailure::scan;
  }
  if (self) stopScanning();
}

QString FileSourceController::suggestedName(const QString& connectionId,
                                            const SourceEntry& entry) const {
  if (!entry.ref.id.isEmpty() || !sources_) return entry.name;
  for (const SourceConfig& config : sources_->configs())
    if (config.id == connectionId) return config.titleName();
  return entry.name;
}

QCoro::Task<void> FileSourceController::remove(QString id) {
  if (!library_) co_return;
  co_await library_->removeFileSourceAsync(id);
}

qint64 FileSourceController::impact(const QString& id) const {
  return library_ ? library_->fileSourceImpact(id) : 0;
}

void FileSourceController::setEnabled(const QString& id, bool enabled) {
  if (library_) library_->setFileSourceEnabled(id, enabled);
}

void FileSourceController::rename(const QString& id, const QString& name) {
  if (library_) library_->renameFileSource(id, name);
}

}  // namespace cdl
