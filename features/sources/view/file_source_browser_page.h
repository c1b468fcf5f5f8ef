#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <functional>
#include <optional>

#include "capabilities/sources/source_manager.h"
#include "core/capabilities/contract_types.h"
#include "features/sources/view/source_routes.h"
#include "ui/adaptive/app_page.h"

class QVBoxLayout;

namespace cdl {

class PagedFolderLoader;

// The shell's play operation: it owns the selection's stream from then on.
using SourcePlay = std::function<void(SourceSelection)>;

// Browses one connection from a starting folder, 100 entries a page, and plays a chosen file by
// handing its opened stream to onPlay. A stream that arrives after the page has gone is released
// at once. Inside a folder the back action climbs one level (handleBack()).
class FileSourceBrowserPage : public AppPage, public SourceRouteBack {
  Q_OBJECT
 public:
  FileSourceBrowserPage(SourceManager* sources, QString sourceId, QString name,
                        std::optional<ResourceRef> root, SourcePlay onPlay,
                        QWidget* parent = nullptr);

  const QList<SourceEntry>& path() const { return path_; }
  const QList<SourceEntry>& entries() const;
  std::optional<qint64> nextOffset() const;
  // A failed play, else a failed listing.
  std::optional<QString> error() const;
  bool loading() const;
  // The folder being listed: the last entered one, else the root (none: the connection's root).
  std::optional<ResourceRef> node() const;

  QCoro::Task<void> load(bool more = false);
  void up();
  QCoro::Task<void> open(SourceEntry entry);
  // The system back action: true lets the page close (top level, not loading).
  bool handleBack();
  bool willPop() override { return handleBack(); }
  // Still on its navigator's stack: a popped page waiting for deletion counts as gone.
  bool stillShown() const;

 private:
  void rebuild();
  void publishContext();

  QPointer<SourceManager> sources_;
  QString sourceId_;
  QString name_;
  std::optional<ResourceRef> root_;
  SourcePlay onPlay_;
  QList<SourceEntry> path_;
  PagedFolderLoader* folder_ = nullptr;
  std::optional<QString> playError_;
  bool opening_ = false;
  QVBoxLayout* column_ = nullptr;
  QWidget* content_ = nullptr;
};

// The browser of the route arguments (sourceId, title, root, onPlay).
QWidget* makeFileSourceBrowserPage(const SourceRouteArgs& args);

}  // namespace cdl
