#pragma once

#include <QCoroTask>
#include <QPointer>
#include <functional>
#include <optional>

#include "core/capabilities/contract_types.h"
#include "data/sources/config/discovered_source.h"
#include "data/sources/config/source_config.h"
#include "features/sources/view/source_instance_form.h"
#include "ui/adaptive/app_page.h"

namespace cdl {

class LibraryService;
class LibraryScanner;
class SourceManager;

// What the scope picker is asked: a connection, whether its confirm button adds to Home, and
// whether the root may be chosen.
struct ScanScopeRequest {
  SourceManager* manager = nullptr;
  SourceConfig config;
  bool addToHome = true;
  bool requireFolder = false;
};

// Opens the scope picker (route "ScanScopePage") and completes with the chosen entry (its item id
// empty for the root), none when it was left without a choice. The scope picker's module sets it;
// until then every pick comes back empty.
using ScanScopeOpener =
    std::function<QCoro::Task<std::optional<SourceEntry>>(QWidget* context, ScanScopeRequest)>;
void setScanScopeOpener(ScanScopeOpener opener);
const ScanScopeOpener& scanScopeOpener();

// Whether a connection needs a chosen folder before it can be added to Home: every library kind,
// an SMB connection without a share and an S3 one without a bucket.
bool connectionNeedsFolder(const SourceConfig& config);

// The "Add videos" page: connect a new source, pick a saved connection or set up one a Connector
// offers, choose the scope when one is needed, add it to Home and start its scan. `onDone` gets
// true once videos were added (the page is then closed by its opener).
class AddVideoPage : public AppPage {
  Q_OBJECT
 public:
  AddVideoPage(SourceManager* sources, LibraryService* library,
               std::function<void(bool)> onDone = {}, SourceFormServices formServices = {},
               QWidget* parent = nullptr);
  ~AddVideoPage() override;

  bool loading() const { return loading_; }
  bool busy() const { return busy_; }
  const QString& loadError() const { return loadError_; }
  // The binding of a saved connection to Home (also what a new connection's form calls).
  QCoro::Task<bool> bind(QString connectionId, bool existing = false);

 private:
  QCoro::Task<void> load();
  QCoro::Task<void> add(SourceKind kind);
  QCoro::Task<void> existing(QString connectionId);
  QCoro::Task<void> connector(DiscoveredSource offered);
  void rebuild();
  void finish(bool added);
  LibraryScanner* scanner() const;

  QPointer<SourceManager> sources_;
  QPointer<LibraryService> library_;
  std::function<void(bool)> onDone_;
  SourceFormServices formServices_;
  QMetaObject::Connection subscription_;
  bool loading_ = true;
  bool busy_ = false;
  bool finished_ = false;
  QString loadError_;
  QWidget* content_ = nullptr;
};

// Turns a connector-offered source into a saved connection through the source form (route
// "ConnectorSourceSetup") and, with a library, adds a chosen scope of it to Home. True when saved
// (and, with a library, added).
QCoro::Task<bool> setupConnectorSource(QWidget* context, SourceManager* manager,
                                       DiscoveredSource offered, LibraryService* library,
                                       SourceFormServices formServices = {});

}  // namespace cdl
