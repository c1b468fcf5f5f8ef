#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <optional>
#include <utility>

#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "core/capabilities/contract_types.h"

namespace cdl {

// The last failure of a file-source operation, in the order the sources page weighs them.
enum class FileSourceFailure { scan, bind };

// Adds, scans, renames, enables and removes the file sources (scan scopes) of a library. The
// library's own change event redraws the rows; this controller only tells about its `scanning`
// and `failure` and, while a scan runs, ticks every 500 ms so that row counts move. Owns neither
// service. Main thread only.
class FileSourceController : public QObject {
  Q_OBJECT
 public:
  static constexpr int kRefreshMs = 500;

  FileSourceController(LibraryScanner* library, SourceManager* sources, QObject* parent = nullptr);
  ~FileSourceController() override;

  LibraryScanner* library() const { return library_; }
  SourceManager* sources() const { return sources_; }
  bool scanning() const { return scanning_; }
  std::optional<FileSourceFailure> failure() const { return failure_; }
  bool disposed() const { return disposed_; }

  // Adds the chosen scope (an empty item id is the connection's root) and scans it; a failed
  // insert sets `bind` and starts no scan.
  QCoro::Task<void> add(QString connectionId, SourceEntry entry, QString name);
  // Scans the file sources one after another; one that fails sets `scan` and the rest still run.
  // Dropped (not queued) while a scan runs or for an empty list.
  QCoro::Task<void> scan(QStringList ids);
  // The folder's name, or for the root the connection's title name.
  QString suggestedName(const QString& connectionId, const SourceEntry& entry) const;
  QCoro::Task<void> remove(QString id);
  // Distinct media whose evidence comes from this file source.
  qint64 impact(const QString& id) const;
  void setEnabled(const QString& id, bool enabled);
  // Stored trimmed; a blank name throws "Please enter a name".
  void rename(const QString& id, const QString& name);
  // After this no listener hears anything; a running scan finishes its library work silently.
  void dispose();

 Q_SIGNALS:
  void changed();

 private:
  void notify();
  void stopScanning();

  QPointer<LibraryScanner> library_;
  QPointer<SourceManager> sources_;
  bool scanning_ = false;
  std::optional<FileSourceFailure> failure_;
  QTimer* refresh_ = nullptr;
  bool disposed_ = false;
};

}  // namespace cdl
