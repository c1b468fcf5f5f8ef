#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <optional>

#include "core/capabilities/contract_types.h"
#include "features/sources/view/source_routes.h"
#include "ui/adaptive/app_page.h"

class QVBoxLayout;

namespace cdl {

class AppButton;
class PagedFolderLoader;
class SourceManager;

// Picks the scan scope of a file source: the user walks into a folder (or a server library) of
// one connection and confirms it. The scope is always the folder being shown. Its route result
// (SourceRoutes) is the chosen folder's SourceEntry, or for the root an entry named "Root folder"
// with an empty item id; none when the user leaves it.
class ScanScopePage : public AppPage {
  Q_OBJECT
 public:
  ScanScopePage(SourceManager* sources, QString sourceId, bool addToHome, bool requireFolder,
                QWidget* parent = nullptr);

  // The entry confirmed, none before.
  const std::optional<SourceEntry>& chosen() const { return chosen_; }

  const QList<SourceEntry>& path() const { return path_; }
  QList<SourceEntry> folders() const;
  // Media only: scan-extension matches and disc folders.
  QList<SourceEntry> files() const;
  std::optional<qint64> nextOffset() const;
  const std::optional<QString>& error() const;
  bool loading() const;
  bool canConfirm() const;

  // Lists the current folder from its start, or (more) its next page.
  QCoro::Task<void> load(bool more = false);
  void enter(const SourceEntry& folder);
  void leaveFolder();
  void confirm();

 private:
  void rebuild();

  QPointer<SourceManager> sources_;
  QString sourceId_;
  bool addToHome_;
  bool requireFolder_;
  QList<SourceEntry> path_;
  PagedFolderLoader* folder_ = nullptr;
  std::optional<SourceEntry> chosen_;
  QVBoxLayout* column_ = nullptr;
  QWidget* content_ = nullptr;
};

// Pushes the route "ScanScopePage" above context and completes with its result once the page
// has gone; none at once when the route is not registered or no navigator hosts context.
QCoro::Task<std::optional<SourceEntry>> chooseScanScope(QWidget* context, SourceManager* sources,
                                                        SourceConfig connection, bool addToHome,
                                                        bool requireFolder);

// The scope page of the route arguments (config, addToHome, requireFolder).
QWidget* makeScanScopePage(const SourceRouteArgs& args);

}  // namespace cdl
