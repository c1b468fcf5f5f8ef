#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QSet>
#include <functional>
#include <memory>

#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "features/sources/controller/sources_controller.h"
#include "features/sources/view/file_sources_port.h"
#include "ui/adaptive/app_page.h"

class QScrollArea;
class QVBoxLayout;

namespace cdl {

class AppButton;
class LibraryScanner;

// The screen of the shell's "sources" destination: every configured source with its state and
// file sources, the sources connectors offer, file sources that lost their source, and browsing
// one source's folders to play a file. The shell gives it its source manager, its library (or
// none) and its play operation, which owns every selection it is handed.
class SourcePage : public AppPage {
  Q_OBJECT
 public:
  using Play = std::function<void(SourceSelection)>;
  SourcePage(SourceManager* sources, LibraryScanner* library, Play onPlay,
             QWidget* parent = nullptr);
  ~SourcePage() override;

  SourcesController* controller() const { return controller_.get(); }
  // A refresh of the connector directory runs.
  bool syncing() const { return syncing_; }
  FileSourcesPort* fileSources() const { return fileSources_.get(); }
  // The system back while this page is the destination's root: true when the page keeps
  // itself (browsing goes up one folder, or back to the overview; a running scan holds it).
  Q_INVOKABLE bool interceptBack();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Redraws on the next turn of the event loop; several changes make one redraw.
  void refresh();
  void rebuild();
  // Builds the next rows of the overview being built: the first turn a few whatever they cost,
  // later turns as many as fit in a frame; then shows the content when it is whole.
  void buildMore(bool first);
  // Puts the built content in the scroll area, keeping the scroll position and the focus.
  void install(QWidget* content);
  QWidget* buildStrip();
  QWidget* buildOverview();
  QWidget* buildBrowse();
  QList<QWidget*> connectionGroup(const SourceConfig& config);
  QWidget* orphanCard();
  QList<QWidget*> connectorSection();
  QWidget* discoveredRow(const DiscoveredSource& source);
  std::optional<QString> errorText() const;
  bool showConnectorSection() const;
  bool shown() const { return !tornDown_; }

  void openAddSource();
  // After the source form: reloads and, when it saved a new connection, puts the keyboard focus
  // on that connection's next step.
  QCoro::Task<void> afterAddSource(std::optional<QSet<QString>> before);
  void edit(const SourceConfig& config);
  void back();
  QCoro::Task<void> load(bool more = false);
  QCoro::Task<void> select(SourceEntry entry);
  QCoro::Task<void> syncDirectory();
  QCoro::Task<void> toggle(SourceConfig config, bool enable);
  QCoro::Task<void> remove(SourceConfig config);
  QCoro::Task<void> connectionSettings(SourceConfig config);
  QCoro::Task<void> hide(DiscoveredSource source);
  QCoro::Task<void> showHidden();
  void setupDiscovered(const DiscoveredSource& source);

  QPointer<SourceManager> sources_;
  QPointer<LibraryScanner> library_;
  Play onPlay_;
  std::unique_ptr<SourcesController> controller_;
  std::unique_ptr<FileSourcesPort> fileSources_;
  bool syncing_ = false;
  bool connectorCollapsed_ = false;
  bool tornDown_ = false;
  bool refreshQueued_ = false;
  // The strip and the rows are built once the page is first shown.
  bool shownOnce_ = false;
  // The scroll position a rebuild keeps, until the new content is tall enough to take it or
  // the user scrolls; -1 for none.
  int keptScroll_ = -1;
  // The connection whose "Add folder" button takes the focus at the next redraw.
  QString focusNextStepOf_;
  AppButton* add_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QWidget* strip_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  // The overview being built over turns of the event loop, its remaining rows (each puts its
  // widgets in the content's column, before its closing stretch), and whether it already stands in the scroll area (the
  // first build shows its rows as they come; a later one keeps the old rows until it is whole).
  QPointer<QWidget> building_;
  QList<std::function<void(QVBoxLayout*)>> buildSteps_;
  bool buildingShown_ = false;
  int buildTurn_ = 0;
  // What the next install restores.
  int placedScroll_ = -1;
  QStringList placedFocus_;
};

}  // namespace cdl
