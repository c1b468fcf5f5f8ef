#pragma once

#include <QCoroTask>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/util/json.h"
#include "ui/adaptive/app_page.h"

class QVBoxLayout;

namespace cdl {

class SpaceModel;

// The shared watch history of one resource of the sync space and the actions on its shared
// progress: the current resume point, sync now, restoring an earlier point, marking it watched or
// unwatched, clearing it, confirming that its content was replaced and, when given, the shared
// artwork and metadata editor. Reads and writes only through the space model; it does not follow
// the model's changes. Once the sync account changes it shows only "No shared records yet.".
class SyncHistoryPage : public AppPage {
  Q_OBJECT
 public:
  // Opens the shared artwork and metadata editor of the resource.
  using ArtworkAction = std::function<void()>;
  // Runs after a successful restore with the resource binding record.
  using AfterRestore = std::function<QCoro::Task<void>(OrderedJson resource)>;

  // resource: the binding record as SpaceModel::resourceBinding gives it (`name`,
  // `resource_uid`, `local_id`). The page loads from the network as it opens.
  SyncHistoryPage(std::shared_ptr<SpaceModel> model, OrderedJson resource,
                  ArtworkAction artwork = {}, AfterRestore afterRestore = {},
                  QWidget* parent = nullptr);
  ~SyncHistoryPage() override;

  // Whole hours (all their digits, two at least), minutes and seconds of a position in
  // milliseconds: 90000000 gives "25:00:00".
  static QString _time(qint64 ms);

  const OrderedJson& resource() const { return resource_; }
  const std::vector<OrderedJson>& history() const { return history_; }
  const std::optional<OrderedJson>& progress() const { return progress_; }
  const std::optional<QString>& failure() const { return failure_; }
  bool loading() const { return loading_; }
  // The sync account changed since the page opened: only "No shared records yet." is shown.
  bool ownerChanged() const;

  // refresh: from the network, else the local views again. A load while one runs is ignored.
  QCoro::Task<void> _load(bool refresh = true);
  // Restores one history entry after the user confirmed it.
  QCoro::Task<void> _restore(OrderedJson entry);
  // The history grouped by `session_id`, in the order each session first occurs.
  std::vector<std::pair<QString, std::vector<OrderedJson>>> _groups() const;

 signals:
  // After every rebuild of the body (tests wait on it).
  void rebuilt();

 protected:
  // The model's restore; a seam for the one failure the local engine never raises.
  virtual QCoro::Task<void> restoreOnModel(QString resourceUid, QString checkpointId,
                                           qint64 baseVersion);

 private:
  QCoro::Task<void> setState(QString state);
  QCoro::Task<void> confirmReplacement();
  // Pops the page when it is the top one.
  void closePage();
  void runDetached(QCoro::Task<void> task, const QString& what);
  void rebuild();
  void buildBody(QVBoxLayout* column);
  bool shown() const;
  QString resourceUid() const;
  QString localId() const;

  std::shared_ptr<SpaceModel> model_;
  OrderedJson resource_;
  ArtworkAction artwork_;
  AfterRestore afterRestore_;
  std::vector<OrderedJson> history_;
  std::optional<OrderedJson> progress_;
  std::optional<QString> failure_;
  bool loading_ = false;
  std::optional<QString> _owner;
  bool closed_ = false;
  // The last rebuild showed only "No shared records yet.".
  bool shownGone_ = false;
  QWidget* content_ = nullptr;
};

// Pushes the sync history page of a resource on the navigator of context (without a route name);
// the page, or null without a navigator.
SyncHistoryPage* openSyncHistory(QWidget* context, std::shared_ptr<SpaceModel> model,
                                 OrderedJson resource, SyncHistoryPage::ArtworkAction artwork = {},
                                 SyncHistoryPage::AfterRestore afterRestore = {});

}  // namespace cdl
