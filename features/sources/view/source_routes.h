#pragma once

#include <QString>
#include <QWidget>
#include <any>
#include <functional>
#include <optional>

#include "capabilities/sources/source_manager.h"
#include "core/capabilities/contract_types.h"
#include "data/sources/config/discovered_source.h"
#include "data/sources/config/source_config.h"

namespace cdl {

class LibraryScanner;

// What a source screen route is given; each page reads the fields it needs.
struct SourceRouteArgs {
  SourceManager* manager = nullptr;
  LibraryScanner* library = nullptr;
  std::optional<SourceConfig> initial;         // "SourceInstanceForm": the source to edit
  std::optional<DiscoveredSource> discovered;  // "ConnectorSourceSetup"
  std::optional<SourceConfig> config;          // "ScanScopePage": the connection
  QString sourceId;                            // "FileSourceBrowserPage": the connection id
  QString title;                               // "FileSourceBrowserPage"
  std::optional<ResourceRef> root;             // "FileSourceBrowserPage"; none: the source's root
  bool addToHome = false;                      // "ScanScopePage"
  bool requireFolder = false;                  // "ScanScopePage"
  std::function<void(SourceSelection)> onPlay;
};

// A routed page that handles the system back action itself (climbing folders): willPop()
// false keeps the page.
class SourceRouteBack {
 public:
  virtual ~SourceRouteBack() = default;
  virtual bool willPop() = 0;
};

// The source screens pushed by name: the screens register their pages (from app/) and the
// pages that open them push by name, so neither includes the other. A page returns its result
// with finish(): the scope picker a SourceEntry, the form and the add-videos page a bool.
namespace SourceRoutes {
inline const QString kSourceInstanceForm = QStringLiteral("SourceInstanceForm");
inline const QString kConnectorSourceSetup = QStringLiteral("ConnectorSourceSetup");
inline const QString kAddVideoPage = QStringLiteral("AddVideoPage");
inline const QString kScanScopePage = QStringLiteral("ScanScopePage");
inline const QString kFileSourceBrowserPage = QStringLiteral("FileSourceBrowserPage");
// The sharing and sync page on its overview, without a play callback.
inline const QString kAccountSyncPage = QStringLiteral("AccountSyncPage");

using Factory = std::function<QWidget*(const SourceRouteArgs&)>;
// Replaces the page registered under name; an empty factory removes it.
void registerRoute(const QString& name, Factory factory);
bool registered(const QString& name);

// Pushes the named page on the navigator of context. onReturn runs once the page has left the
// stack, with the page's result (an empty value when it gave none). False, without calling
// onReturn, when nothing is registered under name or no navigator hosts context.
bool push(QWidget* context, const QString& name, const SourceRouteArgs& args,
          std::function<void(std::any)> onReturn = {});
// Stores the page's result and pops it.
void finish(QWidget* page, std::any result);
}  // namespace SourceRoutes

}  // namespace cdl
