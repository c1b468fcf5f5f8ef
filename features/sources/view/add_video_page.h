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

class LibraryScanner;
class SourceManager;

// Opens the scope picker (route "ScanScopePage") for a connection and completes with the chosen
// entry (its item id empty for the root); none when it was left without a choice or no picker is
// registered.
QCoro::Task<std::optional<SourceEntry>> pickScanScope(QWidget* context, SourceManager* manager,
                                                      LibraryScanner* library, SourceConfig config,
                                                      bool requireFolder);

// Whether a connection needs a chosen folder before it can be added to Home: every library kind,
// an SMB connection without a share and an S3 one without a bucket.
bool connectionNeedsFolder(const SourceConfig& config);

// Adds a saved connection to Home as a file source and starts its scan: the whole connection for
// a new one that needs no folder, else the scope chosen in the picker. False (with an error toast
// over context) when nothing was added.
QCoro::Task<bool> addConnectionToHome(QWidget* context, SourceManager* manager,
                                      LibraryScanner* library, QString connectionId, bool existing);

// The arguments of the form that adds a connection from the Sources page: with a library, a
// local folder is added to Home and scanned as it is saved, over the widget `view` holds then.
SourceFormArgs newSourceForm(std::shared_ptr<QPointer<QWidget>> view, SourceManager* manager,
                             LibraryScanner* library);

// The "Add videos" page: connect a new source, pick a saved connection or set up one a Connector
// offers, choose the scope when one is needed, add it to Home and start its scan. `onDone` gets
// true once videos were added (the page is then closed by its opener).
class AddVideoPage : public AppPage {
  Q_OBJECT
 public:
  AddVideoPage(SourceManager* sources, LibraryScanner* library,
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
  // After an add ran: the page ends when it added, else it is usable again.
  void settle(bool added);

  QPointer<SourceManager> sources_;
  QPointer<LibraryScanner> library_;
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
                                       DiscoveredSource offered, LibraryScanner* library,
                                       SourceFormServices formServices = {});

// The arguments of the form that sets up an offered source: its existing connection, else the
// connection drawn up from the offer; with a library, a save goes on to pick a scope over the
// widget `view` holds then (the opener, or the form itself).
SourceFormArgs connectorSourceForm(std::shared_ptr<QPointer<QWidget>> view, SourceManager* manager,
                                   const DiscoveredSource& offered, LibraryScanner* library);
// The connection set up earlier from an offered source, if any.
std::optional<SourceConfig> connectorConnection(SourceManager* manager,
                                                const DiscoveredSource& offered);

}  // namespace cdl
