#pragma once

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "data/library/library_file_sources.h"
#include "features/sources/model/sources_state.h"

namespace cdl {

class LibraryScanner;

// The state behind the sources page: the configured sources, browsing one source's folders,
// opening files, enabling, disabling and removing sources. Every operation catches its own
// errors into the state's failure. Redraws (changed) follow the library's change stream and the
// source manager's events. Main thread only; after dispose() nothing is published.
class SourcesController : public QObject {
  Q_OBJECT
 public:
  // library may be null: then there are no file sources.
  SourcesController(LibraryScanner* library, SourceManager& sources, QObject* parent = nullptr);
  ~SourcesController() override;

  const SourcesState& state() const { return state_; }
  SourceManager& sources() const { return *sources_; }
  bool hasLibrary() const { return library_ != nullptr; }

  // The overview (re-reading the configurations unless `more`), or the current folder's first
  // or next page. Never fails.
  QCoro::Task<void> load(bool more = false);
  // Starts browsing the source's root; the first page loads in the background.
  void browse(const SourceConfig& config);
  // Enters a folder (none), or opens a file and yields it while `wanted` still answers yes.
  QCoro::Task<std::optional<SourceSelection>> open(SourceEntry entry, std::function<bool()> wanted);
  // One folder up, or back to the overview from a source's root.
  void back();

  bool isExpanded(const SourceConfig& config) const;
  void setExpanded(const QString& id, bool expanded);

  // The library's file sources of the connection, in the library's order ("sync:" ones never).
  QList<FileSource> fileSourcesOf(const QString& sourceId) const;
  // File sources whose connection names no configuration at all.
  QList<FileSource> orphanFileSources() const;
  SourceImpact impact(const QString& sourceId) const;

  QCoro::Task<void> setEnabled(QString id, bool enabled);
  QCoro::Task<void> remove(QString id);

  void dispose();
  bool disposed() const { return disposed_; }

 Q_SIGNALS:
  void changed();

 private:
  QList<FileSource> userFileSources() const;
  void set(SourcesState next);
  void notify();
  // Ends an operation whose source manager is gone: not busy, the failure of its kind.
  void endWithoutManager(SourcesFailureKind kind);
  void onSourceChange(const SourceChange& change);

  QPointer<LibraryScanner> library_;
  QPointer<SourceManager> sources_;
  SourcesState state_;
  bool disposed_ = false;
  QMetaObject::Connection librarySubscription_, sourceSubscription_;
};

}  // namespace cdl
