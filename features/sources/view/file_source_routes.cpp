/*
 * Plugs the file-source screens into the wider app through two registries: SourceRoutes gets the
 * page builders, and FileSourcesPorts gets a factory. The factory wraps a FileSourceController in
 * a port, so the sources page can scan, add and build rows through the FileSourcesPort interface
 * alone. Both tasks the port starts are detached, which leaves its callers nothing to wait for.
 */
#include "features/sources/view/file_source_routes.h"

#include <QPointer>

#include "core/async/detach.h"
#include "features/sources/controller/file_source_controller.h"
#include "features/sources/view/file_source_browser_page.h"
#include "features/sources/view/file_source_row.h"
#include "features/sources/view/file_sources_port.h"
#include "features/sources/view/scan_scope_page.h"
#include "features/sources/view/source_routes.h"

namespace cdl {

namespace {

// The sources page's view of one FileSourceController and its rows.
class FileSourceControllerPort : public FileSourcesPort {
 public:
  FileSourceControllerPort(LibraryScanner& library, SourceManager& sources)
      : controller_(&library, &sources) {
    // Signal to signal: a change in the controller reaches the port's listeners without a slot in
    // between.
    connect(&controller_, &FileSourceController::changed, this, &FileSourcesPort::changed);
  }
  bool scanning() const override { return controller_.scanning(); }
  std::optional<Failure> failure() const override {
    const auto failure = controller_.failure();
    if (!failure) return std::nullopt;
    // Only bind is told apart; every other controller failure is reported as a scan failure.
    return *failure == FileSourceFailure::bind ? Failure::bind : Failure::scan;
  }
  void scan(QStringList ids) override {
    detach(controller_.scan(std::move(ids)), QStringLiteral("file source scan"));
  }
  void addFileSource(QWidget* context, const QString& connectionId) override {
    detach(cdl::addFileSource(context, &controller_, connectionId),
           QStringLiteral("add file source"));
  }
  QWidget* row(const FileSource& source, const std::optional<SourceConfig>& config,
               std::function<void(SourceSelection)> onPlay) override {
    return new FileSourceRow(source, &controller_, config, std::move(onPlay));
  }
  void dispose() override { controller_.dispose(); }

 private:
  // Held by value, so rows and add flows get a pointer into this port.
  FileSourceController controller_;
};

}  // namespace

void registerFileSourceRoutes() {
  SourceRoutes::registerRoute(SourceRoutes::kScanScopePage, makeScanScopePage);
  SourceRoutes::registerRoute(SourceRoutes::kFileSourceBrowserPage, makeFileSourceBrowserPage);
  FileSourcesPorts::setFactory([](LibraryScanner& library, SourceManager& sources) {
    return std::unique_ptr<FileSourcesPort>(new FileSourceControllerPort(library, sources));
  });
}

}  // namespace cdl
